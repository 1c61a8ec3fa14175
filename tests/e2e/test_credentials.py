"""End-to-end runs that take the access key from each place users keep one (the file, a CLI
profile the file names, systemd credentials, the environment, the CLI's own profile), with
temporary keys whose token the simulator checks, and a fleet of two accounts of which one is
refused. The stand-in build against the fleet simulator, through its CONNECT proxy.

Environment: TG_STANDIN, TG_STANDIN_SHUTDOWN, TG_SOURCE_DIR (as for test_guard).
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_guard import STAMP, STANDIN, Run, harness, prove_standin  # noqa: E402

GIB = 1 << 30
TOTAL = 100 * GIB
AK, SK = "LTAI-cred-key", "cred-Secret-41d0"
STS_ID, STS_SECRET = "STS.cred-temporary", "sts-Secret-77aa"
TOKEN, OLD_TOKEN = "sts-token-current-1", "sts-token-expired-0"
# Known to nobody: the service refuses it.
OTHER_ID, OTHER_SECRET = "LTAI-other-key", "other-Secret-5b2c"
SECRETS = (SK, STS_SECRET, TOKEN, OLD_TOKEN, OTHER_SECRET)

# The CLI's file: "main" is current; "sts" holds temporary keys; "other" a key the service
# refuses, so a run that took the wrong profile shows.
CLI = {"current": "main", "profiles": [
    {"name": "main", "mode": "AK", "access_key_id": AK, "access_key_secret": SK, "region_id": "cn-hongkong"},
    {"name": "sts", "mode": "StsToken", "access_key_id": STS_ID, "access_key_secret": STS_SECRET,
     "sts_token": TOKEN},
    {"name": "other", "mode": "AK", "access_key_id": OTHER_ID, "access_key_secret": OTHER_SECRET}]}
OTHER_ENV = {"ALIBABA_CLOUD_ACCESS_KEY_ID": OTHER_ID, "ALIBABA_CLOUD_ACCESS_KEY_SECRET": OTHER_SECRET}

H = None
SIM = None
PROXY = None


def setUpModule():
    global H, SIM, PROXY
    prove_standin()
    H = harness.Harness()
    try:
        SIM, PROXY = H.fleet_simulator({"fleet": {}})
    except Exception:
        H.close()
        raise


def tearDownModule():
    H.close()


def inst(name, remaining):
    return {"id": name, "remaining": remaining, "total": TOTAL}


def serve(regions):
    SIM.set_scenario({"secrets": {AK: SK, STS_ID: STS_SECRET},
                      "tokens": {STS_ID: {"accepted": TOKEN, "expired": OLD_TOKEN}},
                      "fleet": {"regions": regions}})


def toml(lines):
    return "".join(f"{line}\n" for line in lines)


def instance(region, ident, action="stop", account=None):
    lines = ["[[instance]]", f'region = "{region}"', f'id = "{ident}"', 'threshold = "10 GiB"',
             f'action = "{action}"']
    return lines + ([f'account = "{account}"'] if account else [])


class CredentialCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=H.dir)
        self.home = os.path.join(self.dir, "home")
        self.creds = os.path.join(self.dir, "credentials")
        self.state_dir = os.path.join(self.dir, "state")
        os.makedirs(os.path.join(self.home, ".aliyun"))
        os.mkdir(self.creds)
        os.mkdir(self.state_dir, 0o700)
        self.config = os.path.join(self.dir, "tg.toml")

    def write(self, path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600)

    def cli_profiles(self, profiles=CLI):
        self.write(os.path.join(self.home, ".aliyun", "config.json"), json.dumps(profiles))

    def systemd(self, **files):
        for name, value in files.items():
            self.write(os.path.join(self.creds, name), value + "\n")

    def guard(self, config, *options, env=None):
        prove_standin()
        self.write(self.config, config)
        standin_log = os.path.join(self.dir, "standin.log")
        open(standin_log, "w").close()
        SIM.clear()
        PROXY.clear()
        base = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "UTC", "TG_STANDIN_LOG": standin_log,
                "HTTPS_PROXY": PROXY.url, "SSL_CERT_FILE": H.certs["ca"], "STATE_DIRECTORY": self.state_dir,
                "HOME": self.home}
        proc = subprocess.run([STANDIN, "--config", self.config, *options], env={**base, **(env or {})},
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        with open(standin_log) as f:
            run = Run(proc, f.read())
        for secret in SECRETS:
            self.assertNotIn(secret, run.out + run.err, "a secret must never be shown")
        return run

    def api(self, action=None):
        return [r for r in SIM.requests() if action is None or r.get("action") == action]

    def state(self):
        with open(os.path.join(self.state_dir, "state.json")) as f:
            return json.load(f)


def token_of(request):
    return [v for n, v in request["headers"] if n.lower() == "x-acs-security-token"]


class Sources(CredentialCase):
    def test_each_source_in_its_place(self):
        serve({"cn-hongkong": {"instances": [inst("i-src", 50 * GIB)]}})
        guarded = instance("cn-hongkong", "i-src")
        cli = "{home}/.aliyun/config.json"
        # Each case puts a key where a source after it would find another, so taking the
        # wrong one shows.
        cases = [
            ("keys in the file", [f'access_key_id = "{AK}"', f'access_key_secret = "{SK}"'],
             {}, OTHER_ENV, AK, None, "keys written in {config}"),
            ("temporary keys in the file",
             [f'access_key_id = "{STS_ID}"', f'access_key_secret = "{STS_SECRET}"', f'security_token = "{TOKEN}"'],
             {}, OTHER_ENV, STS_ID, TOKEN, "keys written in {config} with a security token"),
            ("a profile the file names", ['profile = "sts"'], {"access_key_id": OTHER_ID},
             OTHER_ENV, STS_ID, TOKEN, f'CLI profile "sts" in {cli} with a security token'),
            ("systemd credentials", [], {"access_key_id": AK, "access_key_secret": SK},
             OTHER_ENV, AK, None, "systemd credentials access_key_* in {creds}"),
            ("the environment", [], {},
             {"ALIBABA_CLOUD_ACCESS_KEY_ID": STS_ID, "ALIBABA_CLOUD_ACCESS_KEY_SECRET": STS_SECRET,
              "ALIBABA_CLOUD_SECURITY_TOKEN": TOKEN, "ALIBABA_CLOUD_PROFILE": "other"},
             STS_ID, TOKEN, "environment variables ALIBABA_CLOUD_ACCESS_KEY_ID and "
                            "ALIBABA_CLOUD_ACCESS_KEY_SECRET with a security token"),
            ("the profile ALIBABA_CLOUD_PROFILE names", [], {}, {"ALIBABA_CLOUD_PROFILE": "sts"},
             STS_ID, TOKEN, f'CLI profile "sts" in {cli} with a security token'),
            ("the CLI's current profile", [], {}, {}, AK, None, f'CLI profile "main" in {cli}'),
        ]
        for name, top, files, env, key_id, token, source in cases:
            with self.subTest(name):
                for f in os.listdir(self.creds):
                    os.remove(os.path.join(self.creds, f))
                self.systemd(**files)
                self.cli_profiles()
                run = self.guard(toml(top + guarded), "--dry-run", env={"CREDENTIALS_DIRECTORY": self.creds, **env})
                self.assertEqual(run.rc, 0, run)
                shown = source.format(home=self.home, config=self.config, creds=self.creds)
                self.assertRegex(run.err, rf"^{STAMP}credentials: {re.escape(shown)}\n", run)
                calls = self.api()
                self.assertTrue(calls, run)
                for call in calls:
                    self.assertEqual(call["access_key_id"], key_id, run)
                    self.assertNotIn("rejected", call, run)
                    self.assertEqual(token_of(call), [token] if token else [], run)

    def test_a_partial_key_an_open_cli_file_or_one_key_twice_is_refused_before_any_call(self):
        guarded = instance("cn-hongkong", "i-src")
        self.cli_profiles()
        os.chmod(os.path.join(self.home, ".aliyun", "config.json"), 0o644)
        twice = []
        for name in ("a", "b"):
            twice += ["[[account]]", f'name = "{name}"', f'access_key_id = "{AK}"', f'access_key_secret = "{SK}"']
        cases = [
            ("an id without its secret", guarded, {"ALIBABA_CLOUD_ACCESS_KEY_ID": AK},
             "ALIBABA_CLOUD_ACCESS_KEY_ID is set but ALIBABA_CLOUD_ACCESS_KEY_SECRET is not: give "
             "both, or neither"),
            ("the CLI's file open to others", guarded, {},
             f"{self.home}/.aliyun/config.json: permissions 0644 let other users read or change it"),
            ("one key under two accounts", twice + instance("cn-hongkong", "i-src", account="b"), {},
             f"{self.config}: accounts a and b use the same access key id: list it once"),
        ]
        for name, lines, env, message in cases:
            with self.subTest(name):
                run = self.guard(toml(lines), env=env)
                self.assertEqual(run.rc, 2, run)
                self.assertTrue(run.err.startswith(f"traffic-guard: {message}"), run)
                self.assertEqual(self.api(), [])


class ExpiredToken(CredentialCase):
    def test_the_service_message_and_what_to_do(self):
        serve({"cn-hongkong": {"instances": [inst("i-sts", 5 * GIB)]}})
        keys = [f'access_key_id = "{STS_ID}"', f'access_key_secret = "{STS_SECRET}"',
                f'security_token = "{OLD_TOKEN}"']
        said = r"InvalidSecurityToken\.Expired: Specified SecurityToken is expired\. \[request id SIM-\d+\] \(refresh the token\)"
        # The file that halts its one instance says it as a fleet does: one line, with the fix.
        for action in ("halt", "stop"):
            run = self.guard(toml(keys + instance("cn-hongkong", "i-sts", action=action)))
            self.assertEqual(run.rc, 2, run)
            self.assertRegex(run.err, rf"^{STAMP}the account was refused: {said}; the run ends early", run)
            self.assertNotIn("panic:", run.err)
            self.assertEqual([r["rejected"] for r in self.api()], ["InvalidSecurityToken.Expired"])
            self.assertEqual(self.api("StopInstances"), [])
            self.assertEqual(run.standin_calls, "", run)


class TwoAccounts(CredentialCase):
    def test_a_refused_account_does_not_stop_the_other_and_nothing_is_forgotten(self):
        serve({"cn-shenzhen": {"instances": [inst("i-low", 5 * GIB), inst("i-plenty", 50 * GIB)]}})
        region = ["[[region]]", 'name = "cn-shenzhen"', 'instances = "all"', 'threshold = "10 GiB"',
                  'action = "stop"']
        # First as the one account of the top level: i-low is stopped.
        run = self.guard(toml([f'access_key_id = "{AK}"', f'access_key_secret = "{SK}"'] + region))
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(len(self.api("StopInstances")), 1, run)
        token = self.state()["instances"]["cn-shenzhen/i-low"]["stopToken"]

        # Then in [[account]] tables, beside an account whose key the service refuses, with an
        # instance in the same region: the first account remembers its stop and goes on.
        self.systemd(**{"lab.access_key_id": OTHER_ID, "lab.access_key_secret": OTHER_SECRET})
        accounts = ["[[account]]", 'name = "prod"', f'access_key_id = "{AK}"', f'access_key_secret = "{SK}"',
                    "[[account]]", 'name = "lab"']
        run = self.guard(toml(accounts + region + ['account = "prod"'] +
                              instance("cn-shenzhen", "i-lab", account="lab")),
                         env={"CREDENTIALS_DIRECTORY": self.creds})
        self.assertEqual(run.rc, 3, run)  # the other account decided; this one failed
        self.assertRegex(run.err, rf"{STAMP}account lab was refused: InvalidAccessKeyId\.NotFound: ", run)
        self.assertRegex(run.err, rf"{STAMP}i-low cn-shenzhen: .*stopped earlier by traffic-guard", run)
        self.assertRegex(run.err, rf"{STAMP}region cn-shenzhen \(account lab\): the account was refused", run)
        by_key = {}
        for r in self.api():
            by_key.setdefault(r["access_key_id"], []).append(r.get("action"))
        self.assertIn("ListInstancesTrafficPackages", by_key[AK], run)
        self.assertEqual(len(by_key[OTHER_ID]), 1, run)  # refused once, then no more calls
        self.assertEqual(self.api("StopInstances"), [], run)
        state = self.state()
        self.assertEqual(state["instances"]["cn-shenzhen/i-low"]["stopToken"], token)
        low = state["instances"]["cn-shenzhen/i-low"]
        # Seen Stopped this run, by its own account: the other's copy of it is not kept.
        self.assertTrue(low.get("stopped") and low.get("confirmed"), low)
        self.assertIn(AK, state["calls"])


if __name__ == "__main__":
    unittest.main()
