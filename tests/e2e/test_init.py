"""--init end to end, as on a fresh server: inside a private network namespace whose one
interface carries the instance's inner address, the stand-in build asks the simulator's
regions which instance has it, is answered from a pseudo-terminal (the access key, the
secret without echo, which of two instances), writes the file, and that file then serves a
dry run. The simulator and its CONNECT proxy listen on 127.0.0.1 inside the namespace.

Environment: TG_STANDIN, TG_STANDIN_SHUTDOWN, TG_SOURCE_DIR (as for test_guard).
"""

import os
import pty
import select
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_guard import STANDIN, STANDIN_SHUTDOWN, harness, prove_standin  # noqa: E402

AK, SK = "LTAI-init-key", "init-Secret-5d2b"
GIB = 1 << 30
INNER = "172.17.0.5"


# The same private address in two regions, as two accounts' networks may have it: the person
# says which. A third instance has another address.
SCENARIO = {"secrets": {AK: SK}, "fleet": {"regions": {
    "cn-hongkong": {"instances": [{"id": "i-hk-same", "inner_ip": INNER, "public_ip": "203.0.113.7",
                                   "remaining": 700 * GIB, "total": 1024 * GIB}]},
    "cn-beijing": {"instances": [{"id": "i-bj-other", "inner_ip": "172.17.0.99", "remaining": 5 * GIB,
                                  "total": 1024 * GIB},
                                 {"id": "i-bj-this", "inner_ip": INNER, "public_ip": "",
                                  "remaining": 800 * GIB, "total": 1024 * GIB}]}}}}


def give_address(ns_prefix, address):
    """An interface in the namespace with the instance's address: a dummy one, else (the
    kernel without the dummy driver) one end of a veth pair whose both ends stay inside."""
    for make in (["ip", "link", "add", "tg0", "type", "dummy"],
                 ["ip", "link", "add", "tg0", "type", "veth", "peer", "name", "tg1"]):
        if subprocess.run([*ns_prefix, *make], capture_output=True).returncode == 0:
            break
    else:
        raise RuntimeError("no interface could be made in the namespace")
    for cmd in (["ip", "addr", "add", address + "/24", "dev", "tg0"], ["ip", "link", "set", "tg0", "up"]):
        subprocess.run([*ns_prefix, *cmd], check=True, capture_output=True)


