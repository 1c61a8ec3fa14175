#!/usr/bin/python3
"""A local stand-in for the Simple Application Server OpenAPI endpoint, for tests and the demo.

It serves HTTPS on 127.0.0.1 with a certificate for the service's host name, checks every
request the way the service does (ACS3-HMAC-SHA256 signature, required headers, query shape,
time skew, nonce reuse), answers with responses scripted in a JSON scenario file, and records
every request as one JSON line.

    simulator.py --cert server.pem --key server.key --scenario scenario.json \
                 --log requests.jsonl --port-file port

The scenario file is read again for every request, so a test may rewrite it between runs.
Its keys (all optional):

    "secrets":   {"<access key id>": "<secret>"}        keys the service knows
    "script":    [response, ...]   served in turn to signed requests; the last one repeats
    "instances": {"<instance id>": response}            chosen by the InstanceIds query
    "default":   response                               otherwise
    "routes":    {"<path>": response}                   for paths other than "/" (redirect
                                                        targets); served without checks

A response (all keys optional):

    "status": 200, "reason": "OK",
    "packages": [{...}], "request_id": "R"   a traffic-package body in the service's shape
    "json": any           body written as JSON
    "body": "text"        body as given (exact number literals, broken JSON, HTML...)
    "xml": "text"         body as given, content type "text/xml;charset=utf-8"
    "content_type": "..." replaces the default; null sends no content type
    "headers": [["Name", "value"], ...]
    "gzip": true          body gzip-compressed, with "Content-Encoding: gzip"
    "close": true         close the connection without answering
    "raw": "text"         these bytes (each character one byte, U+0000-U+00FF) instead of a
                          response, then close: answers cut off inside the headers or the body

A scenario with a "fleet" key serves many regions instead, each at its own host name
swas.<region>.aliyuncs.com (start it with the fleet certificate; see harness.fleet_simulator),
with ListInstances (pages of at most 100), ListInstancesTrafficPackages (at most 100 ids),
StopInstance and StartInstance, and a webhook receiver at hooks.sim.test:

    "fleet": {
      "regions": {"<region>": {
          "instances": [{"id": "i-1", "remaining": 5, "total": 100,
                         "remaining_raw": "\"5\"",  a JSON literal in place of remaining
                         "usage_raw": "{...}",      the whole usage entry as given
                         "omit": true,             left out of traffic answers
                         "hidden": true,           left out of ListInstances
                         "status": "Running"}],    initial status; stop and start change it
          "fault": response,                       every call to the region
          "throttle": 2,                           the first 2 calls answer Throttling.User
          "actions": {"StopInstance": response}}}, per action
      "webhook": response                          the receiver's answer (default 200)
    }

Instance status lives in the simulator's memory for its lifetime, so a later run sees what
an earlier one stopped. A ClientToken seen before for the same action and instance gets the
same success again and changes nothing. Log entries carry "region", "action" and, for the
receiver, "webhook": true.
"""

import argparse
import datetime
import gzip
import hashlib
import json
import os
import re
import socket
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import acs3  # noqa: E402

HOST = "swas.cn-hongkong.aliyuncs.com"
ACTION = "ListInstancesTrafficPackages"
VERSION = "2020-06-01"
JSON_TYPE = "application/json;charset=utf-8"
XML_TYPE = "text/xml;charset=utf-8"
MAX_CLOCK_SKEW = datetime.timedelta(minutes=15)


def package(instance_id, remaining, total=None, used=None, overflow=0):
    """One traffic-package entry in the service's shape; amounts are bytes."""
    total = 1099511627776 if total is None else total
    return {"InstanceId": instance_id, "TrafficUsed": used if used is not None else max(total - remaining, 0),
            "TrafficPackageTotal": total, "TrafficPackageRemaining": remaining,
            "TrafficOverflow": overflow}


def traffic_body(packages, request_id):
    return json.dumps({"RequestId": request_id, "InstanceTrafficPackageUsages": packages},
                      separators=(",", ":"))


def error_body(code, message, request_id):
    return json.dumps({"RequestId": request_id, "HostId": HOST, "Code": code, "Message": message,
                       "Recommend": "https://api.aliyun.com/troubleshoot?q=" + code},
                      separators=(",", ":"))


