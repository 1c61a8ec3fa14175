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
    "tokens":    {"<access key id>": {"accepted": "<token>", "expired": "<token>"}}
                 temporary (STS) keys: a request signed with such a key must send its
                 accepted token in a signed x-acs-security-token header; the expired one
                 answers 400 InvalidSecurityToken.Expired. A token sent with any other key
                 is refused too (see token_problem)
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
    "hang": 30            promise one byte more than the body, then wait 30 s and close
    "raw": "text"         these bytes (each character one byte, U+0000-U+00FF) instead of a
                          response, then close: answers cut off inside the headers or the body

A scenario with a "fleet" key serves many regions instead, each at its own host name
swas.<region>.aliyuncs.com (start it with the fleet certificate; see harness.fleet_simulator),
and a webhook receiver at hooks.sim.test. Every key is optional:

    "fleet": {
      "regions": {"<region>": {
          "instances": [{"id": "i-1",
                         "remaining": 5,            package bytes left
                         "total": 100,              package size (default 1 TiB)
                         "overflow": 0,             overage already billed
                         "no_package": true,        a plan without a package: total and
                                                    remaining 0, whatever else is set
                         "remaining_raw": "\"5\"",  a JSON literal in place of remaining
                         "usage_raw": "{...}",      the whole usage entry as given
                         "omit": true,              left out of traffic answers
                         "hidden": true,            left out of listings of the region
                         "status": "Running",       initial status (Pending, Starting, Running,
                                                    Stopping, Stopped, Resetting, Upgrading,
                                                    Disabled); stop and start change it
                         "inner_ip": "172.16.0.5",  ListInstances' InnerIpAddress and
                         "public_ip": "",           PublicIpAddress (default: distinct addresses
                                                    in 172.20.0.0/14 and 198.18.0.0/15)
                         "firewall": [rule, ...],   the instance's first rules (default: TCP 22,
                                                    80 and 443 open to 0.0.0.0/0)
                         "firewall_changes": [change, ...]}],   what a person does meanwhile
          "local_name": "...",                      ListRegions' LocalName (default: the
                                                    service's Chinese name, else the region id)
          "fault": response,                        every call to the region
          "throttle": 2,                            the first 2 calls answer Throttling.User
          "actions": {"StopInstance": response},    per action
          "total_count": 7,                         ListInstances' TotalCount, in place of the
                                                    true count
          "repeat_page": true}},                    every ListInstances page is the first one
      "quota": {"per_minute": 10,                   calls of one action one account may make
                "window_seconds": 60},              in this sliding window; absent: no quota
      "transition_seconds": 0,                      how long Stopping and Starting last
      "robot": {"secret": "SEC...",                 the receiver's robot checks signatures,
                "keyword": "traffic-guard"},        and keywords (see robots.py)
      "webhook": response                           the receiver's answer, in place of the
                                                    one its robot would give (see robots.py)
    }

A firewall rule, every key optional:

    {"id": "fw-ssh",             RuleId (default: 32 hex digits, the same in every run)
     "port": "22",               Port: a string, one port or a range "8000/8080"
     "protocol": "TCP",          Protocol: TCP, UDP, TCP+UDP or ICMP
     "cidr": "0.0.0.0/0",        SourceCidrIp
     "remark": "SSH",            Remark
     "status": "Enabled"}        Status: "Enabled" or "Disabled"

A person's change names the rule by "rule" (its RuleId) or else "port" (the first rule with
that port), and is applied once, by its "id", the next time the instance's rules are asked for:

    {"id": "c1", "rule": "fw-ssh", "delete": true}
    {"id": "c2", "port": "80", "set": {"port": "8080", "status": "Enabled"}}
    {"id": "c3", "add": rule}

The actions, each with RegionId:

    ListInstances                 PageNumber, PageSize (default 10, at most 100); entries carry
                                  InstanceId, RegionId, Status, and InnerIpAddress and
                                  PublicIpAddress, strings
    ListInstanceStatus            InstanceIds (optional), PageNumber, PageSize; answers
                                  InstanceStatuses [{InstanceId, Status}] and TotalCount. Asked
                                  ids that are unknown are left out; without ids (or with "[]")
                                  every listed instance of the region, paged
    ListInstancesTrafficPackages  InstanceIds (1 to 100); entries carry InstanceId, TrafficUsed,
                                  TrafficPackageTotal, TrafficPackageRemaining, TrafficOverflow.
                                  Packages renew on the 1st of each month; the answer says nothing
                                  about when
    StopInstances, StartInstances InstanceIds (1 to 100), ClientToken (optional)
    StopInstance, StartInstance   InstanceId, ClientToken (optional)
    ListRegions                   RegionId optional; answered at every regional host, also one
                                  the scenario lacks. Regions [{RegionId, LocalName,
                                  RegionEndpoint}], the scenario's regions in its order
    ListFirewallRules             InstanceId, PageNumber, PageSize; FirewallRules [{RuleId, Port,
                                  Protocol, SourceCidrIp, Remark, Status}] and TotalCount
    DisableFirewallRule,          InstanceId, RuleId, ClientToken (optional): one rule per call
    EnableFirewallRule

