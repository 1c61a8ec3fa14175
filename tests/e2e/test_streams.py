"""A broken or closed output stream must never stop the halt.

Each run answers with a remainder below the threshold, so the stand-in halt program must run
exactly once and the tool must exit 0, whatever happened to standard output or error: a log
pipe whose reader is gone, a closed descriptor, a full disk, a reader that takes one byte.
"""

import os
import subprocess
import tempfile
import unittest

import test_guard as tg
from test_guard import AK, SK, REGION, INSTANCE


def setUpModule():
    tg.setUpModule()


def tearDownModule():
    tg.tearDownModule()


def dead_pipe():
    """The write end of a pipe whose reader has already gone."""
    r, w = os.pipe()
    os.close(r)
    return w


class BrokenStreams(tg.GuardCase):
    def plumbed(self, stdout, stderr, env=None, close_stdout=False):
        tg.prove_standin()
        d = tempfile.mkdtemp(dir=tg.H.dir)
        standin_log = os.path.join(d, "standin.log")
        open(standin_log, "w").close()
        e = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "UTC",
             "TG_STANDIN_LOG": standin_log, "HTTPS_PROXY": tg.PROXY.url,
             "SSL_CERT_FILE": tg.H.certs["ca"], **(env or {})}
        args = [tg.STANDIN, AK, SK, REGION, INSTANCE, "1000"]
        preexec = (lambda: os.close(1)) if close_stdout else None
        proc = subprocess.Popen(args, env=e, stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=stderr, preexec_fn=preexec)
        rc = proc.wait(timeout=30)
        with open(standin_log) as f:
            return rc, f.read()

    def test_halt_runs_once_whatever_the_streams(self):
        def one_byte_reader():
            reader = subprocess.Popen(["head", "-c1"], stdin=subprocess.PIPE,
                                      stdout=subprocess.DEVNULL)
            return reader, reader.stdin
        cases = [
            # (name, stdout, stderr, extra environment, close stdout)
            ("stdout into a closed pipe", dead_pipe, lambda: subprocess.DEVNULL, None, False),
            ("stderr into a closed pipe", lambda: subprocess.DEVNULL, dead_pipe, None, False),
            ("stdout closed", lambda: subprocess.DEVNULL, lambda: subprocess.DEVNULL, None, True),
            ("stdout on a full device", lambda: open("/dev/full", "wb"),
             lambda: subprocess.DEVNULL, None, False),
            ("trace into a one-byte reader", "reader", lambda: subprocess.DEVNULL,
             {"DEBUG": "acs"}, False),
        ]
        for name, out, err, env, close_stdout in cases:
            with self.subTest(name):
                self.serve({"body": tg.traffic("10")})
                reader = None
                if out == "reader":
                    reader, out_stream = one_byte_reader()
                else:
                    out_stream = out()
                err_stream = err()
                try:
                    rc, calls = self.plumbed(out_stream, err_stream, env, close_stdout)
                finally:
                    for s in (out_stream, err_stream):
                        if isinstance(s, int) and s > 2:
                            os.close(s)
                        elif hasattr(s, "close"):
                            s.close()
                    if reader:
                        reader.wait(timeout=10)
                self.assertEqual(rc, 0, name)
                self.assertEqual(calls, "-h now\n", name)
                self.assertEqual(len(tg.SIM.requests()), 1, name)


if __name__ == "__main__":
    unittest.main()
