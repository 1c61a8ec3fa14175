#!/usr/bin/python3
"""A simulated month of guards against the local simulator: five traffic profiles, three
metering lags, two shares of private traffic, and 30 start times of the runs for each, for
four strategies. Not a test; it prints a table.

    bench/month_bench.py [BUILD_DIR] [--timings N] [--strategies fixed,lead,timer,watch]

The strategies:

  fixed    the fleet run every 5 minutes, action "stop", a fixed threshold sized fairly for
           the profile: 1 GiB plus its peak rate times the interval and the largest lag
  lead     the same with threshold 1 GiB and one lead_time for every lag (the interval plus
           the largest lag)
  timer    the one-shot run every 5 minutes on this server, action "halt", threshold 1 GiB,
           acting on the estimate from the server's byte counter
  watch    --watch on this server, threshold 1 GiB: the counter every second

fixed and lead run the shipped binary with action "stop" (the script refuses a configuration
that says "halt" for it). timer and watch halt, so they run the stand-in build only, whose
halt program is a script in the build tree that records its call (proved before each use, as
the end-to-end tests prove it). Whatever halts or stops, traffic goes on for the 30 s the halt
takes.

The model: each profile is the traffic the service bills. The service reports the usage of a
moment before: a constant 15 or 60 minutes, or "hourly": the usage at each whole hour,
published 0-15 minutes later. The server's counter (a file tree the stand-in reads through
TG_COUNTER_ROOT, the same code that reads /sys on a real server) counts the billed bytes plus
a private share (0 % or 30 % of what it counts) that the service never bills. The fleet
strategies never see the counter, so their 30 % rows equal their 0 % rows and are shown once.
The 30 start times shift each instance's traffic against the clock the runs and the service's
hours keep, 10 s apart.

  overage   bytes billed beyond the package by the time the traffic ended
  unused    package left at that moment

Simulated time: one-shot runs start under libfaketime at their simulated moment. A watch runs
in real time from a simulated moment (libfaketime without a speed-up): the one-shot runs lay
down its history until its estimate is within 5 minutes of the threshold, then the watch takes
over from that state, and the script writes its counter file and the simulator's answer 4
times a second as the simulated clock runs on. Everything runs on 127.0.0.1.
"""

import argparse
import bisect
import collections
import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "sim"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import certs  # noqa: E402
import harness  # noqa: E402
import shipped  # noqa: E402

