#!/usr/bin/python3
"""What --watch costs while it waits: resident memory over 10,000 cycles, and CPU between
the service calls. Not a test; it prints the figures and whether they meet their targets
(resident memory at most 10 MiB and flat, CPU at most 0.2 % of one core).

    bench/watch_bench.py [BUILD_DIR] [--cycles N] [--idle SECONDS]

It runs the stand-in build (its halt program a recording script, proved before it starts)
against the local simulator through a local CONNECT proxy, with a remainder far above the
threshold, so nothing can halt. The counter it reads is a file tree the script keeps moving
(TG_COUNTER_ROOT), read by the same code that reads /sys on a server.

1. Cycles: the test build's TG_WATCH_TICK_MS=10 runs the counter loop a hundred times a
   second, so 10,000 cycles take under two minutes; resident memory (VmRSS) is sampled every
   1,000. The first check's child process comes and goes at the start.
2. Idle: the real one-second tick for --idle seconds (default 120) between two service
   calls; the watch's own CPU (user + system, without its children) over that time.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "sim"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

AK, SK = "LTAI-watch-bench", "watch-bench-Secret-91d2"
REGION, INSTANCE = "cn-hongkong", "i-watchbench"
TIB = 1 << 40
MIB = 1 << 20
CLK_TCK = os.sysconf("SC_CLK_TCK")


def prove(build_dir):
    build_dir = os.path.abspath(build_dir)
    standin = os.path.join(build_dir, "traffic-guard-standin")
    os.environ.setdefault("TG_SOURCE_DIR", ROOT)
    os.environ["TG_STANDIN"] = standin
    os.environ["TG_STANDIN_SHUTDOWN"] = os.path.join(build_dir, "standin", "shutdown")
    import test_guard
    test_guard.STANDIN, test_guard.STANDIN_SHUTDOWN = standin, os.environ["TG_STANDIN_SHUTDOWN"]
    test_guard.prove_standin()
    return standin, test_guard.traffic


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User and system time of the process itself, not of its children."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


class Counter:
    """The watch's tx_bytes, moving a little all the time, as on a server that sends."""

    def __init__(self, root):
        self.path = os.path.join(root, "sys", "class", "net", "eth0", "statistics", "tx_bytes")
        os.makedirs(os.path.dirname(self.path))
        os.makedirs(os.path.join(root, "proc", "sys", "kernel", "random"))
        with open(os.path.join(root, "proc", "sys", "kernel", "random", "boot_id"), "w") as f:
            f.write("0b7f9c1e-3c2a-4d55-9e61-2f0a8c4d7b13\n")
        self.sent, self.stop = 10 * TIB, threading.Event()
        self.write()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def write(self):
        with open(self.path + ".tmp", "w") as f:
            f.write(f"{self.sent}\n")
        os.replace(self.path + ".tmp", self.path)

    def run(self):
        while not self.stop.wait(0.05):
            self.sent += MIB
            self.write()


def start_watch(standin, work, env, tick_ms):
    log = open(os.path.join(work, f"watch-{tick_ms}.log"), "w")
    return subprocess.Popen([standin, "--config", os.path.join(work, "guard.toml"), "--watch"],
                            env={**env, "TG_WATCH_TICK_MS": str(tick_ms)}, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)


def stop_watch(p):
    p.terminate()
    return p.wait(timeout=10)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--cycles", type=int, default=10000)
    ap.add_argument("--idle", type=int, default=120)
    args = ap.parse_args()
    standin, traffic = prove(args.build_dir)
    with harness.Harness() as h:
        remaining = 500 << 30
        sim = h.simulator({"secrets": {AK: SK},
                           "default": {"body": traffic(str(remaining), used=TIB - remaining)}})
        proxy = h.connect_proxy(sim.port)
        work = tempfile.mkdtemp(dir=h.dir)
        with open(os.path.join(work, "guard.toml"), "w") as f:
            f.write(f'access_key_id = "{AK}"\naccess_key_secret = "{SK}"\ninterface = "eth0"\n'
                    f'[[instance]]\nregion = "{REGION}"\nid = "{INSTANCE}"\nthreshold = "1 GiB"\naction = "halt"\n')
        os.chmod(os.path.join(work, "guard.toml"), 0o600)
        counter = Counter(os.path.join(work, "root"))
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HTTPS_PROXY": proxy.url,
               "SSL_CERT_FILE": h.certs["ca"], "STATE_DIRECTORY": os.path.join(work, "state"),
               "TG_COUNTER_ROOT": os.path.join(work, "root"),
               "TG_STANDIN_LOG": os.path.join(work, "standin.log")}

        tick = 10
        p = start_watch(standin, work, env, tick)
        samples = []
        began = time.monotonic()
        for n in range(0, args.cycles + 1, 1000):
            time.sleep(max(0.0, began + n * tick / 1000 - time.monotonic()))
            samples.append((n, rss_kib(p.pid)))
        cpu_fast = cpu_seconds(p.pid)
        wall_fast = time.monotonic() - began
        rc_fast = stop_watch(p)

        p = start_watch(standin, work, env, 1000)
        time.sleep(10)  # the first check's child comes and goes
        cpu0, t0 = cpu_seconds(p.pid), time.monotonic()
        time.sleep(args.idle)
        cpu_idle, wall_idle = cpu_seconds(p.pid) - cpu0, time.monotonic() - t0
        rss_idle = rss_kib(p.pid)
        rc_idle = stop_watch(p)
        counter.stop.set()
        if os.path.exists(os.path.join(work, "standin.log")):
            sys.exit("the stand-in halt program ran: the remainder was meant to stay far above the threshold")

    print(f"--watch, stand-in build {standin}")
    print(f"{args.cycles} cycles at {tick} ms in {wall_fast:.0f} s (exit {rc_fast}); VmRSS every 1,000 cycles, KiB:")
    print("  " + " ".join(f"{kib}" for _n, kib in samples))
    settled = [kib for n, kib in samples if n >= 1000]
    growth = settled[-1] - settled[0] if settled else 0
    peak = max(kib for _n, kib in samples)
    print(f"  peak {peak / 1024:.2f} MiB (target <= 10 MiB: {'met' if peak <= 10 * 1024 else 'NOT met'}); "
          f"from cycle 1,000 to {args.cycles:,}: {growth:+d} KiB ({'flat' if abs(growth) <= 64 else 'NOT flat'})")
    print(f"  CPU {cpu_fast * 1e6 / max(1, args.cycles):.0f} us a cycle")
    share = 100 * cpu_idle / wall_idle
    print(f"idle at the 1 s tick for {wall_idle:.0f} s (exit {rc_idle}): CPU {cpu_idle:.2f} s = {share:.3f} % of one core "
          f"(target <= 0.2 %: {'met' if share <= 0.2 else 'NOT met'}); VmRSS {rss_idle / 1024:.2f} MiB")


if __name__ == "__main__":
    main()
