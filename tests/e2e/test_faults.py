"""Fault matrix: the stand-in build under valgrind memcheck against broken networks, peers,
proxies and answers.

Every row must end the same way: exit status 2, the halt program never started, no secret
in standard output or error, and valgrind reporting no error and nothing definitely lost.
Where a fault could be overlooked (a cut-off body, a bad checksum, a body over the size cap),
the answer underneath is a valid traffic report whose remainder is below the threshold, so a
tool that let the fault through would run the halt program and fail the row.

Everything runs inside a private network namespace whose /etc/hosts points the service's name
at 127.0.0.1: the simulator, the proxies and the tool. Even a tool that ignored its proxy
settings could not reach another machine. The rows run a few at a time to keep the matrix
within a few minutes.

Environment: as test_guard, plus TG_SANITIZE=ON to skip the matrix in the sanitizer build,
where valgrind cannot run.
"""

import concurrent.futures
import gzip
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

import test_guard as g  # noqa: E402  (sets up the path to sim/)

harness = g.harness

AK, SK = g.AK, g.SK
PROXY_PASSWORD = "Pr0xy-Secret-9"
# A "/" in the user-info is where masking that cuts the host part early goes wrong.
ODD_PROXY_PASSWORD = "Pr0xyPw/d"
WORKERS = 3
THRESHOLD = "1000"
VALGRIND_ERROR_EXIT = 99

H = None
NS = None  # the namespace everything but the no-network rows runs in


def setUpModule():
    global H, NS
    if os.environ.get("TG_SANITIZE", "").upper() in ("ON", "1", "TRUE", "YES"):
        raise unittest.SkipTest("valgrind does not run sanitizer builds")
    g.prove_standin()
    if subprocess.run(["valgrind", "--version"], capture_output=True).returncode != 0:
        raise RuntimeError("valgrind is missing: scripts/setup.sh installs it")
    H = harness.Harness()
    try:
        NS = H.namespace()
    except Exception:
        H.close()
        raise


def tearDownModule():
    H.close()


def traffic():
    """A valid report whose remainder (1) is below the threshold: halting material."""
    return g.traffic("1")


def http_answer(head, body=b""):
    """Raw response bytes for the simulator's "raw" key (one character per byte)."""
    text = "\r\n".join(head) + "\r\n\r\n"
    return (text.encode("latin-1") + body).decode("latin-1")


def expired_cert(certs_dir):
    """A certificate for the service's name from the test CA, expired since yesterday."""
    d = tempfile.mkdtemp(prefix="expired-", dir=certs_dir)
    run = lambda *a: subprocess.run(["openssl", *a], cwd=d, check=True, capture_output=True)  # noqa: E731
    run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={g.HOST}")
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write(f"subjectAltName=DNS:{g.HOST}\nextendedKeyUsage=serverAuth\n")
    ca = H.certs["ca"]
    run("x509", "-req", "-in", "server.csr", "-CA", ca, "-CAkey", os.path.join(os.path.dirname(ca), "ca.key"),
        "-CAcreateserial", "-days", "-1", "-sha256", "-extfile", "server.ext", "-out", "server.pem")
    return os.path.join(d, "server.pem"), os.path.join(d, "server.key")


class Row:
    """One fault: what the service answers (for the row's own instance id), or which
    environment and network the tool runs in."""

    def __init__(self, name, response=None, env=None, prefix=None, proxy="sim", trust=True,
                 secrets=(), routes=None):
        self.name = name
        self.instance = "i-" + re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")
        self.response = response if response is not None else {"body": traffic()}
        self.env = env or {}
        self.prefix = prefix  # None: the module's namespace
        self.proxy = proxy  # "sim", None, or a URL
        self.trust = trust
        self.secrets = (SK, *secrets)
        self.routes = routes or {}


class Outcome:
    def __init__(self, row, rc, out, err, standin_calls, valgrind_log, seconds):
        self.row, self.rc, self.out, self.err = row, rc, out, err
        self.standin_calls, self.valgrind_log, self.seconds = standin_calls, valgrind_log, seconds

    def __repr__(self):
        return (f"[{self.row.name}] exit {self.rc} after {self.seconds:.1f}s\n--- stdout\n{self.out[:2000]}"
                f"--- stderr\n{self.err[:2000]}--- stand-in: {self.standin_calls!r}\n"
                f"--- valgrind (tail)\n{self.valgrind_log[-3000:]}")