class Terminal:
    """A program on a pseudo-terminal: what it shows, and answers typed when it asks."""

    def __init__(self, cmd, env):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     start_new_session=True)
        os.close(slave)
        self.shown = b""

    def read_until(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.shown:
            if time.monotonic() > deadline:
                raise AssertionError(f"never asked {text!r}; shown so far:\n{self.shown.decode(errors='replace')}")
            r, _, _ = select.select([self.master], [], [], 0.2)
            if r:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # the program ended and the terminal closed
                    chunk = b""
                if not chunk and self.proc.poll() is not None:
                    raise AssertionError(f"ended before asking {text!r}:\n{self.shown.decode(errors='replace')}")
                self.shown += chunk

    def type(self, line):
        os.write(self.master, line.encode() + b"\r")

    def finish(self, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            r, _, _ = select.select([self.master], [], [], 0.2)
            chunk = b""
            if r:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    chunk = b""
                self.shown += chunk
            if not chunk and self.proc.poll() is not None:
                break
            if time.monotonic() > deadline:
                self.proc.kill()
                raise AssertionError("did not end:\n" + self.shown.decode(errors="replace"))
        os.close(self.master)
        return self.proc.wait(), self.shown.decode(errors="replace").replace("\r\n", "\n")


class Init(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        prove_standin()
        cls.h = harness.Harness()
        try:
            cls.ns = cls.h.namespace()
            give_address(cls.ns.net_prefix, INNER)
            c = cls.h.certs
            cls.sim = harness.Simulator(cls.h, SCENARIO, c["fleet_cert"], c["fleet_key"], prefix=cls.ns.prefix)
            cls.proxy = harness.ConnectProxy(cls.h, cls.sim.port, prefix=cls.ns.prefix, hosts=harness.certs_mod.FLEET_HOSTS)
        except Exception:
            cls.h.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.h.close()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="init-", dir=self.h.dir)
        self.config = os.path.join(self.dir, "traffic-guard.toml")
        self.standin_log = os.path.join(self.dir, "standin.log")
        # No key anywhere the tool looks: HOME has no CLI profile, and no variable holds one.
        self.env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": self.dir, "TERM": "dumb",
                    "HTTPS_PROXY": self.proxy.url, "SSL_CERT_FILE": self.h.certs["ca"],
                    "STATE_DIRECTORY": os.path.join(self.dir, "state"), "TG_STANDIN_LOG": self.standin_log}

    def tool(self, *args):
        return [*self.ns.prefix, STANDIN, *args]

    def test_writes_a_working_file_from_terminal_answers(self):
        t = Terminal(self.tool("--init", "--config", self.config), self.env)
        t.read_until("AccessKey ID: ")
        t.type(AK)
        t.read_until("AccessKey secret (not shown): ")
        t.type(SK)
        t.read_until("Which one is this server? [1-2, Enter to stop] ")
        t.type("2")
        status, shown = t.finish()
        self.assertEqual(status, 0, shown)
        # The secret was never echoed nor shown; the id typed in the open was.
        self.assertNotIn(SK, shown)
        self.assertIn(AK, shown)
        self.assertRegex(shown, r"\[1/2\] cn-hongkong \(中国香港\): 1 instance, this server: i-hk-same\n")
        self.assertRegex(shown, r"\[2/2\] cn-beijing \(华北2（北京）\): 2 instances, this server: i-bj-this\n")
        self.assertIn("  2) i-bj-this  cn-beijing  inner 172.17.0.5\n", shown)
        self.assertIn("The package: 1 TiB, 224 GiB used, 800 GiB left;", shown)
        self.assertRegex(shown, r"(?m)^i-bj-this +cn-beijing +800 GiB +1 TiB +\S+ GiB +ok\r?$")
        self.assertIn("systemctl enable --now traffic-guard.timer", shown)

        self.assertEqual(os.stat(self.config).st_mode & 0o7777, 0o600)
        with open(self.config, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('region = "cn-beijing"\nid = "i-bj-this"\n', text)
        self.assertIn(f'access_key_secret = "{SK}"\n', text)
        # The file stands on its own: a dry run with no key around but the file's.
        run = subprocess.run(self.tool("--config", self.config, "--dry-run"), env=self.env,
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run)
        self.assertRegex(run.stdout, r"(?m)^i-bj-this +cn-beijing +800 GiB +1 TiB +\S+ GiB +ok$")
        self.assertFalse(os.path.exists(self.standin_log) and os.path.getsize(self.standin_log))
        actions = [r.get("action") for r in self.sim.requests() if r.get("action")]
        self.assertIn("ListRegions", actions)

    def test_without_a_terminal_it_says_how_to_name_the_instance(self):
        env = {**self.env, "ALIBABA_CLOUD_ACCESS_KEY_ID": AK, "ALIBABA_CLOUD_ACCESS_KEY_SECRET": SK}
        run = subprocess.run(self.tool("--init", "--config", self.config), env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 2, run)
        self.assertIn("  1) i-hk-same  cn-hongkong  inner 172.17.0.5  public 203.0.113.7\n", run.stderr)
        self.assertTrue(run.stderr.endswith("traffic-guard: several instances have one of this machine's "
                                            "addresses: pass --instance ID and --region REGION\n"), run.stderr)
        self.assertFalse(os.path.exists(self.config))
        # Named, it asks nothing, and an existing file is kept without --force.
        run = subprocess.run(self.tool("--init", "--config", self.config, "--region", "cn-hongkong",
                                       "--instance", "i-hk-same"), env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run)
        with open(self.config, encoding="utf-8") as f:
            self.assertIn('id = "i-hk-same"', f.read())
        again = subprocess.run(self.tool("--init", "--config", self.config), env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(again.returncode, 2, again)
        self.assertIn(" exists; traffic-guard --init --force --config ", again.stderr)


if __name__ == "__main__":
    unittest.main()