InstanceIds is a JSON array text; more than 100 ids, or anything else, is a 400
InvalidParameter. So is a ClientToken over 64 ASCII characters. Stopping and starting is all
or nothing: any unknown id answers 404 InvalidInstanceId.NotFound, any instance not Running
(for a stop) or not Stopped (for a start) answers 403 IncorrectInstanceStatus, and either
changes nothing. A stop turns Running into Stopping, which turns into Stopped once
"transition_seconds" of wall-clock time have passed (0: Stopped at once); a start likewise goes
from Stopped through Starting to Running. Likewise a rule that is not Enabled (for a disable)
or not Disabled (for an enable) answers 403 IncorrectFirewallRuleStatus, an unknown RuleId 404
InvalidFirewallRuleId.NotFound, and a missing InstanceId or RuleId 400 MissingParameter. A
ClientToken seen before for the same action and the same id list (for a rule: the same
instance and RuleId) gets the same success again and changes nothing.

Statuses, firewall rules, tokens and the quota's counts live in the simulator's memory for
its lifetime, whatever the scenario file says later, so a later run sees what an earlier one
stopped or closed. The quota counts every call of an action from one AccessKeyId, over all regions, in the last
"window_seconds"; a call over "per_minute" answers 400 Throttling.User. It counts only calls
it lets through (including those answered with a fault or an error), not calls it refuses:
the service's documentation does not say, and this is the assumption. The "throttle" knob is
separate: it refuses the first N calls to a region after each change of the scenario text, and
those do not count either.

Log entries carry "region", "action", "throttled": true for a Throttling.User refusal (with
"quota": true when the quota refused), "status_after" for a status change, "rule" and
"rule_after" for a rule's, "replayed": true for a repeated ClientToken and, for the receiver,
"webhook": true and "refused": the reason its robot refused the message.
"""

import argparse
import collections
import datetime
import gzip
import hashlib
import ipaddress
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import acs3  # noqa: E402
import robots  # noqa: E402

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


FLEET_ACTIONS = {"ListInstances", "ListInstanceStatus", "ListInstancesTrafficPackages",
                 "StopInstance", "StartInstance", "StopInstances", "StartInstances", "ListRegions",
                 "ListFirewallRules", "DisableFirewallRule", "EnableFirewallRule"}
WEBHOOK_HOST = "hooks.sim.test"
REGION_HOST = re.compile(r"swas\.([a-z0-9-]+)\.aliyuncs\.com")
MAX_IDS = 100
MAX_PAGE_SIZE = 100
MAX_TOKEN = 64
# What each status change needs, passes through and ends in.
STOP = ("Running", "Stopping", "Stopped")
START = ("Stopped", "Starting", "Running")
MOVES = {"StopInstance": STOP, "StopInstances": STOP, "StartInstance": START, "StartInstances": START}
WRONG_STATUS = "The current status of the resource does not support this operation."
THROTTLED = ("Throttling.User", "Request was denied due to user flow control.")
# What each firewall call needs a rule's status to be, and what it makes it.
RULE_MOVES = {"DisableFirewallRule": ("Enabled", "Disabled"), "EnableFirewallRule": ("Disabled", "Enabled")}
WRONG_RULE_STATUS = "The current status of the firewall rule does not support this operation."
# Every new instance's firewall, as the console creates it.
DEFAULT_RULES = [{"port": "22", "remark": "SSH"}, {"port": "80", "remark": "HTTP"},
                 {"port": "443", "remark": "HTTPS"}]
# ListRegions' LocalName in the service's default language; a region's "local_name" replaces it.
LOCAL_NAMES = {
    "cn-hongkong": "中国香港", "cn-beijing": "华北2（北京）", "cn-shanghai": "华东2（上海）",
    "cn-hangzhou": "华东1（杭州）", "cn-shenzhen": "华南1（深圳）", "cn-qingdao": "华北1（青岛）",
    "cn-zhangjiakou": "华北3（张家口）", "cn-huhehaote": "华北5（呼和浩特）",
    "cn-wulanchabu": "华北6（乌兰察布）", "cn-chengdu": "西南1（成都）", "cn-guangzhou": "华南3（广州）",
    "cn-heyuan": "华南2（河源）", "ap-southeast-1": "新加坡", "ap-southeast-2": "澳大利亚（悉尼）",
    "ap-southeast-3": "马来西亚（吉隆坡）", "ap-southeast-5": "印度尼西亚（雅加达）",
    "ap-southeast-6": "菲律宾（马尼拉）", "ap-southeast-7": "泰国（曼谷）", "ap-northeast-1": "日本（东京）",
    "ap-south-1": "印度（孟买）", "us-west-1": "美国（硅谷）", "us-east-1": "美国（弗吉尼亚）",
    "eu-central-1": "德国（法兰克福）", "eu-west-1": "英国（伦敦）", "me-east-1": "阿联酋（迪拜）"}
# Addresses of instances whose scenario gives none: private and benchmarking ranges, never a
# real host's, distinct per region for up to 4,096 instances each.
INNER_BASE = ipaddress.IPv4Address("172.20.0.0")
PUBLIC_BASE = ipaddress.IPv4Address("198.18.0.0")


class Refusal(Exception):
    """An error answer, raised from deep inside a request's checks."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


