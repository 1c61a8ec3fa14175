#!/usr/bin/python3
"""Fleet runs of the shipped binary under the service's call quota, in simulated time: the
local simulator refuses an action's 11th call of an account within a minute, and the tool,
started every five minutes as its timer would, must keep to that. Not a test; it prints
figures.

    bench/quota_bench.py [BUILD_DIR] [--speed N] [--steady N] [--cases acb] [--hours H]
                         [--timeouts 120,150]

BUILD_DIR holds the shipped `traffic-guard` (default build/release). The configurations use
only "notify" and "stop" actions, never "halt", so the shipped binary cannot halt anything;
the script refuses a configuration that says otherwise. Everything runs on 127.0.0.1.

Simulated time: each run of the tool starts under libfaketime (Debian's libfaketime) at the
simulated moment of its start, with its clocks, monotonic ones included, and its sleeps sped
up N times (default 10). The simulator runs on real time, so its quota window is set to
60/N real seconds: a simulated minute for both. Five simulated minutes between runs are
300/N real seconds. Real work (the simulator's answers, TLS handshakes) also counts N times
over in the tool's simulated time, so a higher N leaves the tool less of its deadline.

Cases:
  (a) steady runs: 1,000 instances in 10 regions, every 5 minutes after a first run that
      lists them: traffic and ListInstances calls per run, throttled answers, wall time.
  (b) the fleet at the quota's limit: 5,000 instances in 25 regions, every one due for a
      reading on every run (max_read_interval = "4min"), a run every 5 minutes for H
      simulated hours (default 3, so the hourly re-listings fall inside), once per `timeout`:
      calls, throttled answers, deferrals, exit codes and owed notices per run, and the
      longest gap between two readings, overall and per region.
  (c) a fleet-wide stop: 1,000 instances in 10 regions all below their threshold with
      action "stop": StopInstances calls, and runs until every stop is confirmed.

Every run's line shows its exit code and the notices its state says are owed (a stop or a
start told to no one yet), so a run that logs its rows but fails is seen as failing.
"""

import argparse
import collections
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import certs  # noqa: E402
import harness  # noqa: E402
import shipped  # noqa: E402

AK, SK = "LTAI-quota-bench", "quota-bench-Secret-7b31"
GIB = 1 << 30
# The simulator's certificate names 12 regions; the 25-region case adds these, in a
# certificate of its own from the same test CA.
MORE_REGIONS = ["cn-qingdao", "cn-zhangjiakou", "cn-huhehaote", "cn-wulanchabu", "cn-chengdu",
                "cn-guangzhou", "cn-heyuan", "ap-southeast-2", "ap-southeast-5", "ap-southeast-6",
                "ap-southeast-7", "ap-south-1", "me-east-1"]
REGIONS = certs.FLEET_REGIONS + MORE_REGIONS
INTERVAL = 300  # simulated seconds between runs, as the timer has it
PER_MINUTE = 10
FAKETIME_LIB = shipped.FAKETIME_LIB
STATUS_ACTIONS = ("ListInstances", "ListInstancesTrafficPackages", "ListInstanceStatus",
                  "StopInstances", "StartInstances")


class Clock:
    """Simulated time: N simulated seconds to each real one, from now on."""

    def __init__(self, speed):
        self.speed = speed
        self.real0 = time.time()
        self.sim0 = int(self.real0) + 1

    def now(self):
        return self.sim0 + (time.time() - self.real0) * self.speed

    def wait_until(self, simulated):
        left = (simulated - self.now()) / self.speed
        if left > 0:
            time.sleep(left)

    def faketime(self):
        start = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(self.now()))
        return {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME": f"@{start} x{self.speed}", "TZ": "UTC",
                "FAKETIME_NO_CACHE": "1", "NO_FAKE_STAT": "1"}


def config(regions, action, top=""):
    assert action in ("notify", "stop"), "the shipped binary must never be given a halt action"
    text = f'access_key_id = "{AK}"\naccess_key_secret = "{SK}"\napi_calls_per_minute = {PER_MINUTE}\n' + top
    # A notify action must have somewhere to send; nothing here falls below the threshold.
    text += 'notify_command = "/bin/true"\n'
    for r in regions:
        text += f'[[region]]\nname = "{r}"\ninstances = "all"\nthreshold = "10 GiB"\naction = "{action}"\n'
    assert "halt" not in text
    return text


