"""The portable build run in an empty root: a directory holding only the binary, /etc/hosts,
/etc/resolv.conf and, where the test wants one, a CA bundle at the RHEL path. What works
there needs no shared library, no NSS module and no Debian path.

The binary is the stand-in build (proved as test_guard proves it); its compiled-in halt
program lies outside the root, and no run here is one that would halt. The simulator and
the CONNECT proxy are test_guard's and listen on 127.0.0.1; inside the root the proxy is
reached by a name only the root's /etc/hosts knows, so c-ares is what resolves it.

Environment: as test_guard (TG_STANDIN naming the portable stand-in build).
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import test_guard
from test_guard import AK, INSTANCE, REGION, SK, STAMP, traffic

PROXY_NAME = "proxy.portable.test"
RHEL_BUNDLE = "/etc/pki/tls/certs/ca-bundle.crt"
BINARY = "/traffic-guard-standin"


def setUpModule():
    test_guard.setUpModule()


def tearDownModule():
    test_guard.tearDownModule()


class EmptyRoot(unittest.TestCase):
    def make_root(self, bundle=True):
        root = tempfile.mkdtemp(prefix="root-", dir=test_guard.H.dir)
        os.makedirs(os.path.join(root, "etc"))
        shutil.copy(test_guard.STANDIN, root + BINARY)
        with open(os.path.join(root, "etc/hosts"), "w") as f:
            f.write(f"127.0.0.1 localhost\n127.0.0.1 {PROXY_NAME}\n")
        with open(os.path.join(root, "etc/resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")
        if bundle:
            os.makedirs(os.path.dirname(root + RHEL_BUNDLE))
            shutil.copy(test_guard.H.certs["ca"], root + RHEL_BUNDLE)
        return root

    def run_in(self, root, *args, env=None):
        test_guard.prove_standin()
        e = {"LANG": "C.UTF-8", "TZ": "UTC",
             "HTTPS_PROXY": f"http://{PROXY_NAME}:{test_guard.PROXY.port}", **(env or {})}
        proc = subprocess.run(["/usr/sbin/chroot", root, BINARY, *args], env=e, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)
        return test_guard.Run(proc, "")

    def test_version_and_help(self):
        root = self.make_root()
        run = self.run_in(root, "--version")
        self.assertEqual((run.rc, run.err), (0, ""), run)
        lines = run.out.splitlines()
        self.assertRegex(lines[0], r"^traffic-guard \d+\.\d+\.\d+$")
        self.assertIn("build: portable/static", lines)
        self.assertRegex(run.out, r"\nc-ares \d+\.\d+\.\d+\n")
        self.assertRegex(run.out, r"\nlibcurl source: Debian curl \S+\n")
        self.assertIn("libcurl protocols: http https smtp smtps", lines)
        features = set(next(l for l in lines if l.startswith("libcurl features: ")).split()[2:])
        self.assertLessEqual({"AsynchDNS", "HTTPS-proxy", "IPv6", "SSL", "libz"}, features)
        self.assertFalse(features & {"HTTP2", "IDN", "PSL", "brotli", "zstd", "NTLM", "GSS-API"},
                         features)
        run = self.run_in(root, "--help")
        self.assertEqual((run.rc, run.err), (0, ""), run)
        self.assertIn("Exit status:", run.out)

    def test_dry_run_through_the_connect_proxy(self):
        root = self.make_root()
        test_guard.GuardCase.serve(self, {"body": traffic(str(5 << 30))})
        run = self.run_in(root, "--dry-run", AK, SK, REGION, INSTANCE, "1000")
        self.assertEqual(run.rc, 0, run)
        self.assertRegex(run.err, rf"^{STAMP}剩余流量： {5 << 30}\n\Z", run)
        self.assertRegex(run.out, r"^map\[body:map\[.*statusCode:200\]\nwould not halt: ", run)
        self.assertNotIn(SK, run.out + run.err)
        (seen,) = test_guard.SIM.requests()
        self.assertNotIn("rejected", seen)
        self.assertEqual([c.get("target") for c in test_guard.PROXY.connects()],
                         [f"{test_guard.HOST}:443"])

    def test_without_a_trust_store_nothing_is_sent(self):
        root = self.make_root(bundle=False)
        test_guard.GuardCase.serve(self, {"body": traffic("1")})
        run = self.run_in(root, "--dry-run", AK, SK, REGION, INSTANCE, "1000")
        self.assertEqual((run.rc, run.out), (2, ""), run)
        self.assertIn(RHEL_BUNDLE, run.err)
        self.assertRegex(run.err, r"no trusted root certificates found: .*set SSL_CERT_FILE")
        self.assertEqual((test_guard.SIM.requests(), test_guard.PROXY.connects()), ([], []))


if __name__ == "__main__":
    unittest.main()