def token_problem(headers, key_id, tokens):
    """(status, code, message) for a security token the service would refuse, else None.
    Only reached once the signature checked out."""
    sent = [v for n, v in headers if n.lower() == "x-acs-security-token"]
    known = tokens.get(key_id)
    if not sent:
        if known:
            return (400, "MissingSecurityToken", "SecurityToken is mandatory for this AccessKey.")
        return None
    auth = [v for n, v in headers if n.lower() == "authorization"]
    m = acs3._AUTH_RE.match(auth[0]) if len(auth) == 1 else None
    if m is None or "x-acs-security-token" not in m.group("signed").split(";"):
        return (400, "IncompleteSignature", "Header x-acs-security-token is not signed.")
    if len(sent) != 1 or not known:
        return (400, "InvalidSecurityToken.Malformed", "The SecurityToken is malformed.")
    if sent[0] == known.get("expired"):
        return (400, "InvalidSecurityToken.Expired", "Specified SecurityToken is expired.")
    if sent[0] != known.get("accepted"):
        return (400, "InvalidSecurityToken.MismatchWithAccessKey",
                "Specified SecurityToken mismatch with the AccessKey.")
    return None


def fleet_usage(inst):
    if "usage_raw" in inst:
        return inst["usage_raw"]
    # A plan without a package has nothing to use up: it reports zeros, whatever else is set.
    bare = inst.get("no_package")
    total = 0 if bare else inst.get("total", 1099511627776)
    remaining = 0 if bare else inst.get("remaining")
    fields = [f'"InstanceId":{json.dumps(inst["id"])}']
    if isinstance(remaining, int):
        fields.append(f'"TrafficUsed":{max(total - remaining, 0)}')
    fields.append(f'"TrafficPackageTotal":{json.dumps(total)}')
    if "remaining_raw" in inst:
        fields.append(f'"TrafficPackageRemaining":{inst["remaining_raw"]}')
    elif remaining is not None:
        fields.append(f'"TrafficPackageRemaining":{json.dumps(remaining)}')
    fields.append(f'"TrafficOverflow":{json.dumps(inst.get("overflow", 0))}')
    return "{" + ",".join(fields) + "}"


