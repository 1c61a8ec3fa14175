"""End-to-end runs of the fleet guard: the stand-in build with a configuration file against the
simulator's regions, each at its own host name, all reached through one CONNECT proxy that
brings those names (and the webhook receiver's) to 127.0.0.1.

Environment: TG_STANDIN, TG_STANDIN_SHUTDOWN, TG_SOURCE_DIR (as for test_guard).
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_guard import STANDIN, STAMP, Run, harness, prove_standin  # noqa: E402

AK, SK = "LTAI-fleet-key", "fleet-Secret-9c1e"
GIB = 1 << 30
TOTAL = 100 * GIB

H = None
SIM = None
PROXY = None


def setUpModule():
    global H, SIM, PROXY
    prove_standin()
    H = harness.Harness()
    try:
        SIM, PROXY = H.fleet_simulator({"secrets": {AK: SK}, "fleet": {}})
    except Exception:
        H.close()
        raise


def tearDownModule():
    H.close()


def inst(n, remaining, **extra):
    return {"id": f"i-{n}", "remaining": remaining, "total": TOTAL, **extra}


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    return json.dumps(v)


def config_text(instances=(), regions=(), webhook=None, top=None):
    # `top` may replace the key and the timeout too: each key is written once.
    head = {"access_key_id": AK, "access_key_secret": SK, "timeout": 60, **(top or {})}
    lines = [f"{k} = {toml_value(v)}" for k, v in head.items()]
    if webhook:
        lines.append("[webhook]")
        lines += [f"{k} = {toml_value(v)}" for k, v in webhook.items()]
    for table, entries in (("instance", instances), ("region", regions)):
        for e in entries:
            lines.append(f"[[{table}]]")
            lines += [f"{k} = {toml_value(v)}" for k, v in e.items()]
    return "\n".join(lines) + "\n"


class FleetCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=H.dir)
        self.state_dir = os.path.join(self.dir, "state")
        os.mkdir(self.state_dir, 0o700)

    def serve(self, regions, webhook=None):
        fleet = {"regions": regions}
        if webhook:
            fleet["webhook"] = webhook
        SIM.set_scenario({"secrets": {AK: SK}, "fleet": fleet})

    def guard(self, config, *options):
        prove_standin()
        path = os.path.join(self.dir, "fleet.toml")
        # An unchanged configuration is left alone, as its owner would: rewriting it would
        # look like an edit, which lists every region again.
        try:
            with open(path) as f:
                unchanged = f.read() == config
        except FileNotFoundError:
            unchanged = False
        if not unchanged:
            with open(path, "w") as f:
                f.write(config)
            os.chmod(path, 0o600)
        standin_log = os.path.join(self.dir, "standin.log")
        open(standin_log, "w").close()
        SIM.clear()
        PROXY.clear()
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "UTC", "TG_STANDIN_LOG": standin_log,
               "HTTPS_PROXY": PROXY.url, "SSL_CERT_FILE": H.certs["ca"], "STATE_DIRECTORY": self.state_dir}
        proc = subprocess.run([STANDIN, "--config", path, *options], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        with open(standin_log) as f:
            run = Run(proc, f.read())
        self.assertNotIn(SK, run.out + run.err, "the secret must never be shown")
        return run

    def api(self, action=None):
        return [r for r in SIM.requests() if not r.get("webhook") and (action is None or r.get("action") == action)]

    def hooks(self):
        return [json.loads(r["body"]) for r in SIM.requests() if r.get("webhook")]

    def state(self):
        with open(os.path.join(self.state_dir, "state.json")) as f:
            return json.load(f)


class ActInTime(FleetCase):
    def next_second(self):
        """Readings are kept by the second: the next run's must be a later one."""
        time.sleep(1.1)

    def test_lead_time_stops_on_the_forecast_and_says_why(self):
        regions = {"ap-southeast-1": {"instances": [inst("lead", 90 * GIB)]}}
        self.serve(regions)
        cfg = config_text(instances=[{"region": "ap-southeast-1", "id": "i-lead", "threshold": "10 GiB",
                                      "action": "stop", "lead_time": "1h"}],
                          webhook={"url": "https://hooks.sim.test/h", "format": "generic"})
        run = self.guard(cfg)  # one reading: no forecast is shown, none is invented
        self.assertRegex(run.err, rf"^{STAMP}i-lead ap-southeast-1: left 90 GiB of 100 GiB, threshold 10 GiB: ok\n\Z")

        self.next_second()
        regions["ap-southeast-1"]["instances"][0]["remaining"] = 90 * GIB - (1 << 20)  # a few GiB an hour
        self.serve(regions)
        run = self.guard(cfg)
        self.assertRegex(run.err, r": left 89\.9 GiB of 100 GiB, threshold 10 GiB, [0-9.]+ GiB/h, threshold in "
                                  r"[0-9]+ (d|h)[^:]*, empty in [^:]+: ok\n\Z")
        run = self.guard(cfg, "--dry-run")
        header, row = run.out.splitlines()
        self.assertIn("FORECAST", header)
        self.assertRegex(row, r"GiB/h, threshold in .* ok$")

        self.next_second()
        regions["ap-southeast-1"]["instances"][0]["remaining"] = 70 * GIB  # a burst
        self.serve(regions)
        run = self.guard(cfg)
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(len(self.api("StopInstances")), 1, run)
        self.assertRegex(run.err, r": left 70 GiB of 100 GiB, threshold 10 GiB, .*: stop \(forecast: threshold in "
                                  r"(under )?[0-9]+ min at [0-9.]+ [TGP]iB/h\)\n\Z")
        [hook] = self.hooks()
        self.assertEqual(hook["event"], "stop")
        self.assertRegex(hook["message"], r"iB/h, threshold in .*: forecast: threshold in ")
        self.assertEqual(len(self.state()["instances"]["ap-southeast-1/i-lead"]["history"]["samples"]), 3)


