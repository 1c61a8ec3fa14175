#!/usr/bin/python3
"""What one run of traffic-guard costs next to curl doing the same exchange.

    bench/run_cost.py [--tool build/release/traffic-guard] [--runs 25] [--cases ca,system]
    bench/run_cost.py --portable        # build/portable/traffic-guard, system case, targets

Both programs send the same signed POST (same headers, same empty body) to the local
simulator through the same local CONNECT proxy, and read the same answer. Two cases:

    ca       SSL_CERT_FILE names the test CA alone
    system   no SSL_CERT_FILE: both use the system's roots, among which the test CA is put (in
             the bundle and in the hashed directory) by a bind mount over /etc/ssl/certs that
             only this script's private mount namespace sees

--portable pairs the static build of scripts/build-portable.sh with curl on the system's
trust store and says whether it meets the portable build's targets: CPU at most 0.5x curl's
and peak RSS at most 0.6x curl's (per-pair medians).

Runs alternate (tool, curl, curl, tool, ...) so that load from other work on the machine
falls on both alike; the figures are medians over the runs and medians of the per-pair
ratios. CPU is user + system time, peak RSS is the kernel's high-water mark of the process.

Nothing here can halt the machine: the answer always leaves 10 TiB of traffic and the
threshold is 0, which is checked from the simulator's scenario file before every run of the
tool; inside the namespace the halt program is also covered by one that only fails.
Everything listens on and talks to 127.0.0.1 only.
"""

import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import uuid

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH_DIR)
sys.path.insert(0, os.path.join(REPO, "sim"))
import acs3  # noqa: E402
import harness  # noqa: E402
import simulator  # noqa: E402

IN_NAMESPACE = "TG_RUN_COST_IN_NAMESPACE"
HALT_PROGRAM = "/sbin/shutdown"
SYSTEM_CERTS = "/etc/ssl/certs"
SYSTEM_BUNDLE = SYSTEM_CERTS + "/ca-certificates.crt"

ACCESS_KEY_ID, SECRET = "AK", "SK"
REGION, INSTANCE = "cn-hongkong", "i-1"
THRESHOLD = "0"
REMAINING = 10 * 1024 ** 4
QUERY = "InstanceIds=%5B%22i-1%22%5D&RegionId=cn-hongkong"
URL = f"https://{simulator.HOST}/?{QUERY}"


def scenario():
    return {"secrets": {ACCESS_KEY_ID: SECRET},
            "default": {"packages": [simulator.package(INSTANCE, REMAINING, total=REMAINING)]}}


def prove_no_halt(scenario_path):
    """Reads the answer the simulator will give (it reads this file for every request) and
    fails unless the tool's halt condition is false for it: remainder != 0 and
    threshold >= remainder, with threshold 0 and a remainder that must be positive."""
    with open(scenario_path, encoding="utf-8") as f:
        s = json.load(f)
    if set(s) != {"secrets", "default"}:
        raise SystemExit(f"refusing to run the tool: unexpected scenario keys {sorted(s)}")
    answer = s["default"]
    if set(answer) != {"packages"}:
        raise SystemExit(f"refusing to run the tool: unexpected answer keys {sorted(answer)}")
    remaining = answer["packages"][0]["TrafficPackageRemaining"]
    if not (type(remaining) is int and 0 < remaining < 2 ** 63):
        raise SystemExit(f"refusing to run the tool: remainder {remaining!r}")
    if int(THRESHOLD) != 0 or (remaining != 0 and int(THRESHOLD) >= remaining):
        raise SystemExit("refusing to run the tool: the answer could halt")
    return remaining


def cover_halt_program(work):
    target = os.path.realpath(HALT_PROGRAM)
    if not os.path.exists(target):
        return
    standin = os.path.join(work, "halt-blocked")
    with open(standin, "w") as f:
        f.write("#!/bin/sh\necho 'run_cost: halt program blocked' >&2\nexit 1\n")
    os.chmod(standin, 0o755)
    subprocess.run(["mount", "--bind", standin, target], check=True)


def system_store_with(ca_path, work):
    """Trusts the test CA the way update-ca-certificates would: appended to the bundle and
    linked under its hash in the directory, so a client reading either finds it."""
    certs = os.path.join(work, "certs")
    shutil.copytree(SYSTEM_CERTS, certs, symlinks=True)
    with open(os.path.join(certs, os.path.basename(SYSTEM_BUNDLE)), "ab") as out, open(ca_path, "rb") as ca:
        out.write(ca.read())
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca_path], check=True,
                                  stdout=subprocess.PIPE, text=True).stdout.strip()
    shutil.copy(ca_path, os.path.join(certs, "traffic-guard-test-ca.pem"))
    os.symlink("traffic-guard-test-ca.pem", os.path.join(certs, f"{subject_hash}.0"))
    subprocess.run(["mount", "--bind", certs, os.path.realpath(SYSTEM_CERTS)], check=True)


