"""End-to-end runs of the test build of traffic-guard against the local service simulator.

The binary under test is traffic-guard-standin: the same code as the shipped tool, but its
compiled-in halt program is a stand-in script in the build tree that only records its
arguments. setUpModule proves that before anything runs. The service's host name is fixed in
the tool, so every run reaches the simulator through a proxy (our CONNECT proxy, tinyproxy or
microsocks), or, for direct connections, inside a private network namespace whose /etc/hosts
points the name at 127.0.0.1. No packet leaves the machine.

Environment: TG_STANDIN (the binary), TG_STANDIN_SHUTDOWN (its compiled-in halt program),
TG_SOURCE_DIR.
"""

import json
import os
import platform
import re
import struct
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ["TG_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "sim"))
import harness  # noqa: E402

STANDIN = os.environ["TG_STANDIN"]
STANDIN_SHUTDOWN = os.environ["TG_STANDIN_SHUTDOWN"]

HOST = harness.HOST
AK, SK = "LTAI-e2e-key-id", "e2e-Secret-Value-7f3a"
REGION, INSTANCE = "cn-hongkong", "i-e2e0001"
URL = f"https://{HOST}/?InstanceIds=%5B%22{INSTANCE}%22%5D&RegionId={REGION}"
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
SHUTDOWN = "SHUTDOWN"
ARCH = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())

H = None  # the module's harness: simulator, CONNECT proxy, test CA
SIM = None
PROXY = None


def prove_standin():
    """The binary must be the test build, and its halt program our recording script."""
    if os.path.basename(STANDIN) != "traffic-guard-standin":
        raise RuntimeError(f"refusing to run {STANDIN}: only the stand-in build may run here")
    if os.path.realpath(STANDIN_SHUTDOWN) in ("/sbin/shutdown", "/usr/sbin/shutdown"):
        raise RuntimeError("the stand-in halt program is the real one")
    with open(os.path.join(SOURCE_DIR, "tests", "standin", "shutdown"), "rb") as f:
        script = f.read()
    with open(STANDIN_SHUTDOWN, "rb") as f:
        if f.read() != script:
            raise RuntimeError(f"{STANDIN_SHUTDOWN} is not the stand-in script")
    if not os.access(STANDIN_SHUTDOWN, os.X_OK):
        raise RuntimeError(f"{STANDIN_SHUTDOWN} is not executable")
    if elf_section(STANDIN, ".tg_halt_path") != STANDIN_SHUTDOWN.encode() + b"\0":
        raise RuntimeError(f"{STANDIN} does not have {STANDIN_SHUTDOWN} compiled in")