def valgrind_command(log_path):
    return ["valgrind", "--tool=memcheck", f"--error-exitcode={VALGRIND_ERROR_EXIT}",
            "--leak-check=full", "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite",
            "--num-callers=30", "--vgdb=no", f"--log-file={log_path}"]


def run_row(row, sim_proxy_url):
    g.prove_standin()
    d = tempfile.mkdtemp(prefix="row-", dir=H.dir)
    standin_log = os.path.join(d, "standin.log")
    valgrind_log = os.path.join(d, "valgrind.log")
    open(standin_log, "w").close()
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "UTC", "TG_STANDIN_LOG": standin_log}
    if row.proxy == "sim":
        env["HTTPS_PROXY"] = sim_proxy_url
    elif row.proxy:
        env["HTTPS_PROXY"] = row.proxy
    if row.trust:
        env["SSL_CERT_FILE"] = H.certs["ca"]
    env.update(row.env)
    prefix = NS.prefix if row.prefix is None else row.prefix
    cmd = [*prefix, *valgrind_command(valgrind_log), g.STANDIN,
           AK, SK, g.REGION, row.instance, THRESHOLD]
    started = time.monotonic()
    proc = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
    seconds = time.monotonic() - started
    with open(standin_log) as f:
        calls = f.read()
    log = ""
    if os.path.exists(valgrind_log):
        with open(valgrind_log, errors="replace") as f:
            log = f.read()
    return Outcome(row, proc.returncode, proc.stdout.decode("utf-8", "replace"),
                   proc.stderr.decode("utf-8", "replace"), calls, log, seconds)