class FleetState:
    """What the fleet remembers between requests: status changes under way or done, tokens,
    per-region call counts and each account's served calls for the quota."""

    def __init__(self):
        self.moves = {}
        self.tokens = set()
        self.calls = {}
        self.calls_key = None
        self.served = {}
        self.firewalls = {}
        self.person_changes = set()

    def count_call(self, raw, region):
        key = hashlib.sha256(raw).hexdigest()
        if key != self.calls_key:
            self.calls_key, self.calls = key, {}
        self.calls[region] = self.calls.get(region, 0) + 1
        return self.calls[region]

    def within_quota(self, account, action, quota):
        """Whether the quota lets this call through; a call let through counts."""
        if quota is None:
            return True
        limit, window = int(quota.get("per_minute", 10)), float(quota.get("window_seconds", 60))
        now = time.monotonic()
        times = self.served.setdefault((account, action), collections.deque())
        while times and now - times[0] >= window:
            times.popleft()
        if len(times) >= limit:
            return False
        times.append(now)
        return True

    def status(self, region, inst):
        move = self.moves.get((region, inst["id"]))
        if move is None:
            return inst.get("status", "Running")
        via, to, since, seconds = move
        return to if time.monotonic() - since >= seconds else via

    def move(self, region, ids, via, to, seconds):
        now = time.monotonic()
        for inst_id in ids:
            self.moves[(region, inst_id)] = (via, to, now, seconds)

    def firewall(self, region, inst):
        """The instance's rules as they stand now: made from the scenario when first asked
        for, then changed only by calls and by a person's changes, each applied once."""
        key = (region, inst["id"])
        fw = self.firewalls.get(key)
        if fw is None:
            fw = self.firewalls[key] = {"rules": [], "made": 0}
            for rule in inst.get("firewall", DEFAULT_RULES):
                add_rule(fw, region, inst["id"], rule)
        for change in inst.get("firewall_changes", []):
            if (key, change["id"]) not in self.person_changes:
                self.person_changes.add((key, change["id"]))
                person_change(fw, region, inst["id"], change)
        return fw["rules"]


def add_rule(fw, region, inst_id, rule):
    fw["made"] += 1
    made = hashlib.md5(f"{region}/{inst_id}/{fw['made']}".encode()).hexdigest()
    fw["rules"].append({"RuleId": rule.get("id", made), "Port": str(rule.get("port", "22")),
                        "Protocol": rule.get("protocol", "TCP"), "SourceCidrIp": rule.get("cidr", "0.0.0.0/0"),
                        "Remark": rule.get("remark", ""), "Status": rule.get("status", "Enabled")})


RULE_FIELDS = {"port": "Port", "protocol": "Protocol", "cidr": "SourceCidrIp", "remark": "Remark",
               "status": "Status"}


def person_change(fw, region, inst_id, change):
    """What someone does in the console: add a rule, or delete or edit the rule with this
    RuleId ("rule") or the first with this port ("port")."""
    if "add" in change:
        add_rule(fw, region, inst_id, change["add"])
        return
    rules = fw["rules"]
    found = [r for r in rules if r["RuleId"] == change.get("rule") or
             ("rule" not in change and r["Port"] == str(change.get("port")))]
    if not found:
        return
    if change.get("delete"):
        rules.remove(found[0])
    else:
        found[0].update({RULE_FIELDS[k]: str(v) if k == "port" else v for k, v in change.get("set", {}).items()})


def id_list(text, required=True):
    """The InstanceIds parameter: a JSON array text of at most 100 ids; None when absent
    and not required."""
    if text is None and not required:
        return None
    try:
        ids = json.loads(text or "")
        if not (isinstance(ids, list) and all(isinstance(x, str) for x in ids)):
            raise ValueError
    except ValueError:
        raise Refusal(400, "InvalidParameter", "InstanceIds") from None
    if len(ids) > MAX_IDS:
        raise Refusal(400, "InvalidParameter", f"InstanceIds holds more than {MAX_IDS} ids")
    if required and not ids:
        raise Refusal(400, "InvalidParameter", "InstanceIds")
    return ids


def page_params(params):
    try:
        size, number = int(params.get("PageSize", "10")), int(params.get("PageNumber", "1"))
    except ValueError:
        raise Refusal(400, "InvalidParameter", "bad page") from None
    if not 1 <= size <= MAX_PAGE_SIZE or number < 1:
        raise Refusal(400, "InvalidParameter", "bad page")
    return size, number


def client_token(params):
    token = params.get("ClientToken")
    if token is not None and (len(token) > MAX_TOKEN or not token.isascii()):
        raise Refusal(400, "InvalidParameter", f"ClientToken is not at most {MAX_TOKEN} ASCII characters")
    return token or None


