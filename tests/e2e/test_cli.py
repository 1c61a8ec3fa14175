"""End-to-end runs of the stand-in build's options: --config FILE, --dry-run, --help and
--version, against the local service simulator through the CONNECT proxy of test_guard.

The simulator, the proxy and the stand-in proof are test_guard's; this module starts and
stops them the same way. No run can reach the real halt program: every run goes through
GuardCase.guard, which proves the stand-in first.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

import test_guard
from test_guard import AK, INSTANCE, REGION, SK, STAMP, GuardCase, traffic

TIB = 1099511627776  # the package total in test_guard's traffic bodies


def setUpModule():
    test_guard.setUpModule()


def tearDownModule():
    test_guard.tearDownModule()


class ConfigCase(GuardCase):
    def config(self, threshold, mode=0o600, extra=""):
        """A configuration file for test_guard's instance; the path."""
        path = os.path.join(test_guard.H.dir, f"tg-{self.id().rsplit('.', 1)[-1]}.toml")
        with open(path, "w") as f:
            f.write(f'access_key_id = "{AK}"\naccess_key_secret = "{SK}"\n{extra}\n'
                    f'[[instance]]\nregion = "{REGION}"\nid = "{INSTANCE}"\n'
                    f'threshold = {threshold}\naction = "halt"\n')
        os.chmod(path, mode)
        return path

    def run_config(self, path, *options):
        # "--config=FILE" as one argument: GuardCase treats the second argument as a secret.
        run = self.guard(*options, f"--config={path}")
        self.assertNotIn(SK, run.out + run.err, "the secret must never be shown")
        return run

    # A file's run logs one line per instance, with the reason for a halt; the five
    # arguments' result line and remainder line are theirs alone.
    def assertFileHalted(self, run):
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.out, "traffic-guard-standin-shutdown -h now\n", run)
        self.assertRegex(run.err, rf"^{STAMP}{INSTANCE} {REGION}: left .+, threshold .+: halt\n"
                                  rf"{STAMP}执行系统关机\.\.\.\n\Z", run)
        self.assertEqual(run.standin_calls, "-h now\n", run)

    def assertFileKept(self, run):
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.out, "", run)
        self.assertRegex(run.err, rf"^{STAMP}{INSTANCE} {REGION}: left .+, threshold .+: ok\n\Z", run)
        self.assertEqual(run.standin_calls, "", run)

    def assertSignedRequest(self):
        (seen,) = test_guard.SIM.requests()
        self.assertNotIn("rejected", seen)  # signed with the file's secret
        self.assertEqual(seen["target"], test_guard.URL.split(test_guard.HOST)[1])