class Case:
    """A fresh simulator (statuses and quota counts start anew), state and clock for one case."""

    def __init__(self, h, binary, speed, regions, per_region, remaining, action, transition=0, top=""):
        self.binary, self.clock = binary, Clock(speed)
        self.dir = tempfile.mkdtemp(dir=h.dir)
        self.state_dir = os.path.join(self.dir, "state")
        os.mkdir(self.state_dir, 0o700)
        self.conf = os.path.join(self.dir, "fleet.toml")
        with open(self.conf, "w") as f:
            f.write(config(regions, action, top))
        os.chmod(self.conf, 0o600)
        fleet = {"regions": {r: {"instances": [{"id": f"i-{r}-{n:03d}", "remaining": remaining,
                                                "total": 100 * GIB} for n in range(per_region)]}
                             for r in regions},
                 "quota": {"per_minute": PER_MINUTE, "window_seconds": 60 / speed},
                 "transition_seconds": transition / speed}
        self.sim = harness.Simulator(h, {"secrets": {AK: SK}, "fleet": fleet}, *wide_cert(h))
        self.proxy = harness.ConnectProxy(h, self.sim.port,
                                          hosts=[certs.region_host(r) for r in REGIONS] + [certs.WEBHOOK_HOST])
        self.ca = h.certs["ca"]

    def run(self):
        self.sim.clear()
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HTTPS_PROXY": self.proxy.url,
               "SSL_CERT_FILE": self.ca, "STATE_DIRECTORY": self.state_dir, **self.clock.faketime()}
        started = time.monotonic()
        proc = subprocess.run([self.binary, "--config", self.conf], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
        wall = time.monotonic() - started
        requests = [r for r in self.sim.requests() if not r.get("webhook")]
        read = set()
        for r in requests:
            if r.get("action") == "ListInstancesTrafficPackages" and not r.get("throttled"):
                read.update((r["region"], i) for i in json.loads(r["params"]["InstanceIds"]))
        lines = proc.stderr.splitlines()
        return {"exit": proc.returncode, "wall_s": wall, "read": read,
                "calls": {a: sum(r.get("action") == a and not r.get("throttled") for r in requests)
                          for a in STATUS_ACTIONS},
                "throttled": sum(bool(r.get("throttled")) for r in requests),
                "throttled_actions": sorted({r["action"] for r in requests if r.get("throttled")}),
                # A row goes on after its reason ("; last read 5 min ago"): count it anywhere.
                "deferred": sum(b"deferred: API quota" in line for line in lines),
                "not_due": sum(b"deferred: not due" in line for line in lines),
                "owed": self.owed(),
                "err": proc.stderr.decode("utf-8", "replace")}

    def state(self):
        with open(os.path.join(self.state_dir, "state.json")) as f:
            return json.load(f)

    def owed(self):
        """Stop and start notices the state holds as not delivered yet."""
        try:
            entries = self.state()["instances"].values()
        except (OSError, ValueError, KeyError):
            return None
        return sum(bool(s.get("stopOwed")) + bool(s.get("startOwed")) for s in entries)


_wide = None


def wide_cert(h):
    """A server certificate for all 25 regional hosts and the webhook host."""
    global _wide
    if _wide is None:
        d = os.path.dirname(h.certs["ca"])
        hosts = [certs.region_host(r) for r in REGIONS] + [certs.WEBHOOK_HOST]
        certs._server_cert(d, "quota-bench", hosts[0], hosts[1:])
        _wide = (os.path.join(d, "quota-bench.pem"), os.path.join(d, "quota-bench.key"))
    return _wide


def calls_text(r):
    c = r["calls"]
    return (f"list {c['ListInstances']:>3} traffic {c['ListInstancesTrafficPackages']:>3} "
            f"status {c['ListInstanceStatus']:>3} stop {c['StopInstances']:>3} "
            f"throttled {r['throttled']:>2} deferred {r['deferred']:>5} not due {r['not_due']:>5} "
            f"exit {r['exit']} owed {r['owed']}"
            + (f" (throttled: {', '.join(r['throttled_actions'])})" if r["throttled"] else ""))


def steady(h, binary, speed, runs):
    print(f"(a) steady: 10 regions x 100 instances, all above threshold, a run every 5 min "
          f"(targets: traffic <= 10, ListInstances 0, throttled 0)")
    case = Case(h, binary, speed, REGIONS[:10], 100, 50 * GIB, "notify")
    results = []
    for n in range(runs + 1):
        case.clock.wait_until(case.clock.sim0 + n * INTERVAL)
        r = case.run()
        print(f"  run {n} ({'first' if n == 0 else 'steady'}): {calls_text(r)} wall {r['wall_s']:.2f} s")
        results.append(r)
    steady_runs = results[1:]
    print(f"  steady runs: traffic max {max(r['calls']['ListInstancesTrafficPackages'] for r in steady_runs)}, "
          f"ListInstances max {max(r['calls']['ListInstances'] for r in steady_runs)}, "
          f"throttled {sum(r['throttled'] for r in results)}, "
          f"wall median {statistics.median(r['wall_s'] for r in steady_runs):.2f} s")


def gaps_of(runs, last):
    """The longest gap between two readings of one instance, and since its last reading up to
    the end, in runs; a reading counts at its run's start."""
    between = max((b - a for a, b in zip(runs, runs[1:])), default=0)
    return between, last - runs[-1] if runs else None


def at_limit(h, binary, speed, hours, timeout):
    regions, per_region = REGIONS, 200
    runs = int(hours * 60 * 60) // INTERVAL
    print(f"(b) at the limit: {len(regions)} regions x {per_region} instances, every one due on every run, "
          f"a run every 5 min for {hours} h, timeout = {timeout} "
          f"(targets: throttled 0, owed 0, exit 0 once all are read, longest gap <= "
          f"{15 if timeout <= 120 else 10} min)")
    # Under the 5 minutes between runs, so a run that starts a moment early finds them due too.
    top = f'timeout = {timeout}\nmax_read_interval = "4min"\n'
    case = Case(h, binary, speed, regions, per_region, 50 * GIB, "notify", top=top)
    everyone = {(r, f"i-{r}-{n:03d}") for r in regions for n in range(per_region)}
    seen = {i: [] for i in everyone}
    results = []
    for n in range(runs + 1):
        case.clock.wait_until(case.clock.sim0 + n * INTERVAL)
        r = case.run()
        results.append(r)
        for i in r["read"]:
            seen[i].append(n)
        print(f"  run {n:>2} ({n * INTERVAL // 3600}:{n * INTERVAL // 60 % 60:02d}): {calls_text(r)} "
              f"read {len(r['read']):>5} wall {r['wall_s']:.1f} s", flush=True)
    never = [i for i, ns in seen.items() if not ns]
    covered = None if never else max(ns[0] for ns in seen.values())
    print(f"  throttled {sum(r['throttled'] for r in results)}; ListInstances "
          f"{sum(r['calls']['ListInstances'] for r in results)}; instances never read {len(never)} of "
          f"{len(everyone)}; every instance read once by run {covered if covered is not None else '-'}")
    exits = collections.Counter(r["exit"] for r in results)
    after = collections.Counter(r["exit"] for r in results[(covered or 0) + 1:])
    print("  exit codes: " + ", ".join(f"{code} x{k}" for code, k in sorted(exits.items())) +
          "; after every instance was read: " + (", ".join(f"{code} x{k}" for code, k in sorted(after.items()))
                                                   or "-"))
    print(f"  owed notices: at most {max((r['owed'] or 0) for r in results)}, at the end {results[-1]['owed']}")
    by_region = collections.defaultdict(lambda: [0, 0, 0])  # longest between, longest tail, never read
    for (region, _), ns in seen.items():
        g = by_region[region]
        if not ns:
            g[2] += 1
            continue
        between, tail = gaps_of(ns, runs)
        g[0], g[1] = max(g[0], between), max(g[1], tail)
    worst = max(g[0] for g in by_region.values())
    print(f"  longest gap between two readings: {worst * INTERVAL // 60} min; since the last reading at the "
          f"end: {max(g[1] for g in by_region.values()) * INTERVAL // 60} min (whole runs)")
    print("  per region, longest gap / since the last reading (min): " +
          ", ".join(f"{r} {g[0] * INTERVAL // 60}/{g[1] * INTERVAL // 60}" + (f" ({g[2]} never read)" if g[2] else "")
                    for r, g in by_region.items()))
    spread = collections.Counter(g[0] * INTERVAL // 60 for g in by_region.values())
    print("  regions by longest gap: " + ", ".join(f"{m} min x{k}" for m, k in sorted(spread.items())))


def fleet_stop(h, binary, speed):
    print("(c) fleet-wide stop: 10 regions x 100 instances, all below threshold, action stop "
          "(targets: StopInstances <= 10, confirmed within 2 runs; yardstick: 1,000 StopInstance calls)")
    case = Case(h, binary, speed, REGIONS[:10], 100, 5 * GIB, "stop", transition=20)
    stops = 0
    for n in range(4):
        case.clock.wait_until(case.clock.sim0 + n * INTERVAL)
        r = case.run()
        stops += r["calls"]["StopInstances"]
        entries = [s for k, s in case.state()["instances"].items() if "/" in k and not k.endswith("/*")]
        confirmed = sum(bool(s.get("confirmed")) for s in entries)
        stopped = sum(bool(s.get("stopped")) for s in entries)
        print(f"  run {n}: {calls_text(r)} stopped {stopped} confirmed {confirmed} wall {r['wall_s']:.1f} s")
        if confirmed == 1000:
            print(f"  all 1,000 confirmed after {n + 1} runs with {stops} StopInstances calls")
            return
    print("  not all confirmed after 4 runs")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    shipped.add_build_dir(ap)
    ap.add_argument("--speed", type=int, default=10, help="simulated seconds per real second")
    ap.add_argument("--steady", type=int, default=5, help="steady runs in case (a)")
    ap.add_argument("--cases", default="acb", help="which cases to run, e.g. 'b'")
    ap.add_argument("--hours", type=float, default=3, help="simulated hours of case (b)")
    ap.add_argument("--timeouts", default="120,150", help="the `timeout` values case (b) runs with")
    args = ap.parse_args()
    timeouts = [int(t) for t in args.timeouts.split(",")]
    binary = shipped.binary(args.build_dir, faketime=True)
    with harness.Harness() as h:
        print(f"quota {PER_MINUTE} calls an action a minute; simulated time at x{args.speed}")
        for c in args.cases:
            {"a": lambda: steady(h, binary, args.speed, args.steady),
             "b": lambda: [at_limit(h, binary, args.speed, args.hours, t) for t in timeouts],
             "c": lambda: fleet_stop(h, binary, args.speed)}[c]()


if __name__ == "__main__":
    main()
