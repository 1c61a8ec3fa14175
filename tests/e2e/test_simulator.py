"""Checks of the local service simulator and CONNECT proxy themselves, with a small signing
client written here from the service's signing rules, so a fault in the simulator shows up
apart from faults in the tool."""

import hashlib
import hmac
import http.client
import json
import os
import ssl
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.environ["TG_SOURCE_DIR"], "sim"))
import harness  # noqa: E402

HOST = harness.HOST
AK, SK = "AK-sim", "SK-sim"


def signed_headers(query, secret=SK, date=None, nonce=None, host=HOST, action="ListInstancesTrafficPackages"):
    date = date or time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    nonce = nonce or os.urandom(16).hex()
    empty = hashlib.sha256(b"").hexdigest()
    h = {"host": host, "x-acs-action": action, "x-acs-content-sha256": empty,
         "x-acs-date": date, "x-acs-signature-nonce": nonce, "x-acs-version": "2020-06-01"}
    cq = "&".join(f"{k}={urllib.parse.quote(v, safe='-_.~')}" for k, v in sorted(query.items()))
    creq = "\n".join(["POST", "/", cq] + [f"{k}:{v}" for k, v in sorted(h.items())] +
                     ["", ";".join(sorted(h)), empty])
    sts = "ACS3-HMAC-SHA256\n" + hashlib.sha256(creq.encode()).hexdigest()
    sig = hmac.new(secret.encode(), sts.encode(), hashlib.sha256).hexdigest()
    h["Authorization"] = f"ACS3-HMAC-SHA256 Credential={AK},SignedHeaders={';'.join(sorted(h))},Signature={sig}"
    h["accept"] = "application/json"
    h["user-agent"] = "sim-test"
    return h


class Client:
    def post(self, query, headers, raw_query=None, host=HOST):
        conn = http.client.HTTPSConnection("127.0.0.1", self.proxy.port, context=self.ctx, timeout=10)
        conn.set_tunnel(host, 443)
        try:
            target = "/?" + (raw_query or urllib.parse.urlencode(sorted(query.items())))
            conn.request("POST", target, body=b"", headers=headers)
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read())
        finally:
            conn.close()