class State:
    def __init__(self, scenario_path, log_path):
        self.scenario_path = scenario_path
        self.log_path = log_path
        self.lock = threading.Lock()
        self.seen_nonces = set()
        self.fleet = FleetState()
        self.script_key = None
        self.script_pos = 0
        self.count = 0

    def scenario(self):
        with open(self.scenario_path, "rb") as f:
            raw = f.read()
        return raw, json.loads(raw)

    def next_scripted(self, raw, script):
        # A new scenario text starts its script from the beginning.
        key = hashlib.sha256(raw).hexdigest()
        if key != self.script_key:
            self.script_key, self.script_pos = key, 0
        item = script[min(self.script_pos, len(script) - 1)]
        self.script_pos += 1
        return item

    def record(self, entry):
        with self.lock:
            self.count += 1
            entry["n"] = self.count
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def request_problems(method, path, pairs, headers, state):
    """Checks the service makes before it looks at the operation; each problem is a
    (code, message) pair."""
    problems = []
    hmap = {}
    for n, v in headers:
        hmap.setdefault(n.lower(), []).append(v)

    def one(name):
        vals = hmap.get(name, [])
        return vals[0] if len(vals) == 1 else None

    if method != "POST":
        problems.append(("UnsupportedHTTPMethod", f"method {method} is not POST"))
    if path != "/":
        problems.append(("InvalidParameter", f"path {path} is not /"))
    if one("host") != HOST:
        problems.append(("InvalidParameter", f"host is {hmap.get('host')}"))
    if one("x-acs-action") != ACTION:
        problems.append(("InvalidAction.NotFound", f"x-acs-action is {hmap.get('x-acs-action')}"))
    if one("x-acs-version") != VERSION:
        problems.append(("InvalidVersion", f"x-acs-version is {hmap.get('x-acs-version')}"))
    if one("accept") != "application/json":
        problems.append(("InvalidParameter", f"accept is {hmap.get('accept')}"))
    if not one("user-agent"):
        problems.append(("InvalidParameter", "user-agent is missing"))
    date = one("x-acs-date") or ""
    if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", date):
        problems.append(("InvalidTimeStamp.Format", f"x-acs-date is {date!r}"))
    else:
        when = datetime.datetime.strptime(date, "%Y-%m-%dT%H:%M:%SZ").replace(
            tzinfo=datetime.timezone.utc)
        if abs(datetime.datetime.now(datetime.timezone.utc) - when) > MAX_CLOCK_SKEW:
            problems.append(("InvalidTimeStamp.Expired", f"x-acs-date {date} is too far off"))
    nonce = one("x-acs-signature-nonce") or ""
    if not re.fullmatch(r"[0-9a-f]{32}", nonce):
        problems.append(("InvalidParameter", f"x-acs-signature-nonce is {nonce!r}"))
    else:
        with state.lock:
            if nonce in state.seen_nonces:
                problems.append(("SignatureNonceUsed", "The request signature nonce has been used."))
            state.seen_nonces.add(nonce)
    names = sorted(k for k, _ in pairs)
    if names != [b"InstanceIds", b"RegionId"]:
        problems.append(("MissingParameter", f"query names are {[n.decode('utf-8', 'replace') for n in names]}"))
    else:
        ids = dict(pairs)[b"InstanceIds"]
        try:
            parsed = json.loads(ids.decode("utf-8"))
            if not (isinstance(parsed, list) and len(parsed) == 1 and isinstance(parsed[0], str)):
                raise ValueError
        except ValueError:
            problems.append(("InvalidParameter", f"InstanceIds is {ids!r}"))
    return problems


FLEET_ACTIONS = {"ListInstances", "ListInstancesTrafficPackages", "StopInstance", "StartInstance"}
WEBHOOK_HOST = "hooks.sim.test"
REGION_HOST = re.compile(r"swas\.([a-z0-9-]+)\.aliyuncs\.com")


def fleet_usage(inst):
    if "usage_raw" in inst:
        return inst["usage_raw"]
    total = inst.get("total", 1099511627776)
    fields = [f'"InstanceId":{json.dumps(inst["id"])}']
    if isinstance(inst.get("remaining"), int):
        fields.append(f'"TrafficUsed":{max(total - inst["remaining"], 0)}')
    fields.append(f'"TrafficPackageTotal":{json.dumps(total)}')
    if "remaining_raw" in inst:
        fields.append(f'"TrafficPackageRemaining":{inst["remaining_raw"]}')
    elif "remaining" in inst:
        fields.append(f'"TrafficPackageRemaining":{json.dumps(inst["remaining"])}')
    fields.append('"TrafficOverflow":0')
    return "{" + ",".join(fields) + "}"


class FleetState:
    """What the fleet remembers between requests: statuses, tokens, per-region call counts."""

    def __init__(self):
        self.status = {}
        self.tokens = {}
        self.calls = {}
        self.calls_key = None

    def count_call(self, raw, region):
        key = hashlib.sha256(raw).hexdigest()
        if key != self.calls_key:
            self.calls_key, self.calls = key, {}
        self.calls[region] = self.calls.get(region, 0) + 1
        return self.calls[region]


