"""Lines for the journal: when standard error is the stream systemd names in JOURNAL_STREAM,
a configuration file's lines carry a syslog priority and no time of their own; the five
arguments' lines never change. The test sets JOURNAL_STREAM to its own stderr file, as
systemd does for its socket.

Environment: TG_STANDIN, TG_STANDIN_SHUTDOWN, TG_SOURCE_DIR (as for test_guard).
"""

import os
import re
import subprocess
import tempfile
import unittest

import test_fleet as tf
from test_guard import STAMP, prove_standin

GIB = tf.GIB


def setUpModule():
    tf.setUpModule()


def tearDownModule():
    tf.tearDownModule()


class Journal(tf.FleetCase):
    def run_with_stderr_file(self, args, journal_stream):
        """The stand-in with stderr in a file; journal_stream(stat of that file) gives the
        JOURNAL_STREAM value, or None to leave it unset."""
        prove_standin()
        err_path = os.path.join(self.dir, "stderr")
        with open(err_path, "wb") as err:
            st = os.fstat(err.fileno())
            env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "UTC", "HTTPS_PROXY": tf.PROXY.url,
                   "SSL_CERT_FILE": tf.H.certs["ca"], "STATE_DIRECTORY": self.state_dir,
                   "TG_STANDIN_LOG": os.path.join(self.dir, "standin.log")}
            value = journal_stream(st)
            if value is not None:
                env["JOURNAL_STREAM"] = value
            proc = subprocess.run([tf.STANDIN, *args], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=err, timeout=60)
        with open(err_path, encoding="utf-8") as f:
            return proc.returncode, f.read()

    def fleet_config(self):
        path = os.path.join(self.dir, "fleet.toml")
        with open(path, "w") as f:
            f.write(tf.config_text(regions=[
                {"name": r, "instances": "all", "threshold": "10 GiB", "action": "stop"}
                for r in ("cn-beijing", "us-west-1")]))
        os.chmod(path, 0o600)
        return path

    def test_a_file_gets_priorities_only_when_stderr_is_the_journal(self):
        broken = {"status": 403, "json": {"Code": "Forbidden.Region", "Message": "no", "RequestId": "R"}}
        cases = [
            ("stderr is the journal", lambda st: f"{st.st_dev}:{st.st_ino}", True),
            ("a stream systemd gave, redirected since", lambda st: f"{st.st_dev}:{st.st_ino + 1}", False),
            ("no journal", lambda st: None, False),
        ]
        # The simulator remembers what was stopped: each case has instances of its own.
        for n, (name, stream, journal) in enumerate(cases):
            ok, low = f"{n}1", f"{n}2"
            with self.subTest(name):
                for entry in os.listdir(self.state_dir):
                    os.unlink(os.path.join(self.state_dir, entry))
                self.serve({"cn-beijing": {"instances": [tf.inst(ok, 50 * GIB), tf.inst(low, 5 * GIB)]},
                            "us-west-1": {"fault": broken, "instances": [tf.inst(3, 1)]}})
                rc, err = self.run_with_stderr_file(["--config", self.fleet_config()], stream)
                self.assertEqual(rc, 3, err)  # a region failed beside one decided
                lines = err.splitlines()
                if not journal:
                    for line in lines:
                        self.assertRegex(line, "^" + STAMP, err)
                    lines = [re.sub("^" + STAMP, "", line) for line in lines]
                priority = (lambda p: p) if journal else (lambda p: "")
                self.assertEqual(sorted(lines), sorted([
                    priority("<6>") + f"i-{ok} cn-beijing: left 50 GiB of 100 GiB, threshold 10 GiB: ok",
                    priority("<4>") + f"i-{low} cn-beijing: left 5 GiB of 100 GiB, threshold 10 GiB: stop",
                    priority("<3>") + "region us-west-1: Forbidden.Region: no [request id R]",
                ]), err)

    def test_the_five_arguments_keep_their_lines(self):
        self.serve({"cn-hongkong": {"instances": [tf.inst(7, 1)]}})
        rc, err = self.run_with_stderr_file([tf.AK, tf.SK, "cn-hongkong", "i-7", "1000"],
                                            lambda st: f"{st.st_dev}:{st.st_ino}")
        self.assertEqual(rc, 0, err)
        self.assertRegex(err, rf"^{STAMP}执行系统关机\.\.\.\n\Z")


if __name__ == "__main__":
    unittest.main()
