"""Starts and stops the local service simulator, proxies and network namespaces for tests.

    with Harness() as h:                      # temp dir, test CA, everything stopped on exit
        sim = h.simulator({"secrets": {"AK": "SK"}, "default": {...}})
        proxy = h.connect_proxy(sim.port)
        ...run the tool with HTTPS_PROXY=proxy.url, SSL_CERT_FILE=h.certs["ca"]...
        sim.requests()                        # what the service saw
        mail = h.smtp_receiver(user="u", password="p")   # mail.messages() once sent

Every server listens on 127.0.0.1 only. Processes are started in their own process group and
killed with it, one by one, when the harness closes.
"""

import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SIM_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, SIM_DIR)
import certs as certs_mod  # noqa: E402

PYTHON = "/usr/bin/python3"
HOST = certs_mod.HOST


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, timeout=10.0):
    """Waits until something accepts connections on 127.0.0.1:port."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode} before listening")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port} after {timeout}s")


def wait_for_line(proc, timeout=10.0):
    """The first line a server prints once it is ready."""
    deadline = time.monotonic() + timeout
    buf = b""
    while time.monotonic() < deadline:
        r, _, _ = select.select([proc.stdout], [], [], 0.1)
        if r:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            buf += chunk
            if b"\n" in buf:
                return buf.split(b"\n", 1)[0].decode()
    raise RuntimeError(f"{proc.args} gave no ready line: {buf!r}, exit {proc.poll()}")


def read_jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


class Simulator:
    def __init__(self, harness, scenario, cert, key, prefix=(), port=0):
        self.dir = tempfile.mkdtemp(prefix="sim-", dir=harness.dir)
        self.scenario_path = os.path.join(self.dir, "scenario.json")
        self.log_path = os.path.join(self.dir, "requests.jsonl")
        self.set_scenario(scenario)
        self.proc = harness.spawn([*prefix, PYTHON, os.path.join(SIM_DIR, "simulator.py"),
                                   "--cert", cert, "--key", key, "--scenario", self.scenario_path,
                                   "--log", self.log_path, "--port", str(port)],
                                  stdout=subprocess.PIPE)
        line = wait_for_line(self.proc)
        self.port = int(line.rsplit(":", 1)[1])

    def set_scenario(self, scenario):
        tmp = self.scenario_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(scenario, f, ensure_ascii=False)
        os.replace(tmp, self.scenario_path)

    def scenario(self):
        with open(self.scenario_path, encoding="utf-8") as f:
            return json.load(f)

    def person_changes_firewall(self, region, instance_id, change):
        """What someone does to the instance's firewall in the console meanwhile (a change as
        the simulator's docstring describes it, without its "id"): applied once, before the
        next call that reads the instance's rules."""
        scenario = self.scenario()
        inst = next(i for i in scenario["fleet"]["regions"][region]["instances"] if i["id"] == instance_id)
        changes = inst.setdefault("firewall_changes", [])
        changes.append({"id": f"person-{len(changes) + 1}", **change})
        self.set_scenario(scenario)

    def requests(self):
        return read_jsonl(self.log_path)

    def clear(self):
        open(self.log_path, "w").close()


class ConnectProxy:
    def __init__(self, harness, target_port, auth=None, prefix=(), hosts=()):
        self.log_path = os.path.join(tempfile.mkdtemp(prefix="proxy-", dir=harness.dir), "connects.jsonl")
        cmd = [*prefix, PYTHON, os.path.join(SIM_DIR, "connect_proxy.py"),
               "--target-port", str(target_port), "--log", self.log_path]
        if auth:
            cmd += ["--auth", auth]
        for host in hosts:
            cmd += ["--allow", host]
        self.proc = harness.spawn(cmd, stdout=subprocess.PIPE)
        self.port = int(wait_for_line(self.proc).split("127.0.0.1:")[1].split()[0])
        self.url = f"http://127.0.0.1:{self.port}"

    def connects(self):
        return read_jsonl(self.log_path)

    def clear(self):
        open(self.log_path, "w").close()


class SmtpReceiver:
    """sim/smtp_receiver.py: `smtp_port` offers STARTTLS (unless starttls=False),
    `smtps_port` speaks TLS from the start; both on 127.0.0.1."""

    def __init__(self, harness, cert, key, starttls=True, user=None, password=None):
        self.log_path = os.path.join(tempfile.mkdtemp(prefix="smtp-", dir=harness.dir), "mail.jsonl")
        cmd = [PYTHON, os.path.join(SIM_DIR, "smtp_receiver.py"), "--cert", cert, "--key", key,
               "--log", self.log_path]
        if not starttls:
            cmd.append("--no-starttls")
        if user is not None:
            cmd += ["--user", user, "--password", password]
        self.proc = harness.spawn(cmd, stdout=subprocess.PIPE)
        words = wait_for_line(self.proc).split()  # smtp 127.0.0.1:P smtps 127.0.0.1:Q
        self.smtp_port = int(words[1].rsplit(":", 1)[1])
        self.smtps_port = int(words[3].rsplit(":", 1)[1])

    def messages(self):
        return [e for e in read_jsonl(self.log_path) if e["kind"] == "message"]

    def sessions(self):
        return [e for e in read_jsonl(self.log_path) if e["kind"] == "session"]


