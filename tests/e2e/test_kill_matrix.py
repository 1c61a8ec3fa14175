"""Kill -9 at the system calls of a run that stops an instance, notifies and saves its
state, then run on as the timer would: the region listed again, the package renewed. Every
instance stopped must be started again after the renewal, and every stop and start must be
told, whatever the kill left behind.

The kill comes from strace's fault injection (SIGKILL at the Nth system call of the run's
main thread). A run makes a few thousand calls; the matrix takes every STEP-th of them
(TG_KILL_STEP, default chosen for about 80 points), always including the first calls after
the service answered, where the state and the notices are written. TG_KILL_STEP=1 takes them
all.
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
POINTS = 80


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
        """One run of the stand-in; under strace when it is to be killed or counted."""
        prove_standin()
        path = os.path.join(case, "tg.toml")
        # A changed file lists the region again, as it would be after a while.
        os.utime(path)
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "UTC",
               "TG_STANDIN_LOG": os.path.join(case, "standin.log"),
               "HTTPS_PROXY": test_fleet.PROXY.url, "SSL_CERT_FILE": test_fleet.H.certs["ca"],
               "STATE_DIRECTORY": os.path.join(case, "state")}
        cmd = [STANDIN, "--config", path]
        if kill_at is not None:
            cmd = ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=all",
                   "-e", f"inject=all:signal=KILL:when={kill_at}", *cmd]
        elif trace is not None:
            cmd = ["strace", "-f", "-qq", "-o", trace, *cmd]
        proc = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return proc

    def main_thread_calls(self):
        """How many system calls a whole run's main thread makes."""
        case = tempfile.mkdtemp(dir=self.dir)
        self.scenario("i-probe", 5 * GIB)
        self.config(case)
        trace = os.path.join(case, "trace")
        self.assertEqual(self.guard(case, trace=trace).returncode, 0)
        with open(trace) as f:
            lines = f.read().splitlines()
        main = lines[0].split()[0]
        return sum(1 for line in lines if line.split()[0] == main and not line.split()[1].startswith("+++"))

    def points(self, total):
        step = int(os.environ.get("TG_KILL_STEP", "0")) or max(1, total // POINTS)
        return sorted(set(range(1, total + 1, step)) | {total})

    def test_no_stop_is_forgotten_and_no_notice_lost(self):
        total = self.main_thread_calls()
        self.assertGreater(total, 100)
        failures = []
        killed = 0
        for n in self.points(total):
            case = tempfile.mkdtemp(dir=self.dir)
            instance = f"i-k{n}"
            self.scenario(instance, 5 * GIB)
            self.config(case)
            test_fleet.SIM.clear()
            runs = [self.guard(case, kill_at=n)]
            killed += runs[0].returncode != 0
            runs.append(self.guard(case))  # the next run, with the region listed again
            self.scenario(instance, 95 * GIB)  # renewed
            runs += [self.guard(case), self.guard(case)]
            problem = self.verdict(instance, test_fleet.SIM.requests(), runs)
            if problem:
                failures.append(f"killed at call {n}: {problem}")
        self.assertGreater(killed, len(self.points(total)) // 2, "the kills did not take")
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
