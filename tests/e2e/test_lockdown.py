"""End-to-end runs of action = "lockdown": the stand-in build closes an instance's inbound
firewall rules at the simulator, opens exactly those at renewal, leaves alone what a person
changed, gives way to a stop or a halt lower down, and recovers from a run killed anywhere.

Environment: TG_STANDIN, TG_STANDIN_SHUTDOWN, TG_SOURCE_DIR (as for test_guard).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_fleet  # noqa: E402
from test_fleet import AK, GIB, SK, TOTAL, config_text  # noqa: E402
from test_guard import STAMP, STANDIN, Run, prove_standin  # noqa: E402

HOOK = {"url": "https://hooks.sim.test/hook/lock", "format": "generic"}
REGION = "cn-hangzhou"


def setUpModule():
    test_fleet.setUpModule()


def tearDownModule():
    test_fleet.tearDownModule()


def rule(rule_id, port, **extra):
    return {"id": rule_id, "port": port, **extra}


# The console's default firewall: SSH, HTTP and HTTPS open to everyone.
DEFAULT = [rule("fw-ssh", "22"), rule("fw-http", "80"), rule("fw-https", "443")]


class LockdownCase(test_fleet.FleetCase):
    def setUp(self):
        super().setUp()
        self.statuses = {}  # rule id -> status, as the calls of every run left it

    def firewall(self, n, remaining, rules=DEFAULT, **extra):
        """One instance with its first rules, served alone in REGION."""
        self.instance = {"id": f"i-lock-{self._testMethodName}-{n}", "remaining": remaining, "total": TOTAL,
                         "firewall": rules, **extra}
        self.statuses.update({r["id"]: r.get("status", "Enabled") for r in rules})
        self.serve({REGION: {"instances": [self.instance]}}, webhook=None)
        return self.instance["id"]

    def remaining(self, left):
        self.instance["remaining"] = left
        self.serve({REGION: {"instances": [self.instance]}})

    def person(self, change):
        """A person's change in the console, applied before the tool next reads the rules."""
        self.instance.setdefault("firewall_changes", []).append({"id": f"c{len(self.instance.get('firewall_changes', []))}", **change})
        self.serve({REGION: {"instances": [self.instance]}})

    def config(self, **keys):
        entry = {"region": REGION, "id": self.instance["id"], "threshold": "10 GiB", "action": "lockdown", **keys}
        return config_text(instances=[entry], webhook=HOOK)

    def run_guard(self, cfg, *options, **kw):
        run = self.guard(cfg, *options, **kw)
        self.track()
        return run

    def track(self):
        for r in self.api():
            if r.get("rule_after"):
                self.statuses[r["rule"]] = r["rule_after"]

    def calls(self, action):
        return [r["params"]["RuleId"] for r in self.api(action)]

    def lockdown(self):
        return self.state()["instances"][f"{REGION}/{self.instance['id']}"].get("lockdown")