class Namespace:
    """A private network namespace (only its own loopback) with its own /etc/hosts that maps
    the service's host name to 127.0.0.1. Nothing started inside can reach any other network;
    the host's /etc/hosts is untouched because the bind mount lives in a private mount
    namespace. Programs join it with `prefix`."""

    def __init__(self, harness, hosts_line=f"127.0.0.1 {HOST}\n"):
        hosts = os.path.join(harness.dir, "ns-hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n" + hosts_line)
        rootless = os.geteuid() != 0
        self.proc = harness.spawn(
            ["unshare", *(["-r"] if rootless else []), "-n", "-m", "--propagation", "private", "--",
             "sh", "-c", f"ip link set lo up && mount --bind {hosts} /etc/hosts && echo ready && exec sleep 3600"],
            stdout=subprocess.PIPE)
        if wait_for_line(self.proc) != "ready":
            raise RuntimeError("namespace set-up failed")
        self.net_prefix = ["nsenter", "-t", str(self.proc.pid), "-n",
                           *(["-U", "--preserve-credentials"] if rootless else [])]
        self.prefix = self.net_prefix + ["-m"]


def empty_netns_prefix():
    """Runs a program in a fresh network namespace with no usable interface at all."""
    return ["unshare", *(["-r"] if os.geteuid() != 0 else []), "-n", "--"]


class Harness:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tg-e2e-")
        self.procs = []
        self.certs = certs_mod.make(os.path.join(self.dir, "certs"))

    def spawn(self, cmd, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def simulator(self, scenario, wrong_host=False, prefix=(), port=0):
        c = self.certs
        return Simulator(self, scenario, c["wrong_cert"] if wrong_host else c["cert"],
                         c["wrong_key"] if wrong_host else c["key"], prefix, port)

    def connect_proxy(self, target_port, auth=None, prefix=(), hosts=()):
        return ConnectProxy(self, target_port, auth, prefix, hosts)

    def fleet_simulator(self, scenario):
        """The simulator with the certificate for every regional host and the webhook host,
        and a CONNECT proxy that brings all of those names to it."""
        c = self.certs
        sim = Simulator(self, scenario, c["fleet_cert"], c["fleet_key"])
        return sim, ConnectProxy(self, sim.port, hosts=certs_mod.FLEET_HOSTS)

    def smtp_receiver(self, starttls=True, user=None, password=None, wrong_host=False):
        """The SMTP receiver with a certificate for 127.0.0.1 from the test CA (or, with
        wrong_host, one for another name)."""
        c = self.certs
        return SmtpReceiver(self, c["wrong_cert"] if wrong_host else c["mail_cert"],
                            c["wrong_key"] if wrong_host else c["mail_key"], starttls, user, password)

    def tinyproxy(self, upstream_port, user, password):
        """Debian's tinyproxy with Basic authentication. It cannot resolve the service's
        host name here, so it hands every CONNECT to our CONNECT proxy as its upstream."""
        port = free_port()
        d = tempfile.mkdtemp(prefix="tinyproxy-", dir=self.dir)
        conf = os.path.join(d, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"Port {port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                    f'LogLevel Connect\nLogFile "{d}/tinyproxy.log"\nPidFile "{d}/tinyproxy.pid"\n'
                    f"Allow 127.0.0.1\nBasicAuth {user} {password}\nConnectPort 443\n"
                    f"Upstream http 127.0.0.1:{upstream_port}\n")
        proc = self.spawn(["tinyproxy", "-d", "-c", conf])
        wait_for_port(port, proc)
        return port

    def microsocks(self, user, password, prefix=(), bind_addr=None):
        port = free_port()
        proc = self.spawn([*prefix, "microsocks", "-i", "127.0.0.1", "-p", str(port),
                           "-u", user, "-P", password, *(["-b", bind_addr] if bind_addr else [])])
        if prefix:
            # The port lives in the namespace; ask from inside it.
            deadline = time.monotonic() + 10
            while subprocess.run([*prefix, PYTHON, "-c",
                                  f"import socket; socket.create_connection(('127.0.0.1', {port}), 1)"],
                                 stderr=subprocess.DEVNULL).returncode != 0:
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise RuntimeError("microsocks did not start")
                time.sleep(0.05)
        else:
            wait_for_port(port, proc)
        return port

    def namespace(self):
        return Namespace(self)

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            for stream in (proc.stdout, proc.stderr):
                if stream:
                    stream.close()
        self.procs.clear()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