def elf_section(path, name):
    """The bytes of one section of a 64-bit little-endian ELF file, or None. The halt path
    lives in a section of its own because an optimising build may assemble a string
    literal from pieces, where a search of the whole file would not find it."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:6] != b"\x7fELF\x02\x01":
        return None
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)

    def header(i):
        # name offset, type, then offset and size of the section's bytes
        sh_name, sh_type = struct.unpack_from("<II", data, shoff + i * shentsize)
        sh_offset, sh_size = struct.unpack_from("<QQ", data, shoff + i * shentsize + 0x18)
        return sh_name, sh_type, sh_offset, sh_size

    _, _, names_offset, names_size = header(shstrndx)
    names = data[names_offset:names_offset + names_size]
    for i in range(shnum):
        sh_name, sh_type, offset, size = header(i)
        if names[sh_name:names.index(b"\0", sh_name)] == name.encode():
            return data[offset:offset + size] if sh_type != 8 else None  # 8: SHT_NOBITS
    return None


def setUpModule():
    global H, SIM, PROXY
    prove_standin()
    H = harness.Harness()
    try:
        SIM = H.simulator({})
        PROXY = H.connect_proxy(SIM.port)
    except Exception:
        H.close()
        raise


def tearDownModule():
    H.close()


def traffic(remaining=None, first=None, more=(), request_id="R-1", used=107374182400):
    """A traffic-package body with the remainder written exactly as given (a JSON literal;
    None leaves the key out). A configuration file's run holds the answer to the service's
    contract, so it wants `used` to add up with the remainder to the 1 TiB total."""
    def usage(inst, rem):
        fields = [f'"InstanceId":"{inst}"', f'"TrafficUsed":{used}',
                  '"TrafficPackageTotal":1099511627776']
        if rem is not None:
            fields.append(f'"TrafficPackageRemaining":{rem}')
        fields.append('"TrafficOverflow":0')
        return "{" + ",".join(fields) + "}"
    items = [first if first is not None else usage(INSTANCE, remaining)]
    items += [usage(f"i-other{n}", r) for n, r in enumerate(more)]
    return (f'{{"RequestId":"{request_id}","InstanceTrafficPackageUsages":[' + ",".join(items) + "]}")


class Run:
    def __init__(self, proc, standin_calls):
        self.rc = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")
        self.standin_calls = standin_calls

    def __repr__(self):
        return f"exit {self.rc}\n--- stdout\n{self.out}--- stderr\n{self.err}--- stand-in: {self.standin_calls!r}"


class GuardCase(unittest.TestCase):
    """Runs against the module's simulator through the module's CONNECT proxy."""

    def serve(self, response, secrets=None, **scenario):
        SIM.set_scenario({"secrets": secrets if secrets is not None else {AK: SK},
                          "default": response, **scenario})
        SIM.clear()
        PROXY.clear()

    def guard(self, *args, threshold="1000", env=None, proxy=True, trust=True, prefix=(),
              base_args=None):
        """Runs the stand-in build; args replace the default five arguments when given."""
        if not args:
            args = (base_args if base_args is not None else [AK, SK, REGION, INSTANCE]) + ([threshold] if threshold is not None else [])
        prove_standin()
        d = tempfile.mkdtemp(dir=H.dir)
        standin_log = os.path.join(d, "standin.log")
        open(standin_log, "w").close()
        # A file's halt keeps its readings: per run unless the test names a directory.
        e = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "UTC", "TG_STANDIN_LOG": standin_log,
             "STATE_DIRECTORY": os.path.join(d, "state")}
        if proxy:
            e["HTTPS_PROXY"] = PROXY.url
        if trust:
            e["SSL_CERT_FILE"] = H.certs["ca"]
        e.update(env or {})
        e = {k: v for k, v in e.items() if v is not None}
        proc = subprocess.run([*prefix, STANDIN, *args], env=e, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)
        with open(standin_log) as f:
            run = Run(proc, f.read())
        secret = args[1] if len(args) > 1 else ""
        if len(secret) > 3:
            self.assertNotIn(secret, run.out + run.err, "the secret must never be shown")
        return run

    # Outcome checks.

    def assertLogged(self, run, remainder):
        self.assertEqual(run.rc, 0, run)
        self.assertRegex(run.out, r"^map\[body:map\[.*\] headers:map\[.*\] statusCode:200\]\n\Z", run)
        self.assertRegex(run.err, rf"^{STAMP}剩余流量： {remainder}\n\Z", run)
        self.assertEqual(run.standin_calls, "", run)

    def assertShutdown(self, run, failure=None):
        self.assertEqual(run.rc, 0, run)
        lines = run.out.split("\n")
        self.assertRegex(lines[0], r"^map\[body:map\[.*statusCode:200\]$", run)
        self.assertEqual(lines[1:], ["traffic-guard-standin-shutdown -h now", ""], run)
        expected = rf"^{STAMP}执行系统关机\.\.\.\n"
        if failure:
            expected += rf"{STAMP}关机命令执行失败: {re.escape(failure)}\n"
        self.assertRegex(run.err, expected + r"\Z", run)
        self.assertEqual(run.standin_calls, "-h now\n", run)

    def assertFailed(self, run, first_line=None, result_line=False):
        """Exit 2 without running the halt program; the first stderr line, when given, is a
        regular expression."""
        self.assertEqual(run.rc, 2, run)
        self.assertEqual(run.standin_calls, "", run)
        if result_line:
            self.assertRegex(run.out, r"^map\[body:.*statusCode:200\]\n\Z", run)
        else:
            self.assertEqual(run.out, "", run)
        self.assertTrue(run.err.strip(), run)
        if first_line:
            self.assertRegex(run.err.split("\n")[0], first_line, run)


class Decisions(GuardCase):
    def test_remainder_and_threshold(self):
        cases = [  # (TrafficPackageRemaining as sent, threshold argument, logged remainder or SHUTDOWN)
            ("0", None, 0),                      # zero never shuts down; threshold not even read
            ("0", "999", 0),
            (None, None, 0),                     # missing key counts as zero
            ("null", "5", 0),
            ("500", "500", SHUTDOWN),            # equality shuts down
            ("501", "500", 501),
            ("1", "abc", 1),                     # abc converts to 0
            ("-5", "abc", SHUTDOWN),             # ... which reaches a negative remainder
            ("-5", "-6", -5),
            ("1.5e3", "1499", 1500),             # number text converted leniently
            ("1.5e3", "1500", SHUTDOWN),
            ('"1500"', "1499", 1500),            # a string remainder too
            ("1", "1e30", 1),                    # out of range -> most negative, never shuts down
            ("500", "0x1F4", SHUTDOWN),          # hexadecimal threshold
            ("1.9", "1", SHUTDOWN),              # truncated toward zero
            ("9223372036854775807", "9223372036854775807", SHUTDOWN),
        ]
        for remaining, threshold, want in cases:
            with self.subTest(remaining=remaining, threshold=threshold):
                self.serve({"body": traffic(remaining)})
                run = self.guard(threshold=threshold)
                if want == SHUTDOWN:
                    self.assertShutdown(run)
                else:
                    self.assertLogged(run, want)
                self.assertEqual(len(SIM.requests()), 1)

    def test_only_the_first_package_counts(self):
        self.serve({"body": traffic("100", more=["1"])})
        self.assertLogged(self.guard(threshold="50"), 100)
        self.serve({"body": traffic("1", more=["100000"])})
        self.assertShutdown(self.guard(threshold="50"))

    def test_failing_halt_program_is_logged_and_exit_is_zero(self):
        self.serve({"body": traffic("10")})
        self.assertShutdown(self.guard(threshold="10", env={"TG_STANDIN_EXIT": "1"}),
                            failure="exit status 1")

    def test_unusable_result_fails_after_the_result_line(self):
        cases = [
            ("empty list", '{"RequestId":"R","InstanceTrafficPackageUsages":[]}', "5"),
            ("no list", '{"RequestId":"R"}', "5"),
            ("list of numbers", '{"RequestId":"R","InstanceTrafficPackageUsages":[1]}', "5"),
            ("four arguments and a remainder", traffic("7"), None),
        ]
        for name, body, threshold in cases:
            with self.subTest(name):
                self.serve({"body": body})
                self.assertFailed(self.guard(threshold=threshold), result_line=True)

    def test_missing_arguments_fail_before_any_request(self):
        for args in ([], [AK], [AK, SK], [AK, SK, REGION]):
            with self.subTest(count=len(args)):
                self.serve({"body": traffic("1")})
                run = self.guard(*args) if args else self.guard(base_args=[], threshold=None)
                self.assertFailed(run)
                self.assertEqual(SIM.requests(), [])


class ResultLine(GuardCase):
    def test_exact_print_form(self):
        body = ('{"RequestId":"R-7","InstanceTrafficPackageUsages":[{"TrafficUsed":1.50,'
                '"InstanceId":"i-e2e0001","TrafficPackageRemaining":0,"TrafficPackageTotal":1e3,'
                '"TrafficOverflow":null,"Extra":{"z":true,"a":[1,"x",null],"M":{},"s":"two words"}}]}')
        self.serve({"body": body, "headers": [["x-acs-request-id", "R-7"], ["X-Dup", "one"],
                                              ["X-Dup", "two"]]})
        run = self.guard(threshold=None)
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(
            run.out,
            "map[body:map[InstanceTrafficPackageUsages:[map[Extra:map[M:map[] a:[1 x <nil>] "
            "s:two words z:true] InstanceId:i-e2e0001 TrafficOverflow:<nil> "
            "TrafficPackageRemaining:0 TrafficPackageTotal:1e3 TrafficUsed:1.50]] RequestId:R-7] "
            f"headers:map[content-length:{len(body)} content-type:application/json;charset=utf-8 "
            "x-acs-request-id:R-7 x-dup:one] statusCode:200]\n")

    def test_gzip_answer_is_decoded_and_loses_its_encoding_headers(self):
        body = traffic("1", request_id="R-gz")
        self.serve({"body": body, "gzip": True})
        run = self.guard(threshold="0")
        self.assertLogged(run, 1)
        self.assertEqual(run.out, "map[body:map[InstanceTrafficPackageUsages:[map[InstanceId:i-e2e0001 "
                         "TrafficOverflow:0 TrafficPackageRemaining:1 TrafficPackageTotal:1099511627776 "
                         "TrafficUsed:107374182400]] RequestId:R-gz] "
                         "headers:map[content-type:application/json;charset=utf-8] statusCode:200]\n")

    def test_redirect_is_followed(self):
        self.serve({"status": 302, "headers": [["Location", "/moved"]]},
                   routes={"/moved": {"body": traffic("3")}})
        self.assertLogged(self.guard(threshold="2"), 3)
        self.assertEqual([r["path"] for r in SIM.requests()], ["/", "/moved"])

    def test_endless_redirects_stop_after_ten(self):
        self.serve({"status": 302, "headers": [["Location", "/loop"]]},
                   routes={"/loop": {"status": 301, "headers": [["Location", "/loop"]]}})
        run = self.guard()
        # The error names the call's method; the URL may be the last one asked for.
        self.assertFailed(run, rf'^panic: Post "https://{re.escape(HOST)}/[^"]*": stopped after 10 redirects$')
        self.assertEqual(len(SIM.requests()), 11)


class ErrorResponses(GuardCase):
    def sdk_error(self, status, code, message, data):
        return (f"panic: SDKError:\n   StatusCode: {status}\n   Code: {code}\n"
                f"   Message: {message}\n   Data: {json.dumps(data, separators=(',', ':'), sort_keys=True)}\n")

    def test_error_bodies_become_sdk_error_text(self):
        xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error>\n  <RequestId>R-500</RequestId>\n'
               f"  <HostId>{HOST}</HostId>\n  <Code>InternalError</Code>\n"
               "  <Message>The request processing has failed due to some unknown error.</Message>\n</Error>\n")
        cases = [
            ("403 json", {"status": 403, "body": '{"Code":"Forbidden","Message":"a<b","RequestId":"R1"}'},
             self.sdk_error(403, "Forbidden", "code: 403, a<b request id: R1",
                            {"Code": "Forbidden", "Message": "a<b", "RequestId": "R1", "statusCode": 403})),
            ("500 xml", {"status": 500, "xml": xml},
             self.sdk_error(500, "InternalError", "code: 500, The request processing has failed due to "
                            "some unknown error. request id: R-500",
                            {"Code": "InternalError", "HostId": HOST, "Message": "The request processing "
                             "has failed due to some unknown error.", "RequestId": "R-500", "statusCode": 500})),
            ("404 lower-case keys",
             {"status": 404, "body": '{"code":"InvalidInstanceId.NotFound","message":"No such instance.",'
                                     '"requestId":"R-404","statusCode":999}'},
             self.sdk_error(404, "InvalidInstanceId.NotFound", "code: 404, No such instance. request id: R-404",
                            {"code": "InvalidInstanceId.NotFound", "message": "No such instance.",
                             "requestId": "R-404", "statusCode": 404})),
            ("empty object", {"status": 503, "body": "{}"},
             self.sdk_error(503, "<nil>", "code: 503, <nil> request id: <nil>", {"statusCode": 503})),
        ]
        for name, response, expected in cases:
            with self.subTest(name):
                self.serve(response)
                run = self.guard()
                self.assertFailed(run)
                self.assertTrue(run.err.startswith(expected), run)
                self.assertEqual(len(SIM.requests()), 1, "the command makes exactly one attempt")

    def test_wrong_secret_is_refused_by_the_service(self):
        self.serve({"body": traffic("1")})
        run = self.guard(AK, "not-the-Secret", REGION, INSTANCE, "5")
        self.assertFailed(run)
        (seen,) = SIM.requests()
        self.assertEqual(seen["rejected"], "SignatureDoesNotMatch")
        request_id = "SIM-%04d" % seen["n"]
        self.assertTrue(run.err.startswith(self.sdk_error(
            400, "SignatureDoesNotMatch", f"code: 400, Specified signature does not match our "
            f"calculation. request id: {request_id}",
            {"Code": "SignatureDoesNotMatch", "HostId": HOST,
             "Message": "Specified signature does not match our calculation.",
             "Recommend": "https://api.aliyun.com/troubleshoot?q=SignatureDoesNotMatch",
             "RequestId": request_id, "statusCode": 400})), run)

    def test_unknown_key_id_is_refused(self):
        self.serve({"body": traffic("1")}, secrets={"someone-else": SK})
        run = self.guard()
        self.assertFailed(run, r"^panic: SDKError:$")
        self.assertIn("   Code: InvalidAccessKeyId.NotFound\n", run.err)

    def test_empty_secret_signs_with_empty_key_material(self):
        # Without a secret the client has no credential at all: the key id goes out empty too.
        self.serve({"body": traffic("4")}, secrets={"": ""})
        self.assertLogged(self.guard(AK, "", REGION, INSTANCE, "1"), 4)
        (seen,) = SIM.requests()
        self.assertEqual(seen["access_key_id"], "")

    def test_unreadable_bodies_fail_with_the_readers_text(self):
        xml_spaced = {"status": 500, "xml": "<Error><Code>X</Code></Error>",
                      "content_type": "text/xml; charset=utf-8"}
        cases = [
            ("html page", {"body": "<html><body>Bad gateway</body></html>", "content_type": "text/html"},
             r"^panic: invalid character '<' looking for beginning of value$"),
            ("xml with other content type", xml_spaced,
             r"^panic: invalid character '<' looking for beginning of value$"),
            ("empty body", {"body": ""}, r"^panic: <nil> is not a \S+$"),
            ("white space", {"body": " \n"}, r"^panic: EOF$"),
            ("truncated", {"body": '{"RequestId":'}, r"^panic: unexpected EOF$"),
            ("array", {"body": '[1,"a"]'}, r"^panic: \[1 a\] is not a \S+$"),
            ("broken key", {"body": '{"a" 1}'}, r"^panic: invalid character '1' after object key$"),
        ]
        for name, response, first_line in cases:
            with self.subTest(name):
                self.serve(response)
                self.assertFailed(self.guard(), first_line)


class RequestOnTheWire(GuardCase):
    def test_request_as_the_service_sees_it(self):
        self.serve({"body": traffic("1")})
        self.assertLogged(self.guard(threshold="0"), 1)
        (seen,) = SIM.requests()
        self.assertNotIn("rejected", seen)
        self.assertEqual((seen["method"], seen["target"]), ("POST", URL.split(HOST)[1]))
        self.assertEqual(seen["body"], "")
        names = [n for n, _ in seen["headers"]]
        values = dict(seen["headers"])
        self.assertEqual(names[:3], ["Host", "User-Agent", "Content-Length"], seen["headers"])
        self.assertEqual(names[-1], "Accept-Encoding", seen["headers"])
        self.assertEqual(names[3:-1], ["Authorization", "accept", "x-acs-action", "x-acs-content-sha256",
                                       "x-acs-date", "x-acs-signature-nonce", "x-acs-version"])
        self.assertEqual(values["Host"], HOST)
        self.assertEqual(values["Content-Length"], "0")
        self.assertEqual(values["Accept-Encoding"], "gzip")
        self.assertEqual(values["accept"], "application/json")
        self.assertEqual(values["x-acs-action"], "ListInstancesTrafficPackages")
        self.assertEqual(values["x-acs-version"], "2020-06-01")
        self.assertEqual(values["x-acs-content-sha256"],
                         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
        self.assertRegex(values["User-Agent"], rf"^\S+ \(linux; {ARCH}\) \S+/\S+ Core/0\.01 \S+/1$")
        self.assertRegex(values["Authorization"],
                         rf"^ACS3-HMAC-SHA256 Credential={AK},SignedHeaders=host;x-acs-action;"
                         r"x-acs-content-sha256;x-acs-date;x-acs-signature-nonce;x-acs-version,"
                         r"Signature=[0-9a-f]{64}$")

    def test_arguments_are_passed_unchanged_and_signed_as_sent(self):
        region, instance = "cn hong+kong*~", "i-ä/1 x*~"
        self.serve({"body": traffic("2")})
        self.assertLogged(self.guard(AK, SK, region, instance, "1"), 2)
        (seen,) = SIM.requests()
        self.assertNotIn("rejected", seen)
        self.assertEqual(seen["params"], {"InstanceIds": f'["{instance}"]', "RegionId": region})
        self.assertEqual(seen["query"], "InstanceIds=%5B%22i-%C3%A4%2F1+x%2A~%22%5D&RegionId=cn+hong%2Bkong%2A~")

    def test_debug_trace_goes_to_stdout_ahead_of_the_result(self):
        self.serve({"body": traffic("1")})
        run = self.guard(threshold="0", env={"DEBUG": "x,acs"})
        self.assertEqual(run.rc, 0, run)
        lines = run.out.rstrip("\n").split("\n")
        self.assertEqual(lines[0], f"> POST {URL}")
        self.assertIn(f"> x-acs-action: ListInstancesTrafficPackages", lines)
        self.assertIn("< HTTP/1.1 200 OK", lines)
        self.assertTrue(lines[-1].startswith("map[body:"), run)
        for off in ("ACS", " acs"):
            with self.subTest(DEBUG=off):
                run = self.guard(threshold="0", env={"DEBUG": off})
                self.assertTrue(run.out.startswith("map[body:"), run)


class Connections(GuardCase):
    def test_closed_without_answer(self):
        self.serve({"close": True})
        run = self.guard()
        self.assertFailed(run, rf'^panic: Post "{re.escape(URL)}": .+$')
        self.assertEqual(len(SIM.requests()), 1, "no second attempt")

    def test_untrusted_certificate(self):
        self.serve({"body": traffic("1")})
        run = self.guard(trust=False)
        self.assertFailed(run, rf'^panic: Post "{re.escape(URL)}": tls: failed to verify certificate: '
                               r"x509: certificate signed by unknown authority$")
        self.assertTrue(all("tls_error" in r for r in SIM.requests()))

    def test_certificate_for_another_host(self):
        other = H.simulator({"secrets": {AK: SK}, "default": {"body": traffic("1")}}, wrong_host=True)
        proxy = H.connect_proxy(other.port)
        run = self.guard(env={"HTTPS_PROXY": proxy.url})
        self.assertFailed(run, rf'^panic: Post "{re.escape(URL)}": tls: failed to verify certificate: .+$')
        self.assertTrue(all("tls_error" in r for r in other.requests()))

    def test_proxy_variables(self):
        cases = [  # (environment, reaches the service through the proxy)
            ({"HTTPS_PROXY": None, "https_proxy": PROXY.url}, True),
            ({"HTTPS_PROXY": "", "https_proxy": PROXY.url}, True),      # empty counts as unset
            ({"NO_PROXY": f"example.com, {HOST}"}, True),             # parts are not trimmed
            ({"NO_PROXY": HOST.upper()}, True),                       # nor case-folded
            ({"NO_PROXY": ".aliyuncs.com,aliyuncs.com"}, True),       # no suffix matching
            ({"NO_PROXY": "", "no_proxy": "other"}, True),
        ]
        for env, _ in cases:
            with self.subTest(env=env):
                self.serve({"body": traffic("1")})
                self.assertLogged(self.guard(threshold="0", env=env), 1)
                self.assertEqual([c["verdict"] for c in PROXY.connects()], [200])

    def test_bad_proxy_text_fails_before_connecting(self):
        self.serve({"body": traffic("1")})
        run = self.guard(env={"HTTPS_PROXY": "http://127.0.0.1:bad-port"})
        self.assertFailed(run)
        self.assertEqual(SIM.requests(), [])


class RealProxies(GuardCase):
    def test_tinyproxy_with_basic_auth(self):
        port = H.tinyproxy(PROXY.port, "tg-user", "tg-pa55")
        self.serve({"body": traffic("6")})
        run = self.guard(threshold="5", env={"HTTPS_PROXY": f"http://tg-user:tg-pa55@127.0.0.1:{port}",
                                             "DEBUG": "acs"})
        self.assertEqual(run.rc, 0, run)
        self.assertRegex(run.err, rf"^{STAMP}剩余流量： 6\n\Z")
        self.assertNotIn("tg-pa55", run.out + run.err, "proxy credentials stay out of the trace")
        self.assertNotIn("Proxy-Authorization", run.out)
        self.assertEqual(len(PROXY.connects()), 1, "tinyproxy passed the tunnel on")
        self.assertEqual(len(SIM.requests()), 1)

        self.serve({"body": traffic("6")})
        run = self.guard(env={"HTTPS_PROXY": f"http://tg-user:wrong@127.0.0.1:{port}"})
        self.assertFailed(run, rf'^panic: Post "{re.escape(URL)}": .+$')
        self.assertEqual(SIM.requests(), [])


class PrivateNetwork(GuardCase):
    """Direct connections and SOCKS5 run inside a private network namespace whose /etc/hosts
    maps the service's name to 127.0.0.1, with a simulator on 127.0.0.1:443 inside it.
    microsocks resolves names itself, so it runs inside too; it binds its outgoing
    connections to 127.0.0.2, which is how the simulator tells tunnelled requests from direct
    ones."""

    @classmethod
    def setUpClass(cls):
        cls.ns = H.namespace()
        cls.sim = H.simulator({}, prefix=cls.ns.prefix, port=443)
        cls.proxy = H.connect_proxy(443, prefix=cls.ns.prefix)
        cls.socks = H.microsocks("tg-user", "tg-pa55", prefix=cls.ns.prefix, bind_addr="127.0.0.2")

    def ns_run(self, env, threshold="0"):
        self.sim.set_scenario({"secrets": {AK: SK}, "default": {"body": traffic("9")}})
        self.sim.clear()
        self.proxy.clear()
        return self.guard(threshold=threshold, env=env, proxy=False, prefix=self.ns.prefix)

    def test_no_proxy_bypasses_the_proxy(self):
        run = self.ns_run({"HTTPS_PROXY": self.proxy.url, "NO_PROXY": f"example.com,{HOST}"})
        self.assertLogged(run, 9)
        self.assertEqual(self.proxy.connects(), [])
        self.assertEqual([r["peer"] for r in self.sim.requests()], ["127.0.0.1"])

    def test_without_no_proxy_the_proxy_is_used(self):
        self.assertLogged(self.ns_run({"https_proxy": self.proxy.url}), 9)
        self.assertEqual(len(self.proxy.connects()), 1)

    def test_http_proxy_is_ignored_for_https(self):
        self.assertLogged(self.ns_run({"HTTP_PROXY": self.proxy.url, "http_proxy": self.proxy.url}), 9)
        self.assertEqual(self.proxy.connects(), [])

    def test_socks5_proxy(self):
        run = self.ns_run({"HTTPS_PROXY": f"socks5://tg-user:tg-pa55@127.0.0.1:{self.socks}"})
        self.assertLogged(run, 9)
        self.assertEqual([r["peer"] for r in self.sim.requests()], ["127.0.0.2"])

        run = self.ns_run({"HTTPS_PROXY": f"socks5://tg-user:wrong@127.0.0.1:{self.socks}"})
        self.assertFailed(run, rf'^panic: Post "{re.escape(URL)}": .+$')
        self.assertEqual(self.sim.requests(), [])

    def test_no_network_at_all(self):
        # A fresh namespace with nothing but a downed loopback: the name cannot be looked up.
        # The proxy is out of reach too, so only a bypassed proxy ends in a failed lookup.
        run = self.guard(env={"NO_PROXY": HOST}, prefix=harness.empty_netns_prefix())
        self.assertFailed(run, rf'^panic: Post "{re.escape(URL)}": .*(lookup|resolve).*$')


if __name__ == "__main__":
    unittest.main()
