"""Kill -9 at the system calls of a run that stops an instance, notifies and saves its
state, then run on as the timer would: the region listed again, the package renewed. Every
instance stopped must be started again after the renewal, and every stop and start must be
told, whatever the kill left behind.

The kill comes from strace's fault injection: SIGKILL at the k-th call of one system call
(strace counts each system call apart). A probe run under strace gives the run's calls in
order; the matrix kills at each of them from the first connect on, where the service is
asked, the stop made, the notices sent and the state written, and at every STRIDE-th call
before it (loading, reading the file and the state), to keep the suite near a minute and a
half on an idle machine. TG_KILL_ALL=1 kills at every call of every thread of the probe.
A sanitized build (TG_SANITIZE=1) runs three times slower: it kills at every other call from
the first connect on, which the plain build's full matrix covers.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_fleet  # noqa: E402
from test_fleet import AK, GIB, HOOKS, SK, TOTAL, config_text  # noqa: E402
from test_guard import STANDIN, prove_standin  # noqa: E402

REGION = "eu-west-1"
STRIDE = 25


def setUpModule():
    test_fleet.setUpModule()


def tearDownModule():
    test_fleet.tearDownModule()


class KillMatrix(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=test_fleet.H.dir)

    def scenario(self, instance, remaining):
        test_fleet.SIM.set_scenario({"secrets": {AK: SK}, "fleet": {"regions": {REGION: {"instances": [
            {"id": instance, "remaining": remaining, "total": TOTAL}]}}}})

    def config(self, case):
        path = os.path.join(case, "tg.toml")
        text = config_text(regions=[{"name": REGION, "instances": "all", "threshold": "10 GiB",
                                     "action": "stop", "start_when_renewed": True}],
                           webhook={"url": HOOKS["generic"], "format": "generic"})
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600)
        return path

    def guard(self, case, kill_at=None, trace=None):
        """One run of the stand-in; under strace when it is to be killed (at the k-th call
        of one system call) or traced."""
        prove_standin()
        path = os.path.join(case, "tg.toml")
        # A changed file lists the region again, as it would be after a while.
        os.utime(path)
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "UTC",
               "TG_STANDIN_LOG": os.path.join(case, "standin.log"),
               "HTTPS_PROXY": test_fleet.PROXY.url, "SSL_CERT_FILE": test_fleet.H.certs["ca"],
               "STATE_DIRECTORY": os.path.join(case, "state"),
               # The leak checker of a sanitized build refuses to run under ptrace; the other
               # suites look for leaks, this one for what a kill leaves behind.
               "ASAN_OPTIONS": "detect_leaks=0"}
        cmd = [STANDIN, "--config", path]
        if kill_at is not None:
            name, k = kill_at
            cmd = ["strace", "-f", "-qq", "-o", os.devnull, "-e", f"trace={name}",
                   "-e", f"inject={name}:signal=KILL:when={k}", *cmd]
        elif trace is not None:
            cmd = ["strace", "-f", "-qq", "-o", trace, *cmd]
        return subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

    def points(self):
        """The kill points of a whole run: (system call, k) in the order the run makes them."""
        case = tempfile.mkdtemp(dir=self.dir)
        self.scenario("i-probe", 5 * GIB)
        self.config(case)
        trace = os.path.join(case, "trace")
        self.assertEqual(self.guard(case, trace=trace).returncode, 0)
        calls = {}
        with open(trace) as f:
            for line in f:
                pid, _, rest = line.partition(" ")
                name = rest.strip().split("(", 1)[0]
                if "(" in rest and name.isidentifier():
                    calls.setdefault(pid, []).append(name)
        main = calls[next(iter(calls))]
        every = os.environ.get("TG_KILL_ALL") == "1"
        after = 2 if os.environ.get("TG_SANITIZE") == "1" else 1
        points = []
        for seq in calls.values() if every else [main]:
            seen = {}
            asked = seq.index("connect") if "connect" in seq else 0
            for i, name in enumerate(seq):
                seen[name] = seen.get(name, 0) + 1
                if every or (i >= asked and (i - asked) % after == 0) or i % STRIDE == 0:
                    points.append((name, seen[name]))
        return list(dict.fromkeys(points))

    def test_no_stop_is_forgotten_and_no_notice_lost(self):
        points = self.points()
        self.assertGreater(len(points), 100 // (2 if os.environ.get("TG_SANITIZE") == "1" else 1))
        failures = []
        killed = 0
        for n, point in enumerate(points):
            case = tempfile.mkdtemp(dir=self.dir)
            instance = f"i-k{n}"
            self.scenario(instance, 5 * GIB)
            self.config(case)
            test_fleet.SIM.clear()
            runs = [self.guard(case, kill_at=point)]
            killed += runs[0].returncode != 0
            runs.append(self.guard(case))  # the next run, with the region listed again
            self.scenario(instance, 95 * GIB)  # renewed
            runs.append(self.guard(case))
            problem = self.verdict(instance, test_fleet.SIM.requests(), runs)
            if problem:
                failures.append(f"killed at {point[0]} #{point[1]}: {problem}")
        self.assertGreater(killed, len(points) * 9 // 10, "the kills did not take")
        self.assertEqual(failures, [])

    @staticmethod
    def verdict(instance, requests, runs):
        """What went wrong for this kill point, or None."""
        status, stopped, started = "Running", False, False
        told = []
        for r in requests:
            if r.get("webhook"):
                try:
                    told += [e["event"] for e in json.loads(r["body"]) if e.get("instance") == instance]
                except (ValueError, TypeError):
                    pass
            elif r.get("status_after"):
                status = r["status_after"]
                stopped |= r["action"] == "StopInstances"
                started |= r["action"] == "StartInstances"
        tail = runs[-1].stderr.decode(errors="replace")
        if not stopped:
            return "never stopped while below the threshold"
        if status not in ("Running", "Starting") or not started:
            return f"not started after the renewal ({status}); last run said: {tail!r}"
        missing = [e for e in ("stop", "start") if e not in told]
        if missing:
            return f"notices lost: {missing} (told {told})"
        if any(re.search(r"already stopped", r.stderr.decode(errors="replace")) for r in runs[1:]):
            return "its own stop taken for someone else's"
        return None


if __name__ == "__main__":
    unittest.main()