def fleet_answer(state, raw, fleet, region, action, params, request_id):
    """(response, extra log fields) for one signed, checked fleet request."""
    regions = fleet.get("regions", {})
    conf = regions.get(region)
    if conf is None:
        return {"status": 400, "body": error_body("InvalidRegionId", "Unknown region " + region,
                                                   request_id)}, {}
    n = state.fleet.count_call(raw, region)
    if n <= int(conf.get("throttle", 0)):
        return {"status": 400, "body": error_body("Throttling.User", "Request was denied due to user flow control.",
                                                   request_id)}, {"throttled": True}
    if conf.get("fault"):
        return conf["fault"], {"fault": True}
    if conf.get("actions", {}).get(action):
        return conf["actions"][action], {"fault": True}
    instances = conf.get("instances", [])
    by_id = {i["id"]: i for i in instances}

    def ok(body):
        return {"json": {"RequestId": request_id, **body}}

    if action == "ListInstances":
        size, number = int(params.get("PageSize", "10")), int(params.get("PageNumber", "1"))
        if not 1 <= size <= 100 or number < 1:
            return {"status": 400, "body": error_body("InvalidParameter", "bad page", request_id)}, {}
        visible = [i for i in instances if not i.get("hidden")]
        page = visible[(number - 1) * size:number * size]
        return ok({"TotalCount": len(visible), "PageNumber": number, "PageSize": size,
                   "Instances": [{"InstanceId": i["id"], "RegionId": region,
                                  "Status": state.fleet.status.get((region, i["id"]), i.get("status", "Running"))}
                                 for i in page]}), {"page": number}
    if action == "ListInstancesTrafficPackages":
        try:
            ids = json.loads(params.get("InstanceIds", ""))
            if not (isinstance(ids, list) and 1 <= len(ids) <= 100 and all(isinstance(x, str) for x in ids)):
                raise ValueError
        except ValueError:
            return {"status": 400, "body": error_body("InvalidParameter", "InstanceIds", request_id)}, {}
        usages = [fleet_usage(by_id[i]) for i in ids if i in by_id and not by_id[i].get("omit")]
        body = (f'{{"RequestId":"{request_id}","InstanceTrafficPackageUsages":[' + ",".join(usages) + "]}")
        return {"body": body}, {"ids": len(ids)}
    # StopInstance / StartInstance
    inst_id, token = params.get("InstanceId", ""), params.get("ClientToken")
    if inst_id not in by_id:
        return {"status": 404, "body": error_body("InvalidInstanceId.NotFound", "The specified instance does not exist.",
                                                   request_id)}, {}
    key = (region, action, inst_id, token)
    if token and key in state.fleet.tokens:
        return ok({}), {"replayed": True}
    current = state.fleet.status.get((region, inst_id), by_id[inst_id].get("status", "Running"))
    want_from, to = ("Running", "Stopped") if action == "StopInstance" else ("Stopped", "Running")
    if current != want_from:
        return {"status": 400, "body": error_body("IncorrectInstanceStatus",
                                                   f"The instance is {current}.", request_id)}, {}
    state.fleet.status[(region, inst_id)] = to
    if token:
        state.fleet.tokens[key] = True
    return ok({}), {"status_after": to}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "sim"

    def setup(self):
        super().setup()
        self.request.settimeout(30)

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, resp):
        if resp.get("close"):
            self.close_connection = True
            return
        if "raw" in resp:
            self.wfile.write(resp["raw"].encode("latin-1"))
            self.close_connection = True
            return
        status = int(resp.get("status", 200))
        ctype = JSON_TYPE
        if "packages" in resp:
            body = traffic_body(resp["packages"], resp.get("request_id", "SIM-REQUEST")).encode()
        elif "json" in resp:
            body = json.dumps(resp["json"], separators=(",", ":"), ensure_ascii=False).encode()
        elif "xml" in resp:
            body, ctype = resp["xml"].encode(), XML_TYPE
        else:
            body = resp.get("body", "").encode()
        if "content_type" in resp:
            ctype = resp["content_type"]
        headers = []
        if ctype is not None:
            headers.append(("Content-Type", ctype))
        headers += [tuple(h) for h in resp.get("headers", [])]
        if resp.get("gzip"):
            body = gzip.compress(body, mtime=0)
            headers.append(("Content-Encoding", "gzip"))
        headers.append(("Content-Length", str(len(body))))
        # send_response_only adds no Server or Date line, so the client's result line is the
        # same on every run.
        self.send_response_only(status, resp.get("reason"))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_any(self):
        state = self.server.state
        body = self.read_body()
        path, _, raw_query = self.path.partition("?")
        headers = list(self.headers.items())
        entry = {"peer": self.client_address[0], "method": self.command, "target": self.path,
                 "path": path, "query": raw_query, "headers": headers, "body": body.decode("latin-1")}
        raw, scenario = state.scenario()
        if "fleet" in scenario:
            self.do_fleet(state, raw, scenario, entry, path, raw_query, headers, body)
            return

        if path != "/":
            resp = scenario.get("routes", {}).get(path)
            entry["served"] = "route" if resp else "not found"
            state.record(entry)
            self.answer(resp or {"status": 404, "body": error_body(
                "InvalidPath", "No route " + path, "SIM-NOTFOUND")})
            return

        pairs = acs3.parse_query(raw_query)
        entry["params"] = {k.decode("utf-8", "replace"): v.decode("utf-8", "replace") for k, v in pairs}
        request_id = "SIM-%04d" % (state.count + 1)
        verdict = acs3.verify(self.command, path, raw_query, headers, body,
                              scenario.get("secrets", {}))
        entry["access_key_id"] = verdict.access_key_id
        entry["canonical_request"] = verdict.canonical_request
        if not verdict.ok:
            entry["rejected"] = verdict.code
            state.record(entry)
            self.answer({"status": verdict.status,
                         "body": error_body(verdict.code, verdict.message, request_id)})
            return
        problems = request_problems(self.command, path, pairs, headers, state)
        if problems:
            entry["rejected"] = problems[0][0]
            entry["problems"] = [m for _, m in problems]
            state.record(entry)
            self.answer({"status": 400, "body": error_body(*problems[0], request_id)})
            return

        instance = json.loads(dict(pairs)[b"InstanceIds"].decode("utf-8"))[0]
        entry["instance"] = instance
        if scenario.get("script"):
            resp = state.next_scripted(raw, scenario["script"])
        else:
            resp = scenario.get("instances", {}).get(instance, scenario.get("default"))
        if resp is None:
            resp = {"status": 404, "body": error_body(
                "InvalidInstanceId.NotFound", "The specified instance does not exist.", request_id)}
        entry["served"] = "scripted"
        state.record(entry)
        self.answer(resp)

    def do_fleet(self, state, raw, scenario, entry, path, raw_query, headers, body):
        fleet = scenario["fleet"]
        host = self.headers.get("Host", "")
        if host == WEBHOOK_HOST:
            entry["webhook"] = True
            state.record(entry)
            self.answer(fleet.get("webhook") or {"json": {"ok": True}})
            return
        request_id = "SIM-%04d" % (state.count + 1)
        m = REGION_HOST.fullmatch(host)
        pairs = acs3.parse_query(raw_query)
        params = {k.decode("utf-8", "replace"): v.decode("utf-8", "replace") for k, v in pairs}
        entry["params"] = params
        action = self.headers.get("x-acs-action", "")
        entry["action"] = action
        verdict = acs3.verify(self.command, path, raw_query, headers, body, scenario.get("secrets", {}))
        problems = []
        if not verdict.ok:
            problems.append((verdict.status, verdict.code, verdict.message))
        if m is None:
            problems.append((400, "InvalidParameter", f"host is {host}"))
        if self.command != "POST" or path != "/":
            problems.append((400, "InvalidParameter", f"{self.command} {path}"))
        if action not in FLEET_ACTIONS:
            problems.append((400, "InvalidAction.NotFound", f"x-acs-action is {action}"))
        if self.headers.get("x-acs-version") != VERSION:
            problems.append((400, "InvalidVersion", "x-acs-version"))
        if m is not None and params.get("RegionId") != m.group(1):
            problems.append((400, "InvalidRegionId", f"RegionId {params.get('RegionId')} at {host}"))
        nonce = self.headers.get("x-acs-signature-nonce", "")
        with state.lock:
            if nonce in state.seen_nonces:
                problems.append((400, "SignatureNonceUsed", "The request signature nonce has been used."))
            state.seen_nonces.add(nonce)
        if problems:
            status, code, message = problems[0]
            entry["rejected"] = code
            state.record(entry)
            self.answer({"status": status, "body": error_body(code, message, request_id)})
            return
        region = m.group(1)
        entry["region"] = region
        with state.lock:
            resp, extra = fleet_answer(state, raw, fleet, region, action, params, request_id)
        entry.update(extra)
        state.record(entry)
        self.answer(resp)

    do_POST = do_GET = do_PUT = do_DELETE = do_HEAD = do_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, addr, context, state, verbose):
        self.context, self.state, self.verbose = context, state, verbose
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a stuck client holds up no one.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.state.record({"peer": client_address[0], "tls_error": str(e)})
            return
        try:
            Handler(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    open(args.log, "a").close()
    server = Server(("127.0.0.1", args.port), context, State(args.scenario, args.log), args.verbose)
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    print(f"simulator listening on 127.0.0.1:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