def build_launcher(work):
    exe = os.path.join(work, "cost_launcher")
    subprocess.run(["cc", "-O2", "-o", exe, os.path.join(BENCH_DIR, "cost_launcher.c")], check=True)
    return exe


class Runner:
    def __init__(self, launcher, work, sim, tool, curl):
        self.launcher, self.work, self.sim, self.tool, self.curl = launcher, work, sim, tool, curl
        self.user_agent = None

    def measure(self, argv, env):
        out, err = os.path.join(self.work, "out"), os.path.join(self.work, "err")
        res = subprocess.run([self.launcher, out, err, *argv], env=env, check=True,
                             stdout=subprocess.PIPE, text=True)
        wall_ns, user_us, sys_us, rss_kib, code = map(int, res.stdout.split())
        with open(out, "rb") as f:
            stdout = f.read()
        with open(err, "rb") as f:
            stderr = f.read()
        return {"cpu": (user_us + sys_us) / 1e6, "wall": wall_ns / 1e9, "rss": rss_kib / 1024,
                "code": code, "stdout": stdout, "stderr": stderr}

    def run_tool(self, env):
        remaining = prove_no_halt(self.sim.scenario_path)
        r = self.measure([self.tool, ACCESS_KEY_ID, SECRET, REGION, INSTANCE, THRESHOLD], env)
        expected = f"剩余流量： {remaining}\n".encode()
        if r["code"] != 0 or not r["stderr"].endswith(expected):
            raise SystemExit(f"tool run failed: exit {r['code']}, {r['stderr'].decode(errors='replace')}")
        if self.user_agent is None:
            self.user_agent = dict((n.lower(), v) for n, v in self.sim.requests()[-1]["headers"])["user-agent"]
        return r

    def curl_argv(self):
        # The tool's own header set, signed afresh: the simulator refuses a nonce it has seen.
        date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        signed = [("host", simulator.HOST), ("x-acs-action", simulator.ACTION),
                  ("x-acs-content-sha256", acs3.EMPTY_SHA256), ("x-acs-date", date),
                  ("x-acs-signature-nonce", uuid.uuid4().hex), ("x-acs-version", simulator.VERSION)]
        names = [n for n, _ in signed]
        creq = acs3.canonical_request("POST", "/", acs3.parse_query(QUERY), signed, names,
                                      acs3.EMPTY_SHA256)
        sts = acs3.ALGORITHM + "\n" + acs3.hashlib.sha256(creq.encode()).hexdigest()
        auth = (f"{acs3.ALGORITHM} Credential={ACCESS_KEY_ID},SignedHeaders={';'.join(names)},"
                f"Signature={acs3.sign(SECRET, sts)}")
        headers = [f"User-Agent: {self.user_agent}", f"Authorization: {auth}",
                   "accept: application/json", *[f"{n}: {v}" for n, v in signed[1:]],
                   "Accept-Encoding: gzip", "Content-Type:"]
        argv = [self.curl, "-q", "-sS", "--http1.1", "--no-alpn", "--data-binary", ""]
        for h in headers:
            argv += ["-H", h]
        # As the tool does: no User-Agent or Proxy-Connection line in the CONNECT request.
        argv += ["--proxy-header", "User-Agent:", "--proxy-header", "Proxy-Connection:", URL]
        return argv

    def run_curl(self, env):
        r = self.measure(self.curl_argv(), env)
        if r["code"] != 0:
            raise SystemExit(f"curl failed: exit {r['code']}, {r['stderr'].decode(errors='replace')}")
        body = json.loads(r["stdout"])
        if body["InstanceTrafficPackageUsages"][0]["TrafficPackageRemaining"] != REMAINING:
            raise SystemExit(f"curl got an unexpected answer: {r['stdout']!r}")
        return r


# The static binary does no dynamic loading and carries no unused part of libcurl; the
# per-pair median ratio to curl it must stay within.
PORTABLE_TARGETS = {"cpu": 0.5, "rss": 0.6}


