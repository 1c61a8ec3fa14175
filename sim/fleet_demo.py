#!/usr/bin/python3
"""A fleet to try traffic-guard on, all on 127.0.0.1: the simulator serving three regions,
a CONNECT proxy that brings every regional host name (and the webhook receiver's) to it,
and a configuration file for that fleet.

    fleet_demo.py DIR            sets everything up in DIR and serves until interrupted
    fleet_demo.py --renew DIR    gives every instance a full package again, as on the 1st

DIR receives:

    env            HTTPS_PROXY, SSL_CERT_FILE and STATE_DIRECTORY lines for the tool:
                   env $(cat DIR/env) build/release/traffic-guard-standin --config DIR/fleet.toml
                   It is written last: once it exists, everything is up.
    fleet.toml     the configuration (mode 600), with a webhook to the receiver
    state/         the tool's state directory (mode 700)
    certs/         a throw-away CA and the certificate for every host served
    scenario.json  the regions and their instances; edit it while running, it is read anew
                   for every request
    requests.jsonl every request the simulator saw

Each webhook message that arrives is printed on standard output as "webhook: <text>".
Only ever point the test build (traffic-guard-standin) at it: its halt program is a
recording script.
"""

import argparse
import json
import os
import signal
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import certs  # noqa: E402
import connect_proxy  # noqa: E402
import simulator  # noqa: E402

GIB = 1 << 30
TIB = 1 << 40
KEY_ID, SECRET = "demo-key-id", "demo-key-secret"

# Region -> instances: (id, GiB left, package GiB). The threshold is 10 GiB and warnings come
# at 20% left, so each run of the demo has something to show.
FLEET = {
    "cn-hongkong": [("i-hk-web1", 800, 1024), ("i-hk-web2", 6, 1024)],
    "cn-beijing": [("i-bj-db1", 150, 1024), ("i-bj-cache", 500, 1024)],
    "us-west-1": [("i-us-edge", 90, 200)],
}

CONFIG = """\
# A sample fleet: every instance in two regions, and one instance of a third that is only
# watched. Written by sim/fleet_demo.py for its simulator; the key works only there.
access_key_id = "{key_id}"
access_key_secret = "{secret}"
warn_at = "20%"              # one warning when an instance first drops to 20% left
start_when_renewed = true    # start what was stopped once the package is renewed

[webhook]
url = "https://{hooks}/robot/send?access_token=demo-token"
format = "dingtalk"

[[region]]                   # every instance of the region, discovered on each run
name = "cn-hongkong"
instances = "all"
threshold = "10 GiB"
action = "stop"

[[region]]
name = "cn-beijing"
instances = "all"
threshold = "10 GiB"
action = "stop"

[[instance]]                 # one instance, only told about
region = "us-west-1"
id = "i-us-edge"
threshold = "10 GiB"
action = "notify"
"""


def scenario(renewed=False):
    regions = {}
    for region, instances in FLEET.items():
        regions[region] = {"instances": [
            {"id": i, "remaining": (total if renewed else left) * GIB, "total": total * GIB}
            for i, left, total in instances]}
    return {"secrets": {KEY_ID: SECRET}, "fleet": {"regions": regions}}


def write(path, text, mode=0o644):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def message_of(body):
    """The text a person would read in the chat, whatever the format."""
    try:
        doc = json.loads(body)
    except ValueError:
        return body
    found = []

    def walk(v):
        if isinstance(v, dict):
            for k, x in v.items():
                if k in ("text", "content", "message") and isinstance(x, str):
                    found.append(x)
                else:
                    walk(x)
        elif isinstance(v, list):
            for x in v:
                walk(x)
    walk(doc)
    return "\n".join(found) if found else body


class DemoState(simulator.State):
    def record(self, entry):
        super().record(entry)
        if entry.get("webhook"):
            for line in message_of(entry.get("body", "")).splitlines():
                print(f"webhook: {line}", flush=True)


def serve(d):
    os.makedirs(d, exist_ok=True)
    paths = certs.make(os.path.join(d, "certs"))
    state_dir = os.path.join(d, "state")
    os.makedirs(state_dir, exist_ok=True)
    os.chmod(state_dir, 0o700)
    scenario_path = os.path.join(d, "scenario.json")
    write(scenario_path, json.dumps(scenario(), indent=1) + "\n")
    log = os.path.join(d, "requests.jsonl")
    open(log, "a").close()
    write(os.path.join(d, "fleet.toml"),
          CONFIG.format(key_id=KEY_ID, secret=SECRET, hooks=certs.WEBHOOK_HOST), 0o600)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(paths["fleet_cert"], paths["fleet_key"])
    sim = simulator.Server(("127.0.0.1", 0), context, DemoState(scenario_path, log), False)
    proxy = connect_proxy.Proxy(sim.server_address[1], None, None, certs.FLEET_HOSTS)
    for server in (sim, proxy):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    write(os.path.join(d, "env"),
          f"HTTPS_PROXY=http://127.0.0.1:{proxy.server_address[1]}\n"
          f"SSL_CERT_FILE={paths['ca']}\nSTATE_DIRECTORY={state_dir}\n")
    print(f"fleet simulator on 127.0.0.1:{sim.server_address[1]}, proxy on 127.0.0.1:"
          f"{proxy.server_address[1]}; regions {', '.join(FLEET)}; ready", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    try:
        while not done.wait(1):
            pass
    except KeyboardInterrupt:
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--renew", action="store_true", help="give every instance a full package again")
    ap.add_argument("dir")
    args = ap.parse_args()
    if args.renew:
        write(os.path.join(args.dir, "scenario.json"), json.dumps(scenario(renewed=True), indent=1) + "\n")
        print("every package renewed")
        return
    serve(args.dir)


if __name__ == "__main__":
    main()
