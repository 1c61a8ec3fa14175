"""End-to-end runs of --watch and of the estimate, with real bytes: inside a private network
namespace whose sysfs is mounted afresh, so /sys/class/net/lo is the namespace's own loopback,
a socket pushes gigabytes through lo at a paced rate while the simulator keeps answering the
old remainder. The halt program is the stand-in (proved before anything runs).

Environment: TG_STANDIN, TG_STANDIN_SHUTDOWN, TG_SOURCE_DIR.
"""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_guard  # noqa: E402  (the stand-in's proof and the answers' shape)
from test_guard import AK, SK, REGION, INSTANCE, STANDIN, prove_standin, traffic  # noqa: E402

harness = test_guard.harness
GIB = 1 << 30
TIB = 1 << 40
H = None
NS = None
SIM = None

# Pushes BYTES through lo at RATE bytes a second, one chunk at a time, then waits for a stop.
PUSHER = r"""
import socket, sys, time
total, rate = int(sys.argv[1]), float(sys.argv[2])
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
out = socket.create_connection(srv.getsockname()); sink, _ = srv.accept()
import threading
def drain():
    while sink.recv(1 << 20): pass
threading.Thread(target=drain, daemon=True).start()
chunk = b"x" * (1 << 20); sent = 0; start = time.monotonic()
while sent < total:
    ahead = sent / rate - (time.monotonic() - start)
    if ahead > 0: time.sleep(ahead)
    out.sendall(chunk); sent += len(chunk)
print("done", flush=True)
time.sleep(3600)
"""


class SysfsNamespace(harness.Namespace):
    """harness.Namespace, with sysfs mounted afresh inside: after unshare --net the old
    /sys/class/net still shows the host's interfaces."""

    def __init__(self, h):
        hosts = os.path.join(h.dir, "ns-hosts")
        with open(hosts, "w") as f:
            f.write(f"127.0.0.1 localhost\n127.0.0.1 {harness.HOST}\n")
        self.proc = h.spawn(
            ["unshare", "-n", "-m", "--propagation", "private", "--", "sh", "-c",
             f"ip link set lo up && mount --bind {hosts} /etc/hosts && mount -t sysfs sysfs /sys && "
             "echo ready && exec sleep 3600"], stdout=subprocess.PIPE)
        if harness.wait_for_line(self.proc) != "ready":
            raise RuntimeError("namespace set-up failed")
        self.net_prefix = ["nsenter", "-t", str(self.proc.pid), "-n"]
        self.prefix = self.net_prefix + ["-m"]


def setUpModule():
    global H, NS, SIM
    prove_standin()
    if os.geteuid() != 0:
        raise unittest.SkipTest("mounting sysfs in a network namespace needs root")
    H = harness.Harness()
    try:
        NS = SysfsNamespace(H)
        SIM = H.simulator({}, prefix=NS.prefix, port=443)
    except Exception:
        H.close()
        raise


def tearDownModule():
    if H is not None:
        H.close()