class Discovery(FleetCase):
    def test_every_page_is_read_and_traffic_asked_a_hundred_at_a_time(self):
        self.serve({"cn-beijing": {"instances": [inst(n, 50 * GIB) for n in range(250)]}})
        run = self.guard(config_text(regions=[{"name": "cn-beijing", "instances": "all",
                                               "threshold": "10 GiB", "action": "stop"}]))
        self.assertEqual(run.rc, 0, run)
        pages = [r["params"] for r in self.api("ListInstances")]
        self.assertEqual([(p["PageNumber"], p["PageSize"]) for p in pages], [("1", "100"), ("2", "100"), ("3", "100")])
        traffic = self.api("ListInstancesTrafficPackages")
        self.assertEqual([len(json.loads(r["params"]["InstanceIds"])) for r in traffic], [100, 100, 50])
        lines = run.err.splitlines()
        self.assertEqual(len(lines), 250, run)
        self.assertRegex(lines[0], rf"^{STAMP}i-0 cn-beijing: left 50 GiB of 100 GiB, threshold 10 GiB: ok$")
        self.assertEqual(self.api("StopInstances"), [])


class StopAndStart(FleetCase):
    def test_stop_once_then_start_after_renewal(self):
        regions = {"cn-shanghai": {"instances": [inst(1, 5 * GIB), inst(2, 60 * GIB)]}}
        self.serve(regions)
        cfg = config_text(
            instances=[{"region": "cn-shanghai", "id": "i-1", "threshold": "10 GiB", "action": "stop",
                        "start_when_renewed": True},
                       {"region": "cn-shanghai", "id": "i-2", "threshold": "10 GiB", "action": "stop"}],
            webhook={"url": "https://hooks.sim.test/hook/T0KEN-s3cret", "format": "generic"})
        run = self.guard(cfg)
        self.assertEqual(run.rc, 0, run)
        stops = self.api("StopInstances")
        self.assertEqual(len(stops), 1, run)
        self.assertEqual(json.loads(stops[0]["params"]["InstanceIds"]), ["i-1"])
        self.assertEqual(stops[0]["status_after"], "Stopped")
        token = stops[0]["params"]["ClientToken"]
        remembered = self.state()["instances"]["cn-shanghai/i-1"]
        self.assertEqual((remembered["stopToken"], remembered["stopped"]), (token, True))
        self.assertEqual(os.stat(os.path.join(self.state_dir, "state.json")).st_mode & 0o777, 0o600)
        self.assertEqual([h["event"] for h in self.hooks()], ["stop"])
        self.assertRegex(run.err, rf"{STAMP}i-1 cn-shanghai: left 5 GiB of 100 GiB, threshold 10 GiB: stop\n")

        run = self.guard(cfg)  # still below: stopped already, nothing sent
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(self.api("StopInstances"), [])
        self.assertEqual(self.hooks(), [])

        regions["cn-shanghai"]["instances"][0]["remaining"] = 100 * GIB  # renewed
        self.serve(regions)
        run = self.guard(cfg)
        self.assertEqual(run.rc, 0, run)
        starts = self.api("StartInstances")
        self.assertEqual(len(starts), 1, run)
        self.assertEqual(starts[0]["status_after"], "Running")
        self.assertEqual([h["event"] for h in self.hooks()], ["start"])
        self.assertNotIn("stopToken", self.state()["instances"]["cn-shanghai/i-1"])

    def test_warning_is_sent_once(self):
        self.serve({"cn-hangzhou": {"instances": [inst(1, 15 * GIB)]}})
        cfg = config_text(instances=[{"region": "cn-hangzhou", "id": "i-1", "threshold": "10 GiB",
                                      "action": "stop", "warn_at": "20%"}],
                          webhook={"url": "https://hooks.sim.test/w", "format": "generic"})
        for expected in (["warn"], []):
            run = self.guard(cfg)
            self.assertEqual(run.rc, 0, run)
            self.assertEqual([h["event"] for h in self.hooks()], expected, run)
        self.assertEqual(self.api("StopInstances"), [])

    def test_one_halt_instance_among_others_halts_last_and_once(self):
        self.serve({"cn-shenzhen": {"instances": [inst(1, 1 * GIB), inst(2, 1 * GIB)]}})
        run = self.guard(config_text(instances=[
            {"region": "cn-shenzhen", "id": "i-1", "threshold": "10 GiB", "action": "halt"},
            {"region": "cn-shenzhen", "id": "i-2", "threshold": "10 GiB", "action": "stop"}]))
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.standin_calls, "-h now\n", run)
        self.assertEqual(len(self.api("StopInstances")), 1)
        self.assertRegex(run.err, rf"{STAMP}执行系统关机\.\.\.\n\Z")