AK, SK = "LTAI-month-bench", "month-bench-Secret-4c19"
REGION = "cn-hongkong"
GIB = 1 << 30
TIB = 1 << 40
INTERVAL = 300
HALT_TAKES = 30
# The simulated month starts at the next midnight, within the test certificates' validity.
MONTH_START = (int(time.time()) // 86400 + 1) * 86400
FAKETIME_LIB = shipped.FAKETIME_LIB
MBIT = 1e6 / 8  # bytes a second
STEP = 60  # the traffic model's resolution, seconds
LARGEST_LAG = 75 * 60
LEAD = f"{(INTERVAL + LARGEST_LAG) // 60}min"
PRIVATE = (0.0, 0.3)
BOOT = "7d0f3c55-5b1e-4c38-9d5a-6a0e2f1b8c41"


def steady_rate(_t):
    return 20 * MBIT


def daily_peak_rate(t):
    # 10 Mbit/s, and 100 Mbit/s every evening from 19:00 to 23:00.
    return 100 * MBIT if 19 <= (t % 86400) // 3600 < 23 else 10 * MBIT


def with_burst(rate, seconds, left_at_start):
    """20 Mbit/s steady, with `rate` for `seconds` starting when the package has
    `left_at_start` bytes left."""
    start = (TIB - left_at_start) / (20 * MBIT)
    return lambda t: rate if start <= t < start + seconds else 20 * MBIT


def quiet_week_then_gigabit(t):
    return 1000 * MBIT if t >= 7 * 86400 else 1 * MBIT


# Each profile's rate and its peak.
PROFILES = {
    "steady 20 Mbit/s": (steady_rate, 20 * MBIT),
    "daily peak 100 Mbit/s": (daily_peak_rate, 100 * MBIT),
    "2 h burst 100 Mbit/s": (with_burst(100 * MBIT, 7200, 80 * GIB), 100 * MBIT),
    "30 min spike 1 Gbit/s": (with_burst(1000 * MBIT, 1800, 150 * GIB), 1000 * MBIT),
    "quiet week, then 1 Gbit/s": (quiet_week_then_gigabit, 1000 * MBIT),
}
LAGS = ("15 min", "60 min", "hourly")


def fair_fixed(peak):
    return GIB + int(peak * (INTERVAL + LARGEST_LAG))


def publish_delay(hour_start):
    """The service's delay for the hour that ends at hour_start: 0-15 min, the same for
    every instance, different each hour."""
    h = hashlib.sha256(str(hour_start).encode()).digest()
    return int.from_bytes(h[:4], "big") % 901


def covered(lag, t):
    """The moment the service's figure at clock time t covers."""
    if lag == "15 min":
        return t - 900
    if lag == "60 min":
        return t - 3600
    hour = t // 3600 * 3600
    while hour + publish_delay(hour) > t:
        hour -= 3600
    return hour


class Traffic:
    """Cumulative bytes billed since the month's start, minute by minute."""

    def __init__(self, rate, days):
        self.times, self.used = [0], [0.0]
        for t in range(0, days * 86400, STEP):
            self.times.append(t + STEP)
            self.used.append(self.used[-1] + rate(t) * STEP)

    def at(self, t):
        if t <= 0:
            return 0
        i = min(bisect.bisect_right(self.times, t) - 1, len(self.times) - 2)
        frac = (t - self.times[i]) / STEP
        return int(self.used[i] + (self.used[i + 1] - self.used[i]) * frac)

    def crossing(self):
        """When the package runs out, at the model's resolution."""
        i = bisect.bisect_left(self.used, TIB)
        return self.times[min(i, len(self.times) - 1)]


class Guarded:
    """One instance: a profile, a lag, a share of private traffic and a start time."""

    def __init__(self, n, profile, lag, private, offset, strategy, traffic):
        self.n, self.id = n, f"i-{n:05d}"
        self.profile, self.lag, self.private, self.offset = profile, lag, private, offset
        self.strategy, self.traffic = strategy, traffic
        self.ended_at = None  # when its traffic ended: acted on, plus the halt's 30 s
        self.gave_up_at = None  # a watch that had not halted when the bench stopped watching
        self.codes = collections.Counter()
        self.note = ""

    def used(self, t):
        end = t if self.ended_at is None else min(t, self.ended_at)
        return self.traffic.at(end - self.offset)

    def counted(self, t):
        """The server's tx_bytes: billed and private bytes, from a count it had at boot."""
        return 5 * TIB + int(self.used(t) / (1 - self.private))

    def reported(self, t):
        metered = self.used(covered(self.lag, int(t)))
        return {"id": self.id, "total": TIB, "remaining": max(TIB - metered, 0),
                "overflow": max(metered - TIB, 0)}

    def act(self, t):
        if self.ended_at is None:
            self.ended_at = t + HALT_TAKES

    def result(self, days):
        end = (self.ended_at if self.ended_at is not None
               else self.gave_up_at if self.gave_up_at is not None else days * 86400)
        used = self.traffic.at(end - self.offset)
        return max(used - TIB, 0), max(TIB - used, 0)


def faketime(t):
    start = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(MONTH_START + t))
    return {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME": f"@{start}", "TZ": "UTC",
            "FAKETIME_NO_CACHE": "1", "NO_FAKE_STAT": "1"}


def private_file(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)