class FleetCall:
    """One signed, checked request to one region, with what the answer is built from."""

    def __init__(self, memory, fleet, conf, region, params, request_id):
        self.memory, self.fleet, self.conf = memory, fleet, conf
        self.region, self.params, self.request_id = region, params, request_id
        self.instances = conf.get("instances", [])
        self.by_id = {i["id"]: i for i in self.instances}
        regions = list(fleet.get("regions", {}))
        self.region_index = regions.index(region) if region in regions else len(regions)

    def ok(self, body):
        return {"json": {"RequestId": self.request_id, **body}}

    def status(self, inst):
        return self.memory.status(self.region, inst)

    def visible(self):
        return [i for i in self.instances if not i.get("hidden")]

    def list_instances(self):
        size, number = page_params(self.params)
        visible = self.visible()
        start = 0 if self.conf.get("repeat_page") else (number - 1) * size
        page = visible[start:start + size]
        return self.ok({"TotalCount": self.conf.get("total_count", len(visible)), "PageNumber": number,
                        "PageSize": size,
                        "Instances": [{"InstanceId": i["id"], "RegionId": self.region, "Status": self.status(i),
                                       **self.addresses(i)}
                                      for i in page]}), {"page": number}

    def addresses(self, inst):
        offset = (self.region_index << 12) + self.instances.index(inst) + 2
        return {"InnerIpAddress": inst.get("inner_ip", str(INNER_BASE + offset)),
                "PublicIpAddress": inst.get("public_ip", str(PUBLIC_BASE + offset))}

    def list_regions(self):
        return self.ok({"Regions": [
            {"RegionId": r, "LocalName": conf.get("local_name", LOCAL_NAMES.get(r, r)),
             "RegionEndpoint": f"swas.{r}.aliyuncs.com"}
            for r, conf in self.fleet.get("regions", {}).items()]}), {}

    def required(self, name):
        value = self.params.get(name)
        if not value:
            raise Refusal(400, "MissingParameter", f"{name} is mandatory for this action.")
        return value

    def rules(self):
        inst = self.by_id.get(self.required("InstanceId"))
        if inst is None:
            raise Refusal(404, "InvalidInstanceId.NotFound", "The specified instance does not exist.")
        return self.memory.firewall(self.region, inst)

    def list_firewall_rules(self):
        rules = self.rules()
        size, number = page_params(self.params)
        return self.ok({"TotalCount": len(rules), "PageNumber": number, "PageSize": size,
                        "FirewallRules": [dict(r) for r in rules[(number - 1) * size:number * size]]}), \
            {"page": number}

    def change_rule(self, action):
        instance_id, rule_id = self.required("InstanceId"), self.required("RuleId")
        token = client_token(self.params)
        key = (self.region, action, instance_id, rule_id, token)
        if token and key in self.memory.tokens:
            return self.ok({}), {"replayed": True, "rule": rule_id}
        found = [r for r in self.rules() if r["RuleId"] == rule_id]
        if not found:
            raise Refusal(404, "InvalidFirewallRuleId.NotFound", "The specified firewall rule does not exist.")
        need, to = RULE_MOVES[action]
        if found[0]["Status"] != need:
            raise Refusal(403, "IncorrectFirewallRuleStatus", WRONG_RULE_STATUS)
        found[0]["Status"] = to
        if token:
            self.memory.tokens.add(key)
        return self.ok({}), {"rule": rule_id, "rule_after": to}

    def list_instance_status(self):
        ids = id_list(self.params.get("InstanceIds"), required=False)
        size, number = page_params(self.params)
        if ids:
            chosen = [self.by_id[i] for i in dict.fromkeys(ids) if i in self.by_id]
        else:
            chosen = self.visible()
        page = chosen[(number - 1) * size:number * size]
        return self.ok({"InstanceStatuses": [{"InstanceId": i["id"], "Status": self.status(i)} for i in page],
                        "TotalCount": len(chosen), "PageNumber": number, "PageSize": size}), {"page": number}

    def traffic_packages(self):
        ids = id_list(self.params.get("InstanceIds"))
        by_id = self.by_id
        usages = [fleet_usage(by_id[i]) for i in ids if i in by_id and not by_id[i].get("omit")]
        body = f'{{"RequestId":"{self.request_id}","InstanceTrafficPackageUsages":[' + ",".join(usages) + "]}"
        return {"body": body}, {"ids": len(ids)}

    def change_status(self, action):
        if action in ("StopInstance", "StartInstance"):
            ids = [self.params.get("InstanceId", "")]
        else:
            ids = id_list(self.params.get("InstanceIds"))
        token = client_token(self.params)
        key = (self.region, action, tuple(ids), token)
        if token and key in self.memory.tokens:
            return self.ok({}), {"replayed": True}
        # The call is all or nothing: every id is checked before any status changes.
        if any(i not in self.by_id for i in ids):
            raise Refusal(404, "InvalidInstanceId.NotFound", "The specified instance does not exist.")
        need, via, to = MOVES[action]
        if any(self.status(self.by_id[i]) != need for i in ids):
            raise Refusal(403, "IncorrectInstanceStatus", WRONG_STATUS)
        seconds = float(self.fleet.get("transition_seconds", 0))
        self.memory.move(self.region, ids, via, to, seconds)
        if token:
            self.memory.tokens.add(key)
        return self.ok({}), {"status_after": via if seconds > 0 else to}

    def answer(self, action):
        try:
            if action == "ListInstances":
                return self.list_instances()
            if action == "ListInstanceStatus":
                return self.list_instance_status()
            if action == "ListInstancesTrafficPackages":
                return self.traffic_packages()
            if action == "ListRegions":
                return self.list_regions()
            if action == "ListFirewallRules":
                return self.list_firewall_rules()
            if action in RULE_MOVES:
                return self.change_rule(action)
            return self.change_status(action)
        except Refusal as r:
            return {"status": r.status, "body": error_body(r.code, r.message, self.request_id)}, {}