def summarize(name, pairs, targets=None):
    print(f"\n{name}: {len(pairs)} pairs")
    print(f"  {'':10}{'tool':>10}{'curl':>10}{'ratio of medians':>18}{'median ratio':>14}")
    for key, unit, scale in (("cpu", "ms", 1e3), ("wall", "ms", 1e3), ("rss", "MiB", 1)):
        tool = statistics.median(t[key] for t, _ in pairs)
        curl = statistics.median(c[key] for _, c in pairs)
        ratio = statistics.median(t[key] / c[key] for t, c in pairs if c[key] > 0)
        label = {"cpu": "CPU", "wall": "wall", "rss": "peak RSS"}[key]
        verdict = ""
        if targets and key in targets:
            verdict = f"  target <= {targets[key]}x: {'met' if ratio <= targets[key] else 'NOT MET'}"
        print(f"  {label + ' (' + unit + ')':10}{tool * scale:10.2f}{curl * scale:10.2f}"
              f"{tool / curl:17.3f}x{ratio:13.3f}x{verdict}")


def wire_form(request):
    headers = sorted((n.lower(), len(v)) for n, v in request["headers"])
    return headers, len(request["body"])


def run_case(runner, name, env, runs, warmup, targets=None):
    for _ in range(warmup):
        runner.run_tool(env)
        runner.run_curl(env)
    # A cheaper request for curl would flatter it: the same header names with values of the
    # same lengths, and the same body, or no figures at all.
    tool_request, curl_request = runner.sim.requests()[-2:]
    if wire_form(tool_request) != wire_form(curl_request):
        raise SystemExit(f"the requests differ:\n{tool_request}\n{curl_request}")
    pairs = []
    for i in range(runs):
        if i % 2 == 0:
            t = runner.run_tool(env)
            c = runner.run_curl(env)
        else:
            c = runner.run_curl(env)
            t = runner.run_tool(env)
        pairs.append((t, c))
    summarize(name, pairs, targets)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", default=None, help="default: build/release/traffic-guard "
                    "(build/portable/traffic-guard with --portable)")
    ap.add_argument("--curl", default="/usr/bin/curl")
    ap.add_argument("--runs", type=int, default=25, help="pairs per case (at least 20)")
    ap.add_argument("--warmup", type=int, default=3, help="unmeasured pairs first (at least 1)")
    ap.add_argument("--cases", default=None, help="ca and/or system (default: both)")
    ap.add_argument("--portable", action="store_true",
                    help="the portable build on the system trust store, against its targets")
    args = ap.parse_args()
    if args.portable:
        if args.tool is None:
            args.tool = os.path.join(REPO, "build", "portable", "traffic-guard")
        if args.cases is None:
            args.cases = "system"
    args.tool = args.tool or os.path.join(REPO, "build", "release", "traffic-guard")
    args.cases = args.cases or "ca,system"
    if args.runs < 20:
        ap.error("--runs must be at least 20")
    if args.warmup < 1:
        ap.error("--warmup must be at least 1")
    cases = args.cases.split(",")
    if not set(cases) <= {"ca", "system"}:
        ap.error("--cases takes ca and/or system")
    args.tool = os.path.abspath(args.tool)

    if os.environ.get(IN_NAMESPACE) != "1":
        # Bind mounts below must never be seen outside: re-run in a private mount namespace.
        rootless = ["-r"] if os.geteuid() != 0 else []
        env = dict(os.environ, **{IN_NAMESPACE: "1"})
        os.execvpe("unshare", ["unshare", *rootless, "-m", "--propagation", "private", "--",
                               sys.executable, os.path.abspath(__file__), *sys.argv[1:]], env)

    with harness.Harness() as h:
        work = tempfile.mkdtemp(prefix="run-cost-", dir=h.dir)
        cover_halt_program(work)
        launcher = build_launcher(work)
        sim = h.simulator(scenario())
        proxy = h.connect_proxy(sim.port)
        runner = Runner(launcher, work, sim, args.tool, args.curl)
        base = {"PATH": "/usr/bin:/bin", "HTTPS_PROXY": proxy.url}
        print(f"tool: {args.tool}\ncurl: {args.curl}")
        if "ca" in cases:
            run_case(runner, "test CA (SSL_CERT_FILE)", dict(base, SSL_CERT_FILE=h.certs["ca"]),
                     args.runs, args.warmup)
        if "system" in cases:
            system_store_with(h.certs["ca"], work)
            run_case(runner, "system trust store", base, args.runs, args.warmup,
                     PORTABLE_TARGETS if args.portable else None)


if __name__ == "__main__":
    main()