class Lockdown(LockdownCase):
    def test_closes_all_but_ssh_and_renewal_opens_exactly_those(self):
        self.firewall(1, 5 * GIB)
        cfg = self.config()
        run = self.run_guard(cfg)
        self.assertEqual(run.rc, 0, run)
        disables = self.api("DisableFirewallRule")
        self.assertEqual([r["params"]["RuleId"] for r in disables], ["fw-http", "fw-https"])
        tokens = [r["params"]["ClientToken"] for r in disables]
        self.assertEqual(len(set(tokens)), 2, "a token per call")
        self.assertEqual(self.statuses, {"fw-ssh": "Enabled", "fw-http": "Disabled", "fw-https": "Disabled"})
        self.assertRegex(run.err, rf"{STAMP}{self.instance['id']} {REGION}: left 5 GiB of 100 GiB, threshold 10 GiB: "
                                  r"lockdown \(closed 2 inbound rules\)\n")
        hooks = self.hooks()
        self.assertEqual([h["event"] for h in hooks], ["lockdown"])
        self.assertIn("closed 2 inbound rules (80, 443); kept 22 open. Traffic this server starts itself goes on: "
                      "the package can still run out", hooks[0]["message"])
        record = self.lockdown()
        self.assertEqual([(r["id"], r["token"], r.get("done")) for r in record["rules"]],
                         [("fw-http", tokens[0], True), ("fw-https", tokens[1], True)])

        # Locked: the firewall is not read again, and nothing is told again.
        run = self.run_guard(cfg)
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(self.api("ListFirewallRules"), [])
        self.assertEqual(self.hooks(), [])
        self.assertRegex(run.err, r": locked \(2 inbound rules closed by traffic-guard\)\n")

        run = self.run_guard(cfg, "--status", "--json")
        self.assertEqual(run.rc, 0, run)
        entry = json.loads(run.out)["instances"][0]
        self.assertEqual((entry["locked"], entry["rulesClosed"], entry["rulesLeft"]), (True, 2, 0))

        self.remaining(100 * GIB)  # renewed
        run = self.run_guard(cfg)
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(self.calls("EnableFirewallRule"), ["fw-http", "fw-https"])
        self.assertEqual(set(self.statuses.values()), {"Enabled"})
        self.assertEqual([h["event"] for h in self.hooks()], ["unlock"])
        self.assertIn("opened again 2 inbound rules (80, 443)", self.hooks()[0]["message"])
        self.assertIsNone(self.lockdown())

    def test_rules_a_person_changed_are_left_alone_and_named(self):
        self.firewall(2, 5 * GIB, rules=DEFAULT + [rule("fw-app", "8080"), rule("fw-db", "3306")])
        cfg = self.config(keep_ports=[22, 3306])
        self.assertEqual(self.run_guard(cfg).rc, 0)
        self.assertEqual(self.calls("DisableFirewallRule"), ["fw-http", "fw-https", "fw-app"])

        self.person({"rule": "fw-https", "delete": True})
        self.person({"rule": "fw-app", "set": {"port": "8081"}})
        self.person({"rule": "fw-http", "set": {"status": "Enabled"}})
        self.remaining(100 * GIB)
        run = self.run_guard(cfg)
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(self.calls("EnableFirewallRule"), [])
        message = self.hooks()[0]["message"]
        self.assertIn("opened again 0 inbound rules; left alone: rule fw-http (port 80), enabled by a person; "
                      "rule fw-https (port 443), deleted; rule fw-app (port 8080), changed by a person", message)
        self.assertIsNone(self.lockdown())


class Escalation(LockdownCase):
    def test_then_stop_follows_at_then_at(self):
        self.firewall(3, 5 * GIB)
        cfg = self.config(then="stop", then_at="2 GiB")
        run = self.run_guard(cfg)
        self.assertEqual(run.rc, 0, run)
        self.assertIn("Traffic this server starts itself goes on; at 2 GiB left it is stopped", self.hooks()[0]["message"])
        self.assertEqual(self.api("StopInstances"), [])

        self.remaining(1 * GIB)
        run = self.run_guard(cfg)
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(len(self.api("StopInstances")), 1, run)
        self.assertEqual([h["event"] for h in self.hooks()], ["stop"])

    def test_this_servers_lockdown_halts_at_then_at(self):
        self.firewall(4, 1 * GIB)
        run = self.run_guard(self.config(then="halt", then_at="2 GiB"))
        self.assertEqual((run.rc, run.standin_calls), (0, "-h now\n"), run)
        self.assertEqual(self.api("DisableFirewallRule"), [])