class WatchCase(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.join(H.dir, self.id().rsplit(".", 1)[1])
        os.makedirs(self.dir)
        self.state = os.path.join(self.dir, "state")
        self.standin_log = os.path.join(self.dir, "standin.log")
        open(self.standin_log, "w").close()
        self.conf = os.path.join(self.dir, "guard.toml")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()

    def configure(self, remaining, threshold="1 GiB", extra=""):
        with open(self.conf, "w") as f:
            f.write(f'access_key_id = "{AK}"\naccess_key_secret = "{SK}"\ninterface = "lo"\n{extra}'
                    f'[[instance]]\nregion = "{REGION}"\nid = "{INSTANCE}"\nthreshold = "{threshold}"\n'
                    'action = "halt"\n')
        os.chmod(self.conf, 0o600)
        self.serve(remaining)

    def serve(self, remaining, status=200):
        body = traffic(str(remaining), used=TIB - remaining)
        SIM.set_scenario({"secrets": {AK: SK}, "default": {"status": status, "body": body}})
        SIM.clear()

    def env(self):
        return {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "UTC", "SSL_CERT_FILE": H.certs["ca"],
                "TG_STANDIN_LOG": self.standin_log, "STATE_DIRECTORY": self.state}

    def start(self, *args):
        prove_standin()
        p = subprocess.Popen([*NS.prefix, STANDIN, "--config", self.conf, *args], env=self.env(),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
        self.procs.append(p)
        return p

    def run_once(self, *args):
        prove_standin()
        return subprocess.run([*NS.prefix, STANDIN, "--config", self.conf, *args], env=self.env(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60, text=True)

    def push(self, total, rate):
        p = subprocess.Popen([*NS.prefix, sys.executable, "-c", PUSHER, str(total), str(rate)],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, start_new_session=True)
        self.procs.append(p)
        return p

    def lo_sent(self):
        out = subprocess.run([*NS.prefix, "cat", "/sys/class/net/lo/statistics/tx_bytes"],
                             capture_output=True, text=True, check=True)
        return int(out.stdout)

    def halted(self):
        with open(self.standin_log) as f:
            return f.read()

    def wait_for(self, what, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if what():
                return True
            time.sleep(0.05)
        return False

    def test_watch_halts_on_the_counter_while_the_service_lags(self):
        # The service says 3 GiB left and keeps saying so; 1 GiB is the threshold, and the
        # halt's 2 s at the current rate come on top.
        self.configure(3 * GIB, extra='halt_takes = "2s"\n')
        watch = self.start("--watch")
        self.assertTrue(self.wait_for(lambda: SIM.requests(), 20), "the watch never read the service")
        self.assertTrue(self.wait_for(lambda: os.path.exists(os.path.join(self.state, "state.json")), 10))
        time.sleep(1.5)
        before = self.lo_sent()
        self.push(6 * GIB, 100 * (1 << 20))
        self.assertTrue(self.wait_for(lambda: self.halted(), 90), "no halt")
        sent = self.lo_sent() - before
        out, err = watch.communicate(timeout=10)
        self.assertEqual(watch.returncode, 0, err)
        self.assertEqual(self.halted(), "-h now\n")
        self.assertIn(": halt (estimate ", err.decode())
        self.assertIn("the service said 3 GiB at ", err.decode())
        # 2 GiB may go before the threshold, less 2 s at 100 MiB/s, and the watch looks once a
        # second: it halts within about a second of the crossing.
        self.assertGreater(sent, 2 * GIB - 2 * 100 * (1 << 20) - 100 * (1 << 20), err)
        self.assertLess(sent, 2 * GIB + 2 * 100 * (1 << 20), err)

        # The one-shot run that follows counts from the same samples, and halts too. It has no
        # rate of its own to add, so it waits until the pusher has gone well past the threshold,
        # however slowly a busy machine lets it push.
        self.assertTrue(self.wait_for(lambda: self.lo_sent() - before > 2 * GIB + 300 * (1 << 20), 120),
                        "the pusher stalled")
        open(self.standin_log, "w").close()
        run = self.run_once()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.halted(), "-h now\n", run.stderr)
        self.assertIn("halt (estimate ", run.stderr)

    def test_sigterm_ends_the_watch_within_a_second_even_during_a_call(self):
        self.configure(500 * GIB)
        SIM.set_scenario({"secrets": {AK: SK}, "default": {"hang": 30, "body": traffic("1")}})
        watch = self.start("--watch")
        self.assertTrue(self.wait_for(lambda: SIM.requests(), 20), "the watch never called the service")
        started = time.monotonic()
        watch.send_signal(signal.SIGTERM)
        _, err = watch.communicate(timeout=5)
        self.assertLess(time.monotonic() - started, 1.0)
        self.assertEqual(watch.returncode, 0, err)
        self.assertEqual(self.halted(), "")

    def test_a_failing_call_never_stops_the_counter_and_snooze_works_beside_it(self):
        self.configure(500 * GIB)
        self.serve(500 * GIB, status=500)
        watch = self.start("--watch")
        self.assertTrue(self.wait_for(lambda: SIM.requests(), 20))
        # The state is saved with the counter's samples, the lock held only meanwhile.
        self.assertTrue(self.wait_for(lambda: os.path.exists(os.path.join(self.state, "state.json")), 10))
        snooze = self.run_once("--snooze", INSTANCE, "1h")
        self.assertEqual(snooze.returncode, 0, snooze.stderr)
        status = self.run_once("--status", "--json")
        self.assertEqual(status.returncode, 0, status.stderr)
        time.sleep(1.5)
        self.assertIsNone(watch.poll(), "the watch ended on a failed call")
        with open(os.path.join(self.state, "state.json")) as f:
            entry = json.load(f)["instances"][f"{REGION}/{INSTANCE}"]
        self.assertEqual(entry["counter"]["interface"], "lo")
        self.assertIn("snoozedUntil", entry)
        watch.send_signal(signal.SIGTERM)
        _, err = watch.communicate(timeout=5)
        self.assertEqual(watch.returncode, 0, err)
        self.assertIn("the check ended with status 2; the counter watch goes on", err.decode())


if __name__ == "__main__":
    unittest.main()