def fleet_answer(state, raw, fleet, region, action, params, request_id, account):
    """(response, extra log fields) for one signed, checked fleet request."""
    conf = fleet.get("regions", {}).get(region)
    # Every regional endpoint answers ListRegions, also one where the account has nothing.
    if conf is None and action == "ListRegions":
        conf = {}
    if conf is None:
        return {"status": 400, "body": error_body("InvalidRegionId", "Unknown region " + region,
                                                   request_id)}, {}
    n = state.fleet.count_call(raw, region)
    if n <= int(conf.get("throttle", 0)):
        return {"status": 400, "body": error_body(*THROTTLED, request_id)}, {"throttled": True}
    if not state.fleet.within_quota(account, action, fleet.get("quota")):
        return {"status": 400, "body": error_body(*THROTTLED, request_id)}, {"throttled": True, "quota": True}
    if conf.get("fault"):
        return conf["fault"], {"fault": True}
    if conf.get("actions", {}).get(action):
        return conf["actions"][action], {"fault": True}
    return FleetCall(state.fleet, fleet, conf, region, params, request_id).answer(action)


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
        headers.append(("Content-Length", str(len(body) + (1 if resp.get("hang") else 0))))
        # send_response_only adds no Server or Date line, so the client's result line is the
        # same on every run.
        self.send_response_only(status, resp.get("reason"))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        if resp.get("hang"):
            # One byte short of the length promised, for as long as the client waits.
            self.wfile.flush()
            time.sleep(float(resp["hang"]))
            self.close_connection = True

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
        token = token_problem(headers, verdict.access_key_id, scenario.get("tokens", {}))
        if token:
            entry["rejected"] = token[1]
            state.record(entry)
            self.answer({"status": token[0], "body": error_body(token[1], token[2], request_id)})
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
            resp, refused = robots.answer(path, raw_query, body, fleet.get("robot", {}))
            if refused:
                entry["refused"] = refused
            state.record(entry)
            self.answer(fleet.get("webhook") or resp)
            return
        request_id = "SIM-%04d" % (state.count + 1)
        m = REGION_HOST.fullmatch(host)
        pairs = acs3.parse_query(raw_query)
        params = {k.decode("utf-8", "replace"): v.decode("utf-8", "replace") for k, v in pairs}
        entry["params"] = params
        action = self.headers.get("x-acs-action", "")
        entry["action"] = action
        verdict = acs3.verify(self.command, path, raw_query, headers, body, scenario.get("secrets", {}))
        entry["access_key_id"] = verdict.access_key_id
        problems = []
        if not verdict.ok:
            problems.append((verdict.status, verdict.code, verdict.message))
        else:
            token = token_problem(headers, verdict.access_key_id, scenario.get("tokens", {}))
            if token:
                problems.append(token)
        if m is None:
            problems.append((400, "InvalidParameter", f"host is {host}"))
        if self.command != "POST" or path != "/":
            problems.append((400, "InvalidParameter", f"{self.command} {path}"))
        if action not in FLEET_ACTIONS:
            problems.append((400, "InvalidAction.NotFound", f"x-acs-action is {action}"))
        if self.headers.get("x-acs-version") != VERSION:
            problems.append((400, "InvalidVersion", "x-acs-version"))
        if m is not None and params.get("RegionId") != m.group(1) and not (
                action == "ListRegions" and "RegionId" not in params):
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
            resp, extra = fleet_answer(state, raw, fleet, region, action, params, request_id,
                                       verdict.access_key_id)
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
