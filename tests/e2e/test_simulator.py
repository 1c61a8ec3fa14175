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


def signed_headers(query, secret=SK, date=None, nonce=None):
    date = date or time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    nonce = nonce or os.urandom(16).hex()
    empty = hashlib.sha256(b"").hexdigest()
    h = {"host": HOST, "x-acs-action": "ListInstancesTrafficPackages", "x-acs-content-sha256": empty,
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


class SimulatorChecks(unittest.TestCase):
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

    def post(self, query, headers, raw_query=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.proxy.port, context=self.ctx, timeout=10)
        conn.set_tunnel(HOST, 443)
        try:
            target = "/?" + (raw_query or urllib.parse.urlencode(sorted(query.items())))
            conn.request("POST", target, body=b"", headers=headers)
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read())
        finally:
            conn.close()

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


if __name__ == "__main__":
    unittest.main()