class SimulatorChecks(Client, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = harness.Harness()
        cls.sim = cls.h.simulator({"secrets": {AK: SK},
                                   "default": {"packages": [{"InstanceId": "i-1", "TrafficPackageRemaining": 5}],
                                               "request_id": "R-ok"}})
        cls.proxy = cls.h.connect_proxy(cls.sim.port)
        cls.ctx = ssl.create_default_context(cafile=cls.h.certs["ca"])

    @classmethod
    def tearDownClass(cls):
        cls.h.close()

    def test_accepts_a_correctly_signed_request(self):
        q = {"InstanceIds": '["i-1"]', "RegionId": "cn hongkong"}
        status, body = self.post(q, signed_headers(q))
        self.assertEqual(status, 200, body)
        self.assertEqual(body["InstanceTrafficPackageUsages"][0]["TrafficPackageRemaining"], 5)

    def test_refusals(self):
        q = {"InstanceIds": '["i-1"]', "RegionId": "cn-hongkong"}
        reused = signed_headers(q)
        self.assertEqual(self.post(q, reused)[0], 200)
        cases = [
            ("wrong secret", q, signed_headers(q, secret="other"), None, 400, "SignatureDoesNotMatch"),
            ("query changed after signing", q, signed_headers(q),
             "InstanceIds=%5B%22i-2%22%5D&RegionId=cn-hongkong", 400, "SignatureDoesNotMatch"),
            ("nonce used twice", q, reused, None, 400, "SignatureNonceUsed"),
            ("stale date", q, signed_headers(q, date="2020-01-01T00:00:00Z"), None, 400, "InvalidTimeStamp.Expired"),
            ("extra parameter", {**q, "X": "1"}, signed_headers({**q, "X": "1"}), None, 400, "MissingParameter"),
        ]
        for name, query, headers, raw, status, code in cases:
            with self.subTest(name):
                got_status, body = self.post(query, headers, raw)
                self.assertEqual((got_status, body["Code"]), (status, code), body)
                self.assertEqual(body["HostId"], HOST)

    def test_proxy_only_tunnels_the_service(self):
        conn = http.client.HTTPSConnection("127.0.0.1", self.proxy.port, context=self.ctx, timeout=10)
        conn.set_tunnel("example.com", 443)
        with self.assertRaisesRegex(OSError, "403"):
            conn.connect()
        conn.close()
        self.assertEqual(self.proxy.connects()[-1]["verdict"], 403)


class FleetChecks(Client, unittest.TestCase):
    """The fleet's regions: quota, all-or-nothing status changes, transitions, listings."""

    @classmethod
    def setUpClass(cls):
        cls.h = harness.Harness()
        cls.sim, cls.proxy = cls.h.fleet_simulator({"secrets": {AK: SK}, "fleet": {}})
        cls.ctx = ssl.create_default_context(cafile=cls.h.certs["ca"])

    @classmethod
    def tearDownClass(cls):
        cls.h.close()

    def serve(self, regions, **fleet):
        self.sim.set_scenario({"secrets": {AK: SK}, "fleet": {"regions": regions, **fleet}})

    def call(self, region, action, **params):
        q = {"RegionId": region, **{k: json.dumps(v) if isinstance(v, list) else v for k, v in params.items()}}
        host = f"swas.{region}.aliyuncs.com"
        return self.post(q, signed_headers(q, host=host, action=action), host=host)

    def statuses(self, region, ids):
        status, body = self.call(region, "ListInstanceStatus", InstanceIds=ids, PageSize="100")
        self.assertEqual(status, 200, body)
        return {s["InstanceId"]: s["Status"] for s in body["InstanceStatuses"]}

    def test_quota_counts_an_action_over_all_regions_and_recovers_after_the_window(self):
        self.serve({"cn-beijing": {}, "cn-shanghai": {}, "us-west-1": {}},
                   quota={"per_minute": 10, "window_seconds": 1.5})
        started = time.monotonic()
        for n in range(10):
            status, body = self.call(("cn-beijing", "cn-shanghai")[n % 2], "ListInstances")
            self.assertEqual(status, 200, (n, body))
        status, body = self.call("us-west-1", "ListInstances")
        self.assertEqual((status, body["Code"], body["Message"]),
                         (400, "Throttling.User", "Request was denied due to user flow control."))
        self.assertTrue(body["RequestId"])
        self.assertTrue(self.sim.requests()[-1]["throttled"])
        self.assertEqual(self.call("us-west-1", "ListInstanceStatus")[0], 200)  # another action's own count
        time.sleep(max(0, started + 1.6 - time.monotonic()))
        self.assertEqual(self.call("us-west-1", "ListInstances")[0], 200)

    def test_batch_stop_passes_through_stopping(self):
        self.serve({"cn-hangzhou": {"instances": [{"id": "i-1"}, {"id": "i-2"}, {"id": "i-3"}]}},
                   transition_seconds=0.8)
        status, body = self.call("cn-hangzhou", "StopInstances", InstanceIds=["i-1", "i-2"], ClientToken="t-1")
        self.assertEqual((status, list(body)), (200, ["RequestId"]), body)
        self.assertEqual(self.statuses("cn-hangzhou", ["i-1", "i-2", "i-3"]),
                         {"i-1": "Stopping", "i-2": "Stopping", "i-3": "Running"})
        time.sleep(1)
        self.assertEqual(self.statuses("cn-hangzhou", ["i-1", "i-2", "i-3"]),
                         {"i-1": "Stopped", "i-2": "Stopped", "i-3": "Running"})
        status, body = self.call("cn-hangzhou", "ListInstances")
        self.assertEqual([(i["InstanceId"], i["RegionId"], i["Status"]) for i in body["Instances"]],
                         [("i-1", "cn-hangzhou", "Stopped"), ("i-2", "cn-hangzhou", "Stopped"),
                          ("i-3", "cn-hangzhou", "Running")])

    def test_refused_status_changes_change_nothing(self):
        self.serve({"cn-shenzhen": {"instances": [{"id": "i-run"}, {"id": "i-off", "status": "Stopped"},
                                                  {"id": "i-busy", "status": "Upgrading"}]}})
        wrong = (403, "IncorrectInstanceStatus")
        cases = [
            ("stop a stopped one among running", "StopInstances", {"InstanceIds": ["i-run", "i-off"]}, wrong),
            ("stop one that is upgrading", "StopInstances", {"InstanceIds": ["i-busy"]}, wrong),
            ("start a running one", "StartInstances", {"InstanceIds": ["i-off", "i-run"]}, wrong),
            ("single stop of a stopped one", "StopInstance", {"InstanceId": "i-off"}, wrong),
            ("single start of a running one", "StartInstance", {"InstanceId": "i-run"}, wrong),
            ("unknown id among known", "StopInstances", {"InstanceIds": ["i-run", "i-nope"]},
             (404, "InvalidInstanceId.NotFound")),
            ("single unknown id", "StartInstance", {"InstanceId": "i-nope"}, (404, "InvalidInstanceId.NotFound")),
            ("101 ids", "StopInstances", {"InstanceIds": ["i-run"] * 101}, (400, "InvalidParameter")),
            ("no ids", "StopInstances", {"InstanceIds": []}, (400, "InvalidParameter")),
            ("ids not a JSON array", "StartInstances", {"InstanceIds": "i-off"}, (400, "InvalidParameter")),
            ("65-character token", "StopInstances", {"InstanceIds": ["i-run"], "ClientToken": "t" * 65},
             (400, "InvalidParameter")),
        ]
        for name, action, params, expected in cases:
            with self.subTest(name):
                status, body = self.call("cn-shenzhen", action, **params)
                self.assertEqual((status, body["Code"]), expected, body)
                if status == 403:
                    self.assertEqual(body["Message"], "The current status of the resource does not support "
                                                      "this operation.")
                self.assertEqual(self.statuses("cn-shenzhen", ["i-run", "i-off", "i-busy"]),
                                 {"i-run": "Running", "i-off": "Stopped", "i-busy": "Upgrading"})
        status, body = self.call("cn-shenzhen", "StopInstances", InstanceIds=["i-run"], ClientToken="t" * 64)
        self.assertEqual(status, 200, body)

    def test_client_token_repeats_the_success_and_nothing_else(self):
        self.serve({"eu-central-1": {"instances": [{"id": "i-1"}, {"id": "i-2"}]}})
        stop = {"InstanceIds": ["i-1", "i-2"], "ClientToken": "tok"}
        for _ in range(2):
            self.assertEqual(self.call("eu-central-1", "StopInstances", **stop)[0], 200)
        self.assertEqual([r.get("replayed", False) for r in self.sim.requests()[-2:]], [False, True])
        self.assertEqual(self.call("eu-central-1", "StopInstances", InstanceIds=["i-1"], ClientToken="tok")[0],
                         403, "another id list is another call")
        self.assertEqual(self.call("eu-central-1", "StartInstances", **stop)[0], 200)
        self.assertEqual(self.statuses("eu-central-1", ["i-1", "i-2"]), {"i-1": "Running", "i-2": "Running"})
        self.assertEqual(self.call("eu-central-1", "StopInstances", **stop)[0], 200)  # replayed: still running
        self.assertEqual(self.statuses("eu-central-1", ["i-1", "i-2"]), {"i-1": "Running", "i-2": "Running"})

    def test_listings_and_packages(self):
        gib = 1 << 30
        self.serve({"ap-northeast-1": {
            "total_count": 9, "repeat_page": True,
            "instances": [{"id": "i-1", "remaining": 3 * gib, "total": 10 * gib, "overflow": 7},
                          {"id": "i-2", "no_package": True, "remaining": 5, "total": 10},
                          {"id": "i-3", "hidden": True}, {"id": "i-4"}, {"id": "i-5"}]}})
        status, body = self.call("ap-northeast-1", "ListInstanceStatus", PageSize="2", PageNumber="2")
        self.assertEqual((body["TotalCount"], body["PageNumber"], body["PageSize"]), (4, 2, 2), body)
        self.assertEqual([s["InstanceId"] for s in body["InstanceStatuses"]], ["i-4", "i-5"])
        self.assertEqual(self.statuses("ap-northeast-1", ["i-9", "i-3", "i-1"]), {"i-3": "Running", "i-1": "Running"})
        self.assertEqual(self.call("ap-northeast-1", "ListInstanceStatus", InstanceIds=["i-1"] * 101)[1]["Code"],
                         "InvalidParameter")
        pages = [self.call("ap-northeast-1", "ListInstances", PageSize="2", PageNumber=str(n))[1] for n in (1, 2)]
        for page in pages:
            self.assertEqual(page["TotalCount"], 9)
            self.assertEqual([i["InstanceId"] for i in page["Instances"]], ["i-1", "i-2"])
        status, body = self.call("ap-northeast-1", "ListInstancesTrafficPackages", InstanceIds=["i-1", "i-2"])
        self.assertEqual(body["InstanceTrafficPackageUsages"], [
            {"InstanceId": "i-1", "TrafficUsed": 7 * gib, "TrafficPackageTotal": 10 * gib,
             "TrafficPackageRemaining": 3 * gib, "TrafficOverflow": 7},
            {"InstanceId": "i-2", "TrafficUsed": 0, "TrafficPackageTotal": 0, "TrafficPackageRemaining": 0,
             "TrafficOverflow": 0}])

    def test_regions_and_addresses(self):
        self.serve({"cn-beijing": {"instances": [{"id": "i-1", "inner_ip": "172.16.0.5", "public_ip": ""},
                                                 {"id": "i-2"}, {"id": "i-3"}]},
                    "me-east-1": {"local_name": "Dubai"}, "eu-west-1": {}})
        # Asked where the account has nothing, and without a RegionId, as a first call would be.
        q = {}
        host = "swas.cn-hongkong.aliyuncs.com"
        status, body = self.post(q, signed_headers(q, host=host, action="ListRegions"), host=host)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["Regions"], [
            {"RegionId": "cn-beijing", "LocalName": "华北2（北京）", "RegionEndpoint": "swas.cn-beijing.aliyuncs.com"},
            {"RegionId": "me-east-1", "LocalName": "Dubai", "RegionEndpoint": "swas.me-east-1.aliyuncs.com"},
            {"RegionId": "eu-west-1", "LocalName": "英国（伦敦）", "RegionEndpoint": "swas.eu-west-1.aliyuncs.com"}])
        q = {"RegionId": "cn-beijing"}
        status, body = self.post(q, signed_headers(q, host=host, action="ListRegions"), host=host)
        self.assertEqual((status, body["Code"]), (400, "InvalidRegionId"))

        status, body = self.call("cn-beijing", "ListInstances", PageSize="2", PageNumber="2")
        self.assertEqual(body["Instances"][0]["InstanceId"], "i-3")
        rows = self.call("cn-beijing", "ListInstances")[1]["Instances"]
        self.assertEqual([(r["InnerIpAddress"], r["PublicIpAddress"]) for r in rows][0], ("172.16.0.5", ""))
        defaults = [a for r in rows[1:] for a in (r["InnerIpAddress"], r["PublicIpAddress"])]
        self.assertEqual(len(set(defaults)), 4, defaults)
        self.assertEqual(rows[2]["PublicIpAddress"], body["Instances"][0]["PublicIpAddress"], "same on every page")

    def rules(self, region, instance, **page):
        status, body = self.call(region, "ListFirewallRules", InstanceId=instance, **page)
        self.assertEqual(status, 200, body)
        return body

    def test_firewall_rules_close_and_open_one_at_a_time(self):
        self.serve({"ap-southeast-1": {"instances": [{"id": "i-1"}, {"id": "i-2"}]}})
        body = self.rules("ap-southeast-1", "i-1")
        self.assertEqual((body["TotalCount"], body["PageNumber"], body["PageSize"]), (3, 1, 10))
        rules = body["FirewallRules"]
        self.assertEqual([(r["Port"], r["Protocol"], r["SourceCidrIp"], r["Status"]) for r in rules],
                         [(p, "TCP", "0.0.0.0/0", "Enabled") for p in ("22", "80", "443")])
        self.assertEqual(sorted(rules[0]), ["Port", "Protocol", "Remark", "RuleId", "SourceCidrIp", "Status"])
        other = self.rules("ap-southeast-1", "i-2")["FirewallRules"]
        self.assertFalse({r["RuleId"] for r in rules} & {r["RuleId"] for r in other}, "ids are per rule")
        page = self.rules("ap-southeast-1", "i-1", PageSize="2", PageNumber="2")
        self.assertEqual([r["Port"] for r in page["FirewallRules"]], ["443"])

        http = rules[1]["RuleId"]
        close = {"InstanceId": "i-1", "RuleId": http, "ClientToken": "close-80"}
        for _ in range(2):
            self.assertEqual(self.call("ap-southeast-1", "DisableFirewallRule", **close)[0], 200)
        self.assertEqual([(r.get("replayed", False), r.get("rule_after")) for r in self.sim.requests()[-2:]],
                         [(False, "Disabled"), (True, None)])
        self.assertEqual([r["Status"] for r in self.rules("ap-southeast-1", "i-1")["FirewallRules"]],
                         ["Enabled", "Disabled", "Enabled"])
        self.assertEqual([r["Status"] for r in self.rules("ap-southeast-1", "i-2")["FirewallRules"]],
                         ["Enabled"] * 3)
        wrong = (403, "IncorrectFirewallRuleStatus")
        cases = [
            ("close a closed rule under a new token", "DisableFirewallRule",
             {"InstanceId": "i-1", "RuleId": http, "ClientToken": "again"}, wrong),
            ("open an open rule", "EnableFirewallRule", {"InstanceId": "i-1", "RuleId": rules[0]["RuleId"]}, wrong),
            ("another instance's rule", "EnableFirewallRule", {"InstanceId": "i-2", "RuleId": http},
             (404, "InvalidFirewallRuleId.NotFound")),
            ("unknown instance", "DisableFirewallRule", {"InstanceId": "i-9", "RuleId": http},
             (404, "InvalidInstanceId.NotFound")),
            ("no rule", "DisableFirewallRule", {"InstanceId": "i-1"}, (400, "MissingParameter")),
            ("listing without an instance", "ListFirewallRules", {}, (400, "MissingParameter")),
        ]
        for name, action, params, expected in cases:
            with self.subTest(name):
                status, body = self.call("ap-southeast-1", action, **params)
                self.assertEqual((status, body["Code"]), expected, body)
        self.assertEqual([r["Status"] for r in self.rules("ap-southeast-1", "i-1")["FirewallRules"]],
                         ["Enabled", "Disabled", "Enabled"])
        status, body = self.call("ap-southeast-1", "EnableFirewallRule", InstanceId="i-1", RuleId=http)
        self.assertEqual(status, 200, body)
        self.assertEqual([r["Status"] for r in self.rules("ap-southeast-1", "i-1")["FirewallRules"]],
                         ["Enabled"] * 3)

    def test_a_person_changes_rules_between_calls(self):
        self.serve({"us-east-1": {"instances": [{"id": "i-1", "firewall": [
            {"id": "ssh", "port": 22, "remark": "SSH"}, {"id": "web", "port": "80", "status": "Disabled"},
            {"id": "tls", "port": "443", "status": "Disabled"}, {"id": "dns", "port": "53", "protocol": "UDP"}]}]}})
        before = self.rules("us-east-1", "i-1")["FirewallRules"]
        self.assertEqual([(r["RuleId"], r["Port"], r["Status"]) for r in before],
                         [("ssh", "22", "Enabled"), ("web", "80", "Disabled"), ("tls", "443", "Disabled"),
                          ("dns", "53", "Enabled")])
        for change in ({"rule": "web", "delete": True}, {"port": "443", "set": {"port": "8443"}},
                       {"rule": "dns", "set": {"status": "Disabled"}},
                       {"add": {"id": "db", "port": "3306/3307", "cidr": "10.0.0.0/8"}}):
            self.sim.person_changes_firewall("us-east-1", "i-1", change)
        for _ in range(2):  # each change happens once, however often the rules are read
            after = self.rules("us-east-1", "i-1")["FirewallRules"]
            self.assertEqual([(r["RuleId"], r["Port"], r["SourceCidrIp"], r["Status"]) for r in after],
                             [("ssh", "22", "0.0.0.0/0", "Enabled"), ("tls", "8443", "0.0.0.0/0", "Disabled"),
                              ("dns", "53", "0.0.0.0/0", "Disabled"), ("db", "3306/3307", "10.0.0.0/8", "Enabled")])
        status, body = self.call("us-east-1", "EnableFirewallRule", InstanceId="i-1", RuleId="web")
        self.assertEqual((status, body["Code"]), (404, "InvalidFirewallRuleId.NotFound"))
        self.assertEqual(self.call("us-east-1", "EnableFirewallRule", InstanceId="i-1", RuleId="dns")[0], 200)


if __name__ == "__main__":
    unittest.main()
