#!/usr/bin/python3
"""A simulated month of five-minute fleet runs of the shipped binary against the local
simulator, for four traffic profiles and three metering lags, comparing fixed thresholds with
lead_time. Not a test; it prints a table.

    bench/month_bench.py [BUILD_DIR] [--days N]

For each profile, lag and policy one instance of a 1 TiB package is guarded with action
"stop" (never "halt": the script refuses a configuration that says otherwise). The script
models the traffic itself: before each run it tells the simulator what the service would
report (the usage of `lag` minutes earlier), and when a run stops an instance its traffic
ends at that run's start. Measured per instance:

  overage   bytes used beyond the package by the time the instance stopped
  unused    package left unused at that moment

Simulated time: each run starts under libfaketime (Debian's libfaketime) at its simulated
moment, five minutes after the last, so a month takes a few minutes of real time. Everything
runs on 127.0.0.1.
"""

import argparse
import bisect
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import certs  # noqa: E402
import harness  # noqa: E402
import shipped  # noqa: E402

AK, SK = "LTAI-month-bench", "month-bench-Secret-4c19"
REGION = "cn-hongkong"
GIB = 1 << 30
TIB = 1 << 40
INTERVAL = 300
# The simulated month starts at the next midnight, within the test certificates' validity.
MONTH_START = (int(time.time()) // 86400 + 1) * 86400
FAKETIME_LIB = shipped.FAKETIME_LIB
MBIT = 1e6 / 8  # bytes a second
LAGS_MIN = (0, 15, 60)
STEP = 60  # the traffic model's resolution, seconds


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


# Each profile's rate, and the largest step up in it: what a forecast from earlier readings
# cannot have seen coming.
PROFILES = {
    "steady 20 Mbit/s": (steady_rate, 0),
    "daily peak 100 Mbit/s": (daily_peak_rate, 90 * MBIT),
    "2 h burst 100 Mbit/s": (with_burst(100 * MBIT, 7200, 80 * GIB), 80 * MBIT),
    "30 min spike 1 Gbit/s": (with_burst(1000 * MBIT, 1800, 150 * GIB), 980 * MBIT),
}
LEAD_MARGIN = GIB  # the lead_time policy's threshold


class Traffic:
    """Cumulative bytes used since the month's start, minute by minute."""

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


def policies(lag_min):
    lead = f'{(INTERVAL // 60) + lag_min}min'
    return [("fixed 10 GiB", 'threshold = "10 GiB"'),
            ("fixed 5%", 'threshold = "5%"'),
            (f"lead_time {lead}", f'threshold = "{LEAD_MARGIN // GIB} GiB"\nlead_time = "{lead}"')]


class Guarded:
    def __init__(self, n, profile, lag_min, policy, keys, traffic):
        self.id = f"i-{n:03d}"
        self.profile, self.lag, self.policy, self.keys, self.traffic = profile, lag_min * 60, policy, keys, traffic
        self.stopped_at = None

    def used(self, t):
        return self.traffic.at(t if self.stopped_at is None else min(t, self.stopped_at))

    def reported(self, t):
        metered = self.used(t - self.lag)
        return {"id": self.id, "total": TIB, "remaining": max(TIB - metered, 0),
                "overflow": max(metered - TIB, 0)}


def config(guarded):
    text = (f'access_key_id = "{AK}"\naccess_key_secret = "{SK}"\napi_calls_per_minute = 10\n'
            f'timeout = 60\n')
    for g in guarded:
        text += f'[[instance]]\nregion = "{REGION}"\nid = "{g.id}"\naction = "stop"\n{g.keys}\n'
    assert "halt" not in text, "the shipped binary must never be given a halt action"
    return text


def faketime(t):
    start = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(MONTH_START + t))
    return {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME": f"@{start}", "TZ": "UTC",
            "FAKETIME_NO_CACHE": "1", "NO_FAKE_STAT": "1"}


def first_run(guarded):
    """No policy acts while every package has more than 300 GiB left, so the runs begin a
    day before the first one gets there: a day, so the forecast has its day of readings."""
    near = min(next((t for t in g.traffic.times if g.traffic.at(t) >= TIB - 300 * GIB), 0)
               for g in guarded)
    return max(0, (near - 86400) // INTERVAL * INTERVAL)


def run_month(h, binary, days):
    guarded = []
    for profile, (rate, _peak) in PROFILES.items():
        traffic = Traffic(rate, days)
        for lag in LAGS_MIN:
            for policy, keys in policies(lag):
                guarded.append(Guarded(len(guarded), profile, lag, policy, keys, traffic))
    work = os.path.join(h.dir, "month")
    state_dir = os.path.join(work, "state")
    os.makedirs(state_dir, mode=0o700)
    conf = os.path.join(work, "fleet.toml")
    with open(conf, "w") as f:
        f.write(config(guarded))
    os.chmod(conf, 0o600)

    def scenario(t):
        return {"secrets": {AK: SK},
                "fleet": {"regions": {REGION: {"instances": [g.reported(t) for g in guarded]}}}}

    sim, proxy = h.fleet_simulator(scenario(0))
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HTTPS_PROXY": proxy.url,
           "SSL_CERT_FILE": h.certs["ca"], "STATE_DIRECTORY": state_dir}
    runs, started = 0, time.monotonic()
    for t in range(first_run(guarded), days * 86400, INTERVAL):
        if all(g.stopped_at is not None for g in guarded):
            break
        sim.set_scenario(scenario(t))
        subprocess.run([binary, "--config", conf], env={**env, **faketime(t)},
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        runs += 1
        with open(os.path.join(state_dir, "state.json")) as f:
            entries = json.load(f).get("instances", {})
        for g in guarded:
            if g.stopped_at is None and entries.get(f"{REGION}/{g.id}", {}).get("stopped"):
                g.stopped_at = t
    return guarded, runs, time.monotonic() - started


def gib(n):
    return f"{n / GIB:8.2f}"


def report(guarded, days):
    print(f"{'profile':<24}{'lag':>5}  {'policy':<20}{'overage GiB':>12}{'unused GiB':>12}  outruns")
    for g in guarded:
        end = g.stopped_at if g.stopped_at is not None else days * 86400
        used = g.traffic.at(end)
        # The link outruns one interval plus the lag when a step up in its rate moves more
        # in that time than the margin the lead_time policy keeps.
        outruns = PROFILES[g.profile][1] * (INTERVAL + g.lag) > LEAD_MARGIN
        print(f"{g.profile:<24}{g.lag // 60:>4}m  {g.policy:<20}{gib(max(used - TIB, 0)):>12}"
              f"{gib(max(TIB - used, 0)):>12}  {'yes' if outruns else 'no'}"
              + ("" if g.stopped_at is not None else "  (never stopped)"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    shipped.add_build_dir(ap)
    ap.add_argument("--days", type=int, default=31)
    args = ap.parse_args()
    binary = shipped.binary(args.build_dir, faketime=True)
    certs.DAYS = args.days + 3
    with harness.Harness() as h:
        guarded, runs, wall = run_month(h, binary, args.days)
        print(f"{runs} runs of five simulated minutes, from a day before the first package has 300 GiB left, in {wall:.0f} s; package 1 TiB; "
              f"lead_time policy keeps a {LEAD_MARGIN // GIB} GiB threshold")
        report(guarded, args.days)


if __name__ == "__main__":
    main()