class ConfigFile(ConfigCase):
    def test_strict_thresholds_decide_like_the_five_argument_form(self):
        cases = [  # (threshold as written in the file, remainder sent, halts)
            ('"1 KiB"', "1024", True),
            ('"1KiB"', "1025", False),
            ("1048576", "1048576", True),
            ('"10%"', str(TIB // 10), True),   # 10% of the package total, rounded down
            ('"10%"', str(TIB // 10 + 1), False),
            ('"1.5 GiB"', str(3 << 29), True),
        ]
        for threshold, remaining, halts in cases:
            with self.subTest(threshold=threshold, remaining=remaining):
                self.serve({"body": traffic(remaining, used=TIB - int(remaining))})
                run = self.run_config(self.config(threshold))
                if halts:
                    self.assertFileHalted(run)
                else:
                    self.assertFileKept(run)
                self.assertSignedRequest()

    def test_percent_without_a_total_fails_and_never_halts(self):
        body = ('{"RequestId":"R","InstanceTrafficPackageUsages":[{"InstanceId":"i-e2e0001",'
                '"TrafficPackageRemaining":5}]}')
        self.serve({"body": body})
        run = self.run_config(self.config('"50%"'))
        self.assertFailed(run, rf'^{STAMP}{INSTANCE} {REGION}: error \(threshold 50% needs '
                               r'"TrafficPackageTotal" as a whole number above 0\)$')

    def test_refused_files_send_nothing(self):
        cases = [  # (name, path maker, first stderr line)
            ("mode 644", lambda: self.config('"1 KiB"', mode=0o644),
             r"^traffic-guard: (?P<p>\S+): permissions 0644 let other users read or change it, "
             r"and it holds the access key secret: run chmod 600 (?P=p)$"),
            ("unit typo", lambda: self.config('"10 gb"'),
             r'^traffic-guard: \S+:7: instance.threshold: "10 gb": unknown unit "gb" '),
            ("directory", lambda: test_guard.H.dir,
             r"^traffic-guard: \S+: not a regular file$"),
        ]
        for name, make, first_line in cases:
            with self.subTest(name):
                self.serve({"body": traffic("1")})
                run = self.run_config(make())
                self.assertFailed(run, first_line)
                self.assertEqual(test_guard.SIM.requests(), [])


class DryRun(ConfigCase):
    def assertWould(self, run, remainder, line):
        """The five arguments' dry run: their lines as they always were."""
        self.assertEqual(run.rc, 0, run)
        self.assertRegex(run.err, rf"^{STAMP}剩余流量： {remainder}\n\Z", run)
        result, would, end = run.out.split("\n")
        self.assertRegex(result, r"^map\[body:map\[.*statusCode:200\]$", run)
        self.assertEqual((would, end), (line, ""), run)
        self.assertEqual(run.standin_calls, "", run)

    def test_never_halts(self):
        # A file's dry run says where the key came from, then shows the fleet's table; a
        # remainder below the threshold would halt: the stand-in's log stays empty.
        for remaining, decision in ((5 << 30, "would halt"), (872307857818, "ok")):
            self.serve({"body": traffic(str(remaining), used=TIB - remaining)})
            run = self.run_config(self.config('"10 GiB"'), "--dry-run")
            self.assertEqual(run.rc, 0, run)
            self.assertRegex(run.err, rf"^{STAMP}credentials: keys written in \S+\.toml\n\Z", run)
            self.assertRegex(run.out, rf"\A.*DECISION\n{INSTANCE} +{REGION} .* {decision}\n\Z", run)
            self.assertEqual(run.standin_calls, "", run)

    def test_five_argument_form_shows_the_lenient_reading(self):
        self.serve({"body": traffic("-5")})
        # After the option the arguments are literal: "-5" is the threshold.
        run = self.guard("--dry-run", AK, SK, REGION, INSTANCE, "-5")
        self.assertWould(run, -5, "would halt: -5 B left of 1 TiB (0%), threshold -5 "
                                  "(read as -5 bytes)")
        self.assertNotIn(SK, run.out + run.err)
        self.serve({"body": traffic("1000")})
        self.assertWould(self.guard("--dry-run", AK, SK, REGION, INSTANCE, "10GB"), 1000,
                         "would not halt: 1000 B left of 1 TiB (0%), threshold 10GB "
                         "(read as 0 bytes)")


class Options(GuardCase):
    def test_help_and_version(self):
        run = self.guard("--help")
        self.assertEqual((run.rc, run.err), (0, ""), run)
        self.assertIn("--config FILE", run.out)
        self.assertIn("Exit status:", run.out)
        run = self.guard("--version")
        self.assertEqual((run.rc, run.err), (0, ""), run)
        # The stand-in build says what it is, and where its halt goes.
        standin = os.environ["TG_STANDIN_SHUTDOWN"]
        self.assertRegex(run.out, r"^traffic-guard \d+\.\d+\.\d+\n"
                                  r"test build: it never halts this machine; its halt program is the "
                                  r"stand-in " + re.escape(standin) + r"\n"
                                  r"License: Apache-2\.0\nlibcurl \S+ \(OpenSSL/\S+\)\n"
                                  r"OpenSSL \d[^\n]*\nzlib \S+\n(c-ares \S+\n)?expat \S+\n"
                                  r"libcurl protocols: [^\n]*\nlibcurl features: [^\n]*\n"
                                  r"(libcurl source: [^\n]+\nlibcurl configured with: [^\n]+\n"
                                  r"build: portable/static|build: dynamic)\n\Z")

    @unittest.skipUnless(os.geteuid() == 0, "becoming another user needs root")
    def test_a_user_denied_the_file_or_the_state_is_told_to_run_as_root(self):
        # Beside the harness's own directory, which only root may enter.
        d = tempfile.mkdtemp(prefix="tg-nonroot-")
        self.addCleanup(shutil.rmtree, d)
        os.chmod(d, 0o755)
        state = os.path.join(d, "state")
        os.mkdir(state, 0o700)
        text = f'access_key_id = "{AK}"\naccess_key_secret = "{SK}"\n[[instance]]\nregion = "{REGION}"\n' \
               f'id = "{INSTANCE}"\nthreshold = "1 GiB"\naction = "halt"\n'
        paths = {}
        for owner in ("root", "nobody"):
            paths[owner] = os.path.join(d, owner + ".toml")
            with open(os.open(paths[owner], os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(text)
        os.chown(paths["nobody"], 65534, 65534)
        for args, said in (
                ([paths["root"], "--dry-run"], f"{paths['root']}: Permission denied; run traffic-guard as root (sudo)"),
                ([paths["nobody"], "--status"], f"open {state}: permission denied; run traffic-guard as root (sudo)")):
            run = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  test_guard.STANDIN, "--config", *args],
                                 env={"PATH": "/usr/bin:/bin", "STATE_DIRECTORY": state},
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual((run.returncode, run.stderr), (2, f"traffic-guard: {said}\n"), run)

    def test_unknown_option_sends_nothing(self):
        self.serve({"body": traffic("1")})
        run = self.guard("--dryrun", AK, SK, REGION, INSTANCE, "5")
        self.assertFailed(run, r"^traffic-guard: unknown option --dryrun$")
        self.assertIn("usage: traffic-guard", run.err)
        self.assertEqual(test_guard.SIM.requests(), [])

    def test_secret_is_blanked_in_the_visible_command_line(self):
        """After --dry-run the secret stands third, and is blanked in /proc like the plain
        form's second argument."""
        # A proxy that accepts and never answers holds the tool inside its call.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            env = {"PATH": "/usr/bin:/bin",
                   "HTTPS_PROXY": f"http://127.0.0.1:{listener.getsockname()[1]}"}
            test_guard.prove_standin()
            proc = subprocess.Popen([test_guard.STANDIN, "--dry-run", AK, SK, REGION, INSTANCE, "0"],
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                listener.settimeout(20)
                conn, _ = listener.accept()
                with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
                conn.close()
            finally:
                proc.kill()
                proc.wait(timeout=30)
        self.assertEqual(args[2:4], [AK.encode(), b"x" * len(SK)], args)


if __name__ == "__main__":
    unittest.main()