class FaultMatrix(unittest.TestCase):
    def rows(self):
        ns = NS.prefix
        sim_scenario = {"secrets": {AK: SK}}
        wrong_host = H.simulator(sim_scenario, wrong_host=True, prefix=ns)
        expired = harness.Simulator(H, sim_scenario, *expired_cert(H.dir), prefix=ns)
        wrong_host_proxy = H.connect_proxy(wrong_host.port, prefix=ns)
        expired_proxy = H.connect_proxy(expired.port, prefix=ns)
        auth_proxy = H.connect_proxy(self.sim.port, auth="puser:the-right-one", prefix=ns)
        refused_ns = H.namespace()  # the service's name points at 127.0.0.1, where nothing listens

        xml_error = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><RequestId>R-X</RequestId>'
                     "<Code>InternalError</Code><Message>failed</Message></Error>\n")
        html = "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>"
        body = traffic().encode()
        packed = gzip.compress(body, mtime=0)
        bad_crc = packed[:-8] + bytes(b ^ 0xFF for b in packed[-8:-4]) + packed[-4:]
        head = ["HTTP/1.1 200 OK", "Content-Type: application/json;charset=utf-8"]
        over_cap = " " * (9 << 20) + traffic()  # leading white space is valid JSON

        return [
            # Network and TLS.
            Row("DNS failure", proxy=None, prefix=harness.empty_netns_prefix()),
            Row("connection refused", proxy=None, prefix=refused_ns.prefix),
            Row("TLS unknown CA", trust=False),
            Row("TLS wrong host", proxy=wrong_host_proxy.url),
            Row("TLS expired certificate", proxy=expired_proxy.url),
            # Proxies.
            Row("proxy refused", proxy=f"http://127.0.0.1:{harness.free_port()}"),
            Row("proxy 407", proxy=f"http://puser:{PROXY_PASSWORD}@127.0.0.1:{auth_proxy.port}",
                secrets=[PROXY_PASSWORD]),
            Row("proxy malformed URL", proxy="http://127.0.0.1:bad-port"),
            Row("proxy malformed URL with password",
                proxy=f"http://puser:{ODD_PROXY_PASSWORD}@127.0.0.1:bad", secrets=[ODD_PROXY_PASSWORD]),
            # Error statuses with each kind of body.
            Row("403 JSON", {"status": 403, "body": '{"Code":"Forbidden","Message":"no","RequestId":"R"}'}),
            Row("404 XML", {"status": 404, "xml": xml_error}),
            Row("400 HTML", {"status": 400, "body": html, "content_type": "text/html"}),
            Row("500 JSON", {"status": 500, "body": '{"Code":"InternalError","Message":"x","RequestId":"R"}'}),
            Row("503 XML", {"status": 503, "xml": xml_error}),
            Row("502 HTML", {"status": 502, "body": html, "content_type": "text/html"}),
            # Bodies that do not make a report.
            Row("empty body", {"body": ""}),
            Row("truncated body", {"body": traffic()[:40]}),
            Row("non-JSON body", {"body": "Service Unavailable", "content_type": "text/plain"}),
            Row("wrong-shaped body: array", {"body": '[{"TrafficPackageRemaining":1}]'}),
            Row("wrong-shaped body: list is text",
                {"body": '{"RequestId":"R","InstanceTrafficPackageUsages":"1"}'}),
            Row("corrupt gzip", {"body": traffic(), "headers": [["Content-Encoding", "gzip"]]}),
            Row("gzip with a bad checksum", {"raw": http_answer(
                head + ["Content-Encoding: gzip", f"Content-Length: {len(bad_crc)}"], bad_crc)}),
            Row("redirect loop", {"status": 302, "headers": [["Location", "/loop-a"]]},
                routes={"/loop-a": {"status": 301, "headers": [["Location", "/loop-b"]]},
                        "/loop-b": {"status": 307, "headers": [["Location", "/loop-a"]]}}),
            # Connections that break.
            Row("dropped before the answer", {"close": True}),
            Row("dropped mid-headers", {"raw": "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Le"}),
            Row("dropped mid-body", {"raw": http_answer(head + [f"Content-Length: {len(body) + 100}"], body)}),
            Row("dropped mid-chunked-body", {"raw": http_answer(
                head + ["Transfer-Encoding: chunked"], b"%x\r\n" % len(body) + body + b"\r\n")}),
            Row("header flood", {"body": traffic(),
                                 "headers": [[f"X-Flood-{i}", "f" * 100] for i in range(20000)]}),
            Row("body over the cap", {"body": over_cap}),
            Row("gzip body over the cap", {"body": over_cap, "gzip": True}),
        ]

    @classmethod
    def setUpClass(cls):
        cls.sim = H.simulator({}, prefix=NS.prefix, port=443)
        cls.proxy = H.connect_proxy(443, prefix=NS.prefix)

    def test_every_fault_fails_cleanly(self):
        rows = self.rows()
        self.assertEqual(len({r.instance for r in rows}), len(rows))
        routes = {}
        for r in rows:
            routes.update(r.routes)
        self.sim.set_scenario({"secrets": {AK: SK}, "routes": routes,
                               "instances": {r.instance: r.response for r in rows}})
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            outcomes = list(pool.map(lambda r: run_row(r, self.proxy.url), rows))
        for o in sorted(outcomes, key=lambda o: -o.seconds):
            print(f"  {o.seconds:5.1f}s  {o.row.name}: {o.err.partition(chr(10))[0][:160]}", file=sys.stderr)
        for o in outcomes:
            with self.subTest(o.row.name):
                self.check(o)

    def check(self, o):
        self.assertNotEqual(o.rc, VALGRIND_ERROR_EXIT, f"valgrind found errors\n{o!r}")
        self.assertEqual(o.rc, 2, o)
        self.assertEqual(o.standin_calls, "", o)
        for secret in o.row.secrets:
            self.assertNotIn(secret, o.out + o.err, f"a secret is shown\n{o!r}")
        self.assertRegex(o.err, r"^\S", o)
        # Nothing but, for a report of the wrong shape, the result line.
        self.assertRegex(o.out, r"^(map\[body:.*statusCode:200\]\n)?\Z", o)
        self.assertRegex(o.valgrind_log, r"ERROR SUMMARY: 0 errors", o)
        lost = re.search(r"definitely lost: ([\d,]+) bytes", o.valgrind_log)
        if lost:
            self.assertEqual(lost.group(1), "0", o)


if __name__ == "__main__":
    unittest.main()
