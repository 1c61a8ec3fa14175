#!/usr/bin/python3
"""One fleet run of the shipped binary against the local simulator: 1,000 instances in 10
regions, all above or all below their threshold. Not a test; it prints figures.

    bench/fleet_bench.py [BUILD_DIR] [--runs N]

BUILD_DIR holds the shipped `traffic-guard` (default build/release). The configuration uses
only "notify" and "stop" actions, never "halt", so the shipped binary cannot halt anything;
the script refuses a configuration that says otherwise. Everything runs on 127.0.0.1.

Figures per case (median of the runs): wall time of the run, the tool's own CPU time (user +
system, from wait4), its peak RSS, the traffic and discovery calls the simulator saw, and the
TLS connections per region (one CONNECT through the proxy each).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import certs  # noqa: E402
import harness  # noqa: E402
import shipped  # noqa: E402

AK, SK = "LTAI-bench-key", "bench-Secret-4d2a"
GIB = 1 << 30
REGIONS = certs.FLEET_REGIONS[:10]
PER_REGION = 100


def scenario(remaining):
    return {"secrets": {AK: SK}, "fleet": {"regions": {
        r: {"instances": [{"id": f"i-{r}-{n:03d}", "remaining": remaining, "total": 100 * GIB}
                          for n in range(PER_REGION)]} for r in REGIONS}}}


def config(action):
    assert action in ("notify", "stop"), "the shipped binary must never be given a halt action"
    text = f'access_key_id = "{AK}"\naccess_key_secret = "{SK}"\ntimeout = 60\n'
    # A notify action must have somewhere to send.
    text += 'notify_command = "/bin/true"\n'
    for r in REGIONS:
        text += f'[[region]]\nname = "{r}"\ninstances = "all"\nthreshold = "10 GiB"\naction = "{action}"\n'
    assert "halt" not in text
    return text


def one_run(binary, conf_path, state_dir, sim, proxy):
    sim.clear()
    proxy.clear()
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HTTPS_PROXY": proxy.url,
           "SSL_CERT_FILE": sim_ca, "STATE_DIRECTORY": state_dir}
    started = time.monotonic()
    proc = subprocess.Popen([binary, "--config", conf_path], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    requests = sim.requests()
    connects = proxy.connects()
    per_host = {}
    for c in connects:
        per_host[c["target"]] = per_host.get(c["target"], 0) + 1
    return {
        "exit": proc.returncode,
        "wall_s": wall,
        "cpu_s": usage.ru_utime + usage.ru_stime,
        "rss_mib": usage.ru_maxrss / 1024,
        "traffic_calls": sum(r.get("action") == "ListInstancesTrafficPackages" for r in requests),
        "list_calls": sum(r.get("action") == "ListInstances" for r in requests),
        "stop_calls": sum(r.get("action") == "StopInstance" for r in requests),
        "tls_per_region_max": max(per_host.values()) if per_host else 0,
        "regions_connected": len(per_host),
        "log_lines": err.count(b"\n"),
    }


def main():
    global sim_ca
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    shipped.add_build_dir(ap)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    binary = shipped.binary(args.build_dir)

    cases = [("all above, notify", 50 * GIB, "notify"), ("all below, notify", 5 * GIB, "notify"),
             ("all below, stop", 5 * GIB, "stop")]
    with harness.Harness() as h:
        sim_ca = h.certs["ca"]
        sim, proxy = h.fleet_simulator(scenario(50 * GIB))
        print(f"{len(REGIONS)} regions x {PER_REGION} instances, {args.runs} runs each, median; "
              f"targets: wall <= 2 s, traffic calls <= 10, 1 TLS handshake per region, RSS <= 25 MiB")
        print(f"{'case':20} {'exit':>4} {'wall s':>7} {'tool cpu s':>10} {'rss MiB':>8} {'traffic':>7} "
              f"{'list':>5} {'stop':>5} {'tls/region':>10}")
        for name, remaining, action in cases:
            d = tempfile.mkdtemp(dir=h.dir)
            conf = os.path.join(d, "fleet.toml")
            with open(conf, "w") as f:
                f.write(config(action))
            os.chmod(conf, 0o600)
            results = []
            for _ in range(args.runs):
                # A fresh state and fresh instances every run: each run does the whole work.
                state_dir = tempfile.mkdtemp(dir=d)
                sim.set_scenario(scenario(remaining))
                if action == "stop":
                    # Statuses live in the simulator; a new one per stop run starts all Running.
                    sim, proxy = h.fleet_simulator(scenario(remaining))
                results.append(one_run(binary, conf, state_dir, sim, proxy))
            med = {k: statistics.median(r[k] for r in results) for k in results[0]}
            print(f"{name:20} {med['exit']:>4.0f} {med['wall_s']:>7.3f} {med['cpu_s']:>10.3f} "
                  f"{med['rss_mib']:>8.1f} {med['traffic_calls']:>7.0f} {med['list_calls']:>5.0f} "
                  f"{med['stop_calls']:>5.0f} {med['tls_per_region_max']:>10.0f}")
            if any(r["log_lines"] != len(REGIONS) * PER_REGION for r in results):
                print(f"  note: log lines {[r['log_lines'] for r in results]}, expected {len(REGIONS) * PER_REGION}")
        print("wall includes the Python simulator's time to answer; 'tool cpu' is the binary's own share.")


if __name__ == "__main__":
    main()