class Bench:
    def __init__(self, h, build_dir, days, timings, strategies):
        self.h, self.days, self.timings = h, days, timings
        self.strategies = strategies
        self.traffic = {p: Traffic(rate, days) for p, (rate, _peak) in PROFILES.items()}
        self.guarded = []
        for strategy in ("fixed", "lead", "timer", "watch"):
            if strategy not in strategies:
                continue
            for profile in PROFILES:
                for lag in LAGS:
                    for private in (PRIVATE if strategy in ("timer", "watch") else (0.0,)):
                        for k in range(timings):
                            self.guarded.append(Guarded(len(self.guarded), profile, lag, private,
                                                        k * INTERVAL // timings, strategy,
                                                        self.traffic[profile]))
        self.shipped = shipped.binary(build_dir, faketime=True) if {"fixed", "lead"} & set(strategies) else None
        self.standin = None
        if {"timer", "watch"} & set(strategies):
            self.standin = os.path.join(os.path.abspath(build_dir), "traffic-guard-standin")
            self.standin_shutdown = os.path.join(os.path.abspath(build_dir), "standin", "shutdown")
            self.prove_standin()
        self.sim, self.proxy = h.fleet_simulator(self.scenario(lambda g: 0, []))
        self.lock = threading.RLock()
        self.clock = {g.n: 0 for g in self.guarded}
        self.active = {}

    def prove_standin(self):
        os.environ.setdefault("TG_SOURCE_DIR", ROOT)
        os.environ["TG_STANDIN"] = self.standin
        os.environ["TG_STANDIN_SHUTDOWN"] = self.standin_shutdown
        import test_guard
        test_guard.STANDIN, test_guard.STANDIN_SHUTDOWN = self.standin, self.standin_shutdown
        test_guard.prove_standin()
        self.proof = test_guard.prove_standin

    def scenario(self, clock, guarded=None):
        """Each instance's answer at its own simulated time."""
        guarded = self.guarded if guarded is None else guarded
        return {"secrets": {AK: SK},
                "fleet": {"regions": {REGION: {"instances": [g.reported(clock(g)) for g in guarded]}}}}

    def answer_active(self):
        """The service's answers for the servers under way, each at its own clock."""
        with self.lock:
            active = list(self.active.values())
            clock = dict(self.clock)
            self.sim.set_scenario(self.scenario(lambda g: clock[g.n], active))

    def env(self):
        return {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HTTPS_PROXY": self.proxy.url,
                "SSL_CERT_FILE": self.h.certs["ca"]}

    # ---- fixed and lead: one fleet of every row and start time, the shipped binary --------

    def run_fleet(self):
        fleet = [g for g in self.guarded if g.strategy in ("fixed", "lead")]
        if not fleet:
            return
        work = os.path.join(self.h.dir, "fleet")
        state_dir = os.path.join(work, "state")
        os.makedirs(state_dir, mode=0o700)
        conf = os.path.join(work, "fleet.toml")
        text = (f'access_key_id = "{AK}"\naccess_key_secret = "{SK}"\napi_calls_per_minute = 1000\n'
                'timeout = 120\n')
        for g in fleet:
            keys = (f'threshold = {fair_fixed(PROFILES[g.profile][1])}' if g.strategy == "fixed"
                    else f'threshold = "1 GiB"\nlead_time = "{LEAD}"')
            text += f'[[instance]]\nregion = "{REGION}"\nid = "{g.id}"\naction = "stop"\n{keys}\n'
        assert "halt" not in text, "the shipped binary must never be given a halt action"
        private_file(conf, text)
        # From a day before the first package could be within reach of the largest threshold.
        first = min(max(0, self.traffic[g.profile].crossing() - 86400 - 3 * 3600) for g in fleet)
        first = first // INTERVAL * INTERVAL
        env = {**self.env(), "STATE_DIRECTORY": state_dir}
        codes = collections.Counter()
        for t in range(first, self.days * 86400, INTERVAL):
            if all(g.ended_at is not None for g in fleet):
                break
            self.sim.set_scenario(self.scenario(lambda g: t, fleet))
            proc = subprocess.run([self.shipped, "--config", conf], env={**env, **faketime(t)},
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=300)
            codes[proc.returncode] += 1
            with open(os.path.join(state_dir, "state.json")) as f:
                entries = json.load(f).get("instances", {})
            for g in fleet:
                if g.ended_at is None and entries.get(f"{REGION}/{g.id}", {}).get("stopped"):
                    g.act(t)
        for g in fleet:
            g.codes = codes

    # ---- timer and watch: one server each, the stand-in -------------------------------------

    def trial_dir(self, g):
        d = os.path.join(self.h.dir, "trials", g.id)
        os.makedirs(os.path.join(d, "root", "sys", "class", "net", "eth0", "statistics"), exist_ok=True)
        os.makedirs(os.path.join(d, "root", "proc", "sys", "kernel", "random"), exist_ok=True)
        os.makedirs(os.path.join(d, "state"), mode=0o700, exist_ok=True)
        with open(os.path.join(d, "root", "proc", "sys", "kernel", "random", "boot_id"), "w") as f:
            f.write(BOOT + "\n")
        private_file(os.path.join(d, "guard.toml"),
                     f'access_key_id = "{AK}"\naccess_key_secret = "{SK}"\n'
                     f'api_calls_per_minute = 1000\ninterface = "eth0"\nmetering_lag = "{LARGEST_LAG // 60}min"\n'
                     f'halt_takes = "{HALT_TAKES}s"\n'
                     f'[[instance]]\nregion = "{REGION}"\nid = "{g.id}"\nthreshold = "1 GiB"\naction = "halt"\n')
        return d

    def write_counter(self, d, g, t):
        path = os.path.join(d, "root", "sys", "class", "net", "eth0", "statistics", "tx_bytes")
        with open(path + ".tmp", "w") as f:
            f.write(f"{g.counted(t)}\n")
        os.replace(path + ".tmp", path)

    def trial_env(self, d):
        return {**self.env(), "STATE_DIRECTORY": os.path.join(d, "state"),
                "TG_COUNTER_ROOT": os.path.join(d, "root"), "TG_STANDIN_LOG": os.path.join(d, "standin.log")}

    def halted(self, d):
        try:
            with open(os.path.join(d, "standin.log")) as f:
                return f.read() != ""
        except FileNotFoundError:
            return False

    def estimate_near(self, d, g):
        """Whether the watch may halt within the next interval, from the state the last run left:
        the estimate, less what the rate since the reading sends in an interval and the halt."""
        try:
            with open(os.path.join(d, "state", "state.json")) as f:
                entry = json.load(f)["instances"][f"{REGION}/{g.id}"]
        except (FileNotFoundError, KeyError, json.JSONDecodeError):
            return False
        counter = entry.get("counter", {})
        samples = counter.get("samples", [])
        if "estimate" not in counter or len(samples) < 2:
            return False
        (a_at, a_sent), (b_at, b_sent) = samples[-2], samples[-1]
        rate = max(0.0, (b_sent - a_sent) / max(1, b_at - a_at))
        return counter["estimate"] - rate * (2 * INTERVAL + HALT_TAKES) <= GIB

    def run_trial(self, g):
        """One-shot runs every 5 minutes; for a watch, until its estimate is near, then the watch."""
        d = self.trial_dir(g)
        env = self.trial_env(d)
        crossing = self.traffic[g.profile].crossing() + g.offset
        start = max(0, crossing - 9 * 3600) // INTERVAL * INTERVAL
        with self.lock:
            self.active[g.n] = g
        try:
            for t in range(start, self.days * 86400, INTERVAL):
                with self.lock:
                    self.clock[g.n] = t
                self.answer_active()
                self.write_counter(d, g, t)
                if g.strategy == "watch" and self.estimate_near(d, g):
                    return ("watch", t, d)
                self.proof()
                # A watch's history is the runs its child makes, one an interval.
                proc = subprocess.run([self.standin, "--config", os.path.join(d, "guard.toml")],
                                      env={**env, **faketime(t)}, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
                g.codes[proc.returncode] += 1
                if self.halted(d):
                    g.act(t)
                    if g.strategy == "watch":
                        g.note = "some halted by a 5-minute check before the bench handed over to the watch"
                    return None
            return None
        finally:
            with self.lock:
                self.active.pop(g.n, None)

    def run_watches(self, pending):
        """Every watch from its own simulated moment at once, in real time: the script moves
        each one's counter and the service's answer on as its clock runs."""
        began = time.monotonic()
        procs = {}
        with self.lock:
            for g, t0, _d in pending:
                self.active[g.n] = g
                self.clock[g.n] = t0
        self.answer_active()
        for g, t0, d in pending:
            self.proof()
            log = open(os.path.join(d, "watch.log"), "w")
            env = {**self.trial_env(d), **faketime(t0)}
            env.pop("FAKETIME_NO_CACHE")
            procs[g.n] = (g, t0, d, subprocess.Popen(
                [self.standin, "--config", os.path.join(d, "guard.toml"), "--watch"], env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log, start_new_session=True))
        # Each watch has at most two intervals of simulated time to halt.
        while procs and time.monotonic() - began < 2 * INTERVAL + 60:
            elapsed = time.monotonic() - began
            with self.lock:
                for g, t0, _d, _p in procs.values():
                    self.clock[g.n] = t0 + elapsed
            for n, (g, t0, d, p) in list(procs.items()):
                if self.halted(d):
                    g.act(int(t0 + elapsed))
                    p.terminate()
                    g.codes[p.wait()] += 1
                    del procs[n]
                    with self.lock:
                        self.active.pop(n, None)
                else:
                    self.write_counter(d, g, t0 + elapsed)
            time.sleep(0.5)
        for g, t0, _d, p in procs.values():
            p.terminate()
            g.codes[p.wait()] += 1
            g.gave_up_at = int(t0 + time.monotonic() - began)
            g.note = "watch did not halt within two intervals: figures when the bench stopped watching"

    def run_servers(self, workers):
        servers = [g for g in self.guarded if g.strategy in ("timer", "watch")]
        if not servers:
            return
        stop = threading.Event()

        def answer():
            # The watches' children read the service as their clocks run on.
            while not stop.is_set():
                self.answer_active()
                time.sleep(1)

        answering = threading.Thread(target=answer, daemon=True)
        answering.start()
        time.sleep(0.5)
        try:
            with concurrent.futures.ThreadPoolExecutor(workers) as pool:
                pending = [r for r in pool.map(self.run_trial, servers) if r is not None]
            watches = [(next(g for g in servers if g.id == os.path.basename(d)), t0, d)
                       for _kind, t0, d in pending]
            for i in range(0, len(watches), 400):
                self.run_watches(watches[i:i + 400])
        finally:
            stop.set()
            answering.join()


def gib(n):
    return f"{n / GIB:7.2f}"


def report(bench):
    rows = collections.OrderedDict()
    for g in bench.guarded:
        key = (g.strategy, g.profile, g.lag, g.private)
        rows.setdefault(key, []).append(g)
    names = {"fixed": "fixed (fair)", "lead": f"lead_time {LEAD}", "timer": "timer + estimate",
             "watch": "--watch"}
    print(f"{'strategy':<18}{'profile':<28}{'lag':<8}{'private':>8}"
          f"{'overage GiB mean/max':>22}{'unused GiB mean/max':>22}  exit codes")
    for (strategy, profile, lag, private), gs in rows.items():
        results = [g.result(bench.days) for g in gs]
        over = [r[0] for r in results]
        unused = [r[1] for r in results]
        codes = collections.Counter()
        for g in gs:
            codes.update(g.codes)
        if strategy in ("fixed", "lead"):
            codes = gs[0].codes
        notes = sorted({g.note for g in gs if g.note})
        never = sum(g.ended_at is None for g in gs)
        print(f"{names[strategy]:<18}{profile:<28}{lag:<8}{int(private * 100):>7}%"
              f"{gib(sum(over) / len(over))} /{gib(max(over))}   {gib(sum(unused) / len(unused))} /{gib(max(unused))}"
              f"  {' '.join(f'{c}:{n}' for c, n in sorted(codes.items()))}"
              + (f"  ({never} never acted)" if never else "") + (f"  {'; '.join(notes)}" if notes else ""))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    shipped.add_build_dir(ap)
    ap.add_argument("--days", type=int, default=31)
    ap.add_argument("--timings", type=int, default=30, help="start times per row (at least 30 for the table)")
    ap.add_argument("--strategies", default="fixed,lead,timer,watch")
    ap.add_argument("--workers", type=int, default=2, help="one-shot runs at once")
    args = ap.parse_args()
    strategies = [s for s in args.strategies.split(",") if s]
    if set(strategies) - {"fixed", "lead", "timer", "watch"}:
        sys.exit("strategies: fixed, lead, timer, watch")
    if not os.path.exists(FAKETIME_LIB):
        sys.exit(f"no {FAKETIME_LIB}: install Debian's libfaketime (scripts/setup.sh does)")
    certs.DAYS = args.days + 3
    with harness.Harness() as h:
        started = time.monotonic()
        bench = Bench(h, args.build_dir, args.days, args.timings, strategies)
        bench.run_fleet()
        bench.run_servers(args.workers)
        print(f"{args.timings} start times a row, 10 s apart; package 1 TiB; halts and stops take {HALT_TAKES} s; "
              f"fixed thresholds 1 GiB + peak rate x ({INTERVAL // 60} min + {LARGEST_LAG // 60} min); "
              f"timer and watch: threshold 1 GiB, metering_lag {LARGEST_LAG // 60}min; "
              f"{time.monotonic() - started:.0f} s")
        report(bench)


if __name__ == "__main__":
    main()