class Faults(FleetCase):
    def test_throttled_call_spends_the_window_and_is_deferred(self):
        # A throttling answer means the account's minute is spent, by us or by others: the
        # run waits for it only while its deadline allows, and the next run, a moment later,
        # sends nothing it could not be allowed.
        self.serve({"cn-beijing": {"throttle": 1, "instances": [inst(11, 5 * GIB)]}})
        cfg = config_text(instances=[{"region": "cn-beijing", "id": "i-11",
                                      "threshold": "10 GiB", "action": "stop"}])
        for sent in ([True], []):
            run = self.guard(cfg)
            self.assertEqual(run.rc, 0, run)
            self.assertIn("i-11 cn-beijing: deferred: API quota\n", run.err)
            traffic = self.api("ListInstancesTrafficPackages")
            self.assertEqual([bool(r.get("throttled")) for r in traffic], sent)
            self.assertEqual(self.api("StopInstances"), [])

    def test_failing_region_does_not_block_the_others(self):
        # A refusal of this region alone; one of the whole account ends the run (see below).
        forbidden = {"status": 403, "json": {"Code": "Forbidden.Region", "Message": "no", "RequestId": "R"}}
        self.serve({"cn-beijing": {"fault": forbidden, "instances": [inst(1, 1)]},
                    "cn-shanghai": {"instances": [inst(22, 5 * GIB)]},
                    "us-west-1": {"fault": {"status": 503, "body": "busy"}, "instances": [inst(3, 1)]}})
        run = self.guard(config_text(regions=[
            {"name": r, "instances": "all", "threshold": "10 GiB", "action": "stop"}
            for r in ("cn-beijing", "cn-shanghai", "us-west-1")]), "--json")
        self.assertEqual(run.rc, 2, run)
        self.assertEqual([json.loads(r["params"]["InstanceIds"]) for r in self.api("StopInstances")], [["i-22"]])
        by_region = {}
        for r in self.api():
            by_region.setdefault(r["region"], []).append(r["action"])
        self.assertEqual(by_region["cn-beijing"], ["ListInstances"])          # a 403 is final
        self.assertEqual(by_region["us-west-1"], ["ListInstances"] * 4)       # a 503 is tried again
        doc = json.loads(run.out)
        self.assertFalse(doc["ok"])
        self.assertEqual(sorted(f["region"] for f in doc["failedRegions"]), ["cn-beijing", "us-west-1"])
        self.assertEqual([(i["instance"], i["decision"]) for i in doc["instances"]], [("i-22", "stop")])

    def test_an_account_refusal_is_said_once_and_ends_the_run(self):
        forbidden = {"status": 403, "json": {"Code": "Forbidden.RAM", "Message": "User not authorized",
                                             "RequestId": "R"}}
        regions = ("cn-beijing", "cn-shanghai", "us-west-1")
        self.serve({r: {"fault": forbidden, "instances": [inst(n, 1)]} for n, r in enumerate(regions)})
        run = self.guard(config_text(regions=[
            {"name": r, "instances": "all", "threshold": "10 GiB", "action": "stop"} for r in regions]), "--json")
        self.assertEqual(run.rc, 2, run)
        self.assertEqual(run.err.count("Forbidden.RAM: User not authorized [request id R] (attach the least-privilege policy"), 1, run)
        self.assertNotIn("SDKError", run.err)
        self.assertLessEqual(len(self.api()), 4, "a region that knows of the refusal makes no call")
        self.assertEqual(sorted(f["region"] for f in json.loads(run.out)["failedRegions"]), sorted(regions))

    def test_nothing_is_stopped_on_a_malformed_answer(self):
        instances = [inst(1, 0, remaining_raw='"5"'), inst(2, 0, remaining_raw="5.5"),
                     inst(3, 0, remaining_raw="null"), inst(4, 0, remaining_raw="true"),
                     inst(5, 0, remaining_raw="123456789012345678901234567890"),
                     inst(6, 1, omit=True),
                     {"id": "i-7", "usage_raw": '{"InstanceId":"i-7","TrafficPackageRemaining":1}'},
                     {"id": "i-8", "usage_raw": '"not an object"'}]
        self.serve({"cn-beijing": {"instances": instances},
                    "cn-shanghai": {"actions": {"ListInstancesTrafficPackages": {"body": "{\"Instance"}},
                                    "instances": [inst(9, 1)]}})
        cfg = config_text(instances=[{"region": "cn-beijing", "id": f"i-{n}", "threshold": "10 GiB",
                                      "action": "stop"} for n in range(1, 9)]
                          + [{"region": "cn-shanghai", "id": "i-9", "threshold": "10 GiB", "action": "stop"}])
        run = self.guard(cfg)
        self.assertEqual(run.rc, 2, run)
        self.assertEqual(self.api("StopInstances"), [], run)
        errors = [l for l in run.err.splitlines() if ": error (" in l]
        self.assertEqual(len(errors), 9, run)

    def test_corrupt_state_file_is_set_aside(self):
        with open(os.path.join(self.state_dir, "state.json"), "w") as f:
            f.write('{"version":1,"instances":{"cn-beijing/i-1":{"stopped":tr')
        self.serve({"cn-beijing": {"instances": [inst(1, 90 * GIB)]}})
        run = self.guard(config_text(instances=[{"region": "cn-beijing", "id": "i-1", "threshold": "10 GiB",
                                                 "action": "stop", "start_when_renewed": True}]))
        self.assertEqual(run.rc, 0, run)
        self.assertRegex(run.err, rf"^{STAMP}state file {re.escape(self.state_dir)}/state.json is corrupt .*"
                                  r"set aside as .*/state\.json\.corrupt-\d{8}T\d{6}Z, starting afresh\n")
        self.assertEqual(self.api("StartInstances"), [])
        aside = [n for n in os.listdir(self.state_dir) if n.startswith("state.json.corrupt-")]
        self.assertEqual(len(aside), 1)
        state = self.state()
        self.assertEqual(state["version"], 2)
        self.assertNotIn("stopToken", state["instances"].get("cn-beijing/i-1", {}))

    def test_dry_run_acts_on_nothing(self):
        self.serve({"cn-beijing": {"instances": [inst(1, 5 * GIB)]}})
        run = self.guard(config_text(instances=[{"region": "cn-beijing", "id": "i-1", "threshold": "10 GiB",
                                                 "action": "stop"}],
                                     webhook={"url": "https://hooks.sim.test/w", "format": "slack"}), "--dry-run")
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.out, "INSTANCE  REGION      LEFT   TOTAL    THRESHOLD  DECISION\n"
                                  "i-1       cn-beijing  5 GiB  100 GiB  10 GiB     would stop\n")
        self.assertEqual(self.api("StopInstances"), [])
        self.assertEqual(self.hooks(), [])
        self.assertEqual(os.listdir(self.state_dir), [])


