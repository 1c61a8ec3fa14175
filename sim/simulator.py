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