class QuotaAndSnooze(LockdownCase):
    def test_many_rules_spread_over_runs_in_order(self):
        rules = [rule("fw-ssh", "22")] + [rule(f"fw-{p}", str(p)) for p in range(8001, 8006)]
        self.firewall(5, 5 * GIB, rules=rules)
        cfg = config_text(instances=[{"region": REGION, "id": self.instance["id"], "threshold": "10 GiB",
                                      "action": "lockdown"}],
                          webhook=HOOK, top={"api_calls_per_minute": 2, "timeout": 3})
        run = self.run_guard(cfg)
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(self.calls("DisableFirewallRule"), ["fw-8001", "fw-8002"])
        self.assertRegex(run.err, r": lockdown \(closed 2 inbound rules, 3 left for the next run\)\n")
        self.assertIn("3 rules left for the next run", self.hooks()[0]["message"])
        for expected in (["fw-8003", "fw-8004"], ["fw-8005"]):
            self.forget_calls()
            run = self.run_guard(cfg)
            self.assertEqual(run.rc, 0, run)
            self.assertEqual(self.calls("DisableFirewallRule"), expected)
        self.assertRegex(run.err, r": lockdown \(closed 5 inbound rules\)\n")

    def forget_calls(self):
        """A minute passes: the ledger of the account's recent calls is empty again."""
        path = os.path.join(self.state_dir, "state.json")
        with open(path) as f:
            state = json.load(f)
        state["calls"] = {}
        with open(path, "w") as f:
            json.dump(state, f)

    def test_a_snooze_holds_a_lockdown_back(self):
        self.firewall(6, 5 * GIB)
        cfg = self.config()
        self.assertEqual(self.run_guard(cfg, "--snooze", "all", "2h").rc, 0)
        run = self.run_guard(cfg)
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(self.api("DisableFirewallRule"), [])
        self.assertRegex(run.err, r": snoozed \(until [-0-9: ]+UTC, lockdown held back\)\n")


class KilledRuns(LockdownCase):
    """A run killed at every network send and state save of a lockdown: a run after it
    completes the lockdown, and the renewal leaves no rule closed."""

    def run_killed(self, cfg, syscall, n):
        prove_standin()
        path = os.path.join(self.dir, "fleet.toml")
        with open(path, "w") as f:
            f.write(cfg)
        os.chmod(path, 0o600)
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "UTC",
               "TG_STANDIN_LOG": os.path.join(self.dir, "standin.log"),
               "HTTPS_PROXY": test_fleet.PROXY.url, "SSL_CERT_FILE": test_fleet.H.certs["ca"],
               "STATE_DIRECTORY": self.state_dir}
        test_fleet.SIM.clear()
        proc = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={syscall}",
                               "-e", f"inject={syscall}:signal=SIGKILL:when={n}", STANDIN, "--config", path],
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.track()
        return proc.returncode

    def test_no_rule_stays_closed_after_renewal(self):
        killed = 0
        for phase in ("lockdown", "renewal"):
            for syscall in ("sendto", "rename,renameat,renameat2"):
                for n in range(1, 60):
                    with self.subTest(phase=phase, syscall=syscall, n=n):
                        shutil.rmtree(self.state_dir)
                        os.mkdir(self.state_dir, 0o700)
                        self.firewall(f"{phase}-{syscall.split(',')[0]}-{n}", 5 * GIB)
                        cfg = self.config()
                        if phase == "renewal":
                            self.assertEqual(self.run_guard(cfg).rc, 0)
                            self.remaining(100 * GIB)
                        if self.run_killed(cfg, syscall, n) != -9:
                            break  # the run ended before its n-th such call: every point is covered
                        killed += 1
                        if phase == "lockdown":
                            run = self.run_guard(cfg)
                            self.assertEqual(run.rc, 0, run)
                            self.assertEqual(self.statuses,
                                             {"fw-ssh": "Enabled", "fw-http": "Disabled", "fw-https": "Disabled"})
                            self.remaining(100 * GIB)
                        run = self.run_guard(cfg)
                        self.assertEqual(run.rc, 0, run)
                        self.assertEqual(set(self.statuses.values()), {"Enabled"}, run)
                        self.assertIsNone(self.lockdown())
        self.assertGreater(killed, 20)


if __name__ == "__main__":
    unittest.main()