class Webhook(FleetCase):
    def test_each_format_posts_its_body(self):
        message = "traffic-guard below: i-1 (cn-beijing) has 5 GiB left of 100 GiB, threshold 10 GiB"
        cases = {
            "generic": {"event": "below", "instance": "i-1", "region": "cn-beijing", "remaining": 5 * GIB,
                        "total": TOTAL, "threshold": 10 * GIB, "message": message},
            "slack": {"text": message},
            "dingtalk": {"msgtype": "text", "text": {"content": message}},
            "wecom": {"msgtype": "text", "text": {"content": message}},
            "feishu": {"msg_type": "text", "content": {"text": message}},
            "telegram": {"chat_id": "-1001234", "text": message},
        }
        self.serve({"cn-beijing": {"instances": [inst(1, 5 * GIB)]}})
        for fmt, body in cases.items():
            with self.subTest(format=fmt):
                for name in os.listdir(self.state_dir):
                    os.unlink(os.path.join(self.state_dir, name))
                hook = {"url": "https://hooks.sim.test/bot123:SECRET/sendMessage?key=K3Y", "format": fmt}
                if fmt == "telegram":
                    hook["chat_id"] = "-1001234"
                run = self.guard(config_text(instances=[{"region": "cn-beijing", "id": "i-1",
                                                         "threshold": "10 GiB", "action": "notify"}],
                                             webhook=hook))
                self.assertEqual(run.rc, 0, run)
                received = [r for r in SIM.requests() if r.get("webhook")]
                self.assertEqual(len(received), 1, run)
                self.assertEqual(received[0]["target"], "/bot123:SECRET/sendMessage?key=K3Y")
                self.assertEqual(json.loads(received[0]["body"]), body)

    def test_failing_webhook_is_logged_masked_and_does_not_stop_the_stop(self):
        self.serve({"cn-beijing": {"instances": [inst(33, 5 * GIB)]}},
                   webhook={"status": 500, "body": "down"})
        run = self.guard(config_text(instances=[{"region": "cn-beijing", "id": "i-33", "threshold": "10 GiB",
                                                 "action": "stop"}],
                                     webhook={"url": "https://hooks.sim.test/hook/T0KEN-s3cret", "format": "slack"}))
        self.assertEqual(run.rc, 2, run)
        self.assertEqual(len(self.api("StopInstances")), 1)
        self.assertIn("webhook https://hooks.sim.test/... failed for the stop of i-33: "
                      "POST https://hooks.sim.test/...: answered HTTP 500", run.err)
        self.assertNotIn("T0KEN", run.err)


if __name__ == "__main__":
    unittest.main()
