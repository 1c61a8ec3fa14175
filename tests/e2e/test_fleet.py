"""End-to-end runs of the fleet guard: the stand-in build with a configuration file against the
simulator's regions, each at its own host name, all reached through one CONNECT proxy that
brings those names (and the webhook receiver's) to 127.0.0.1.

Environment: TG_STANDIN, TG_STANDIN_SHUTDOWN, TG_SOURCE_DIR (as for test_guard).
"""

import fcntl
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

    def serve(self, regions, webhook=None, robot=None):
        fleet = {"regions": regions}
        if webhook:
            fleet["webhook"] = webhook
        if robot:
            fleet["robot"] = robot
        SIM.set_scenario({"secrets": {AK: SK}, "fleet": fleet})

    def guard(self, config, *options, extra_env=None):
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
               "HTTPS_PROXY": PROXY.url, "SSL_CERT_FILE": H.certs["ca"], "STATE_DIRECTORY": self.state_dir,
               **(extra_env or {})}
        proc = subprocess.run([STANDIN, "--config", path, *options], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        with open(standin_log) as f:
            run = Run(proc, f.read())
        self.assertNotIn(SK, run.out + run.err, "the secret must never be shown")
        return run

    def api(self, action=None):
        return [r for r in SIM.requests() if not r.get("webhook") and (action is None or r.get("action") == action)]

    def hooks(self):
        """Every event the generic receiver was sent, over all of its messages."""
        return [e for r in SIM.requests() if r.get("webhook") for e in json.loads(r["body"])]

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
        # The rate is 1 MiB over the real seconds between the runs: on a loaded machine
        # (a sanitizer build) it reads in MiB/h rather than GiB/h.
        self.assertRegex(run.err, r": left 89\.9 GiB of 100 GiB, threshold 10 GiB, [0-9.]+ [GM]iB/h, threshold in "
                                  r"[0-9]+ (d|h)[^:]*, empty in [^:]+: ok\n\Z")
        run = self.guard(cfg, "--dry-run")
        header, row = run.out.splitlines()
        self.assertIn("FORECAST", header)
        self.assertRegex(row, r"[GM]iB/h, threshold in .* ok$")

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
        self.assertEqual(run.rc, 3, run)  # one region decided and acted on, two failed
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
        self.assertEqual(state["version"], 4)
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
        # Nothing is remembered of the instances; the calls count against the quota all the same.
        self.assertEqual(self.state()["instances"], {})
        self.assertEqual(len(self.state()["calls"][AK]["ListInstancesTrafficPackages"]), 1)


# Hook URLs laid out as each service lays them out; the simulator's robot answers as that
# service does. Each carries a token that must never be shown.
HOOKS = {
    "generic": "https://hooks.sim.test/hook/T0KEN-generic",
    "slack": "https://hooks.sim.test/services/T0/B1/T0KEN-slack",
    "dingtalk": "https://hooks.sim.test/robot/send?access_token=T0KEN-ding",
    "wecom": "https://hooks.sim.test/cgi-bin/webhook/send?key=T0KEN-wecom",
    "feishu": "https://hooks.sim.test/open-apis/bot/v2/hook/T0KEN-feishu",
    "telegram": "https://hooks.sim.test/bot123:T0KEN-tg/sendMessage",
}
ROBOT_SECRET = "SECd41d8cd98f00b204e9800998ecf8427e"


class Webhook(FleetCase):
    def notify_config(self, hook, ids=(1,)):
        return config_text(instances=[{"region": "cn-beijing", "id": f"i-{n}", "threshold": "10 GiB",
                                       "action": "notify"} for n in ids], webhook=hook)

    def fresh_state(self):
        for name in os.listdir(self.state_dir):
            os.unlink(os.path.join(self.state_dir, name))

    def test_each_format_posts_its_body_and_signed_robots_check_the_signature(self):
        message = "traffic-guard below: i-1 (cn-beijing) has 5 GiB left of 100 GiB, threshold 10 GiB"
        cases = {
            "generic": [{"event": "below", "instance": "i-1", "region": "cn-beijing", "remaining": 5 * GIB,
                         "total": TOTAL, "threshold": 10 * GIB, "message": message}],
            "slack": {"text": message},
            "dingtalk": {"msgtype": "text", "text": {"content": message}},
            "wecom": {"msgtype": "text", "text": {"content": message}},
            "feishu": {"msg_type": "text", "content": {"text": message}},
            "telegram": {"chat_id": "-1001234", "text": message},
        }
        self.serve({"cn-beijing": {"instances": [inst(1, 5 * GIB)]}},
                   robot={"secret": ROBOT_SECRET, "keyword": "traffic-guard"})
        for fmt, body in cases.items():
            with self.subTest(format=fmt):
                self.fresh_state()
                hook = {"url": HOOKS[fmt], "format": fmt}
                if fmt == "telegram":
                    hook["chat_id"] = "-1001234"
                if fmt in ("dingtalk", "feishu"):
                    hook["secret"] = ROBOT_SECRET
                run = self.guard(self.notify_config(hook))
                self.assertEqual(run.rc, 0, run)
                received = [r for r in SIM.requests() if r.get("webhook")]
                self.assertEqual(len(received), 1, run)
                self.assertNotIn("refused", received[0])
                got = json.loads(received[0]["body"])
                if fmt == "feishu":
                    self.assertEqual((set(got) - set(body)), {"timestamp", "sign"})
                    got = {k: v for k, v in got.items() if k in body}
                self.assertEqual(got, body)
                self.assertNotIn("T0KEN", run.err)

    def test_a_refused_message_is_shown_and_stays_owed(self):
        self.serve({"cn-beijing": {"instances": [inst(1, 5 * GIB), inst(2, 6 * GIB)]}},
                   robot={"secret": ROBOT_SECRET})
        wrong = {"url": HOOKS["dingtalk"], "format": "dingtalk", "secret": "SECwrong"}
        run = self.guard(self.notify_config(wrong, ids=(1, 2)))
        self.assertEqual(run.rc, 3, run)  # decided; the notices are owed
        self.assertEqual([r["refused"] for r in SIM.requests() if r.get("webhook")], ["sign not match"])
        self.assertRegex(run.err, rf"{STAMP}webhook https://hooks\.sim\.test/\.\.\. failed for 2 notices: "
                                  r"refused: sign not match, more: \[\S+\] \(errcode 310000\) \(check that "
                                  r"\[webhook\] secret is the robot's signing secret, and this machine's clock\)\n")
        self.assertNotIn("T0KEN", run.err)

        # Both notices are owed, and arrive together once the secret is right.
        right = dict(wrong, secret=ROBOT_SECRET)
        run = self.guard(self.notify_config(right, ids=(1, 2)))
        self.assertEqual(run.rc, 0, run)
        received = [r for r in SIM.requests() if r.get("webhook")]
        self.assertEqual(len(received), 1, run)
        self.assertNotIn("refused", received[0])
        # A second reading a second or more after the first gives a forecast: nothing used.
        self.assertRegex(json.loads(received[0]["body"])["text"]["content"],
                         r"\Atraffic-guard: 2 below\n"
                         r"traffic-guard below: i-1 \(cn-beijing\) has 5 GiB left of 100 GiB, threshold 10 GiB(, no traffic)?\n"
                         r"traffic-guard below: i-2 \(cn-beijing\) has 6 GiB left of 100 GiB, threshold 10 GiB(, no traffic)?\Z")
        run = self.guard(self.notify_config(right, ids=(1, 2)))
        self.assertEqual(self.hooks(), [], run)

    def test_failing_webhook_is_logged_masked_and_does_not_stop_the_stop(self):
        self.serve({"cn-beijing": {"instances": [inst(33, 5 * GIB)]}},
                   webhook={"status": 500, "body": "down"})
        run = self.guard(config_text(instances=[{"region": "cn-beijing", "id": "i-33", "threshold": "10 GiB",
                                                 "action": "stop"}],
                                     webhook={"url": HOOKS["slack"], "format": "slack"}))
        self.assertEqual(run.rc, 3, run)  # stopped; the notice is owed
        self.assertEqual(len(self.api("StopInstances")), 1)
        self.assertIn("webhook https://hooks.sim.test/... failed for the stop of i-33: "
                      "answered HTTP 500: down", run.err)
        self.assertNotIn("T0KEN", run.err)

    def test_the_hook_url_is_never_shown_nor_redirected_elsewhere(self):
        cfg = self.notify_config({"url": HOOKS["generic"], "format": "generic"})
        redirects = {
            "another host": "https://elsewhere.sim.test/next/T0KEN-location",
            "the same host": "https://hooks.sim.test/next/T0KEN-location",
        }
        for what, location in redirects.items():
            with self.subTest(redirect=what):
                self.fresh_state()
                self.serve({"cn-beijing": {"instances": [inst(1, 5 * GIB)]}},
                           webhook={"status": 307, "headers": [["Location", location]]})
                run = self.guard(cfg, "--json", extra_env={"DEBUG": "acs"})
                self.assertEqual(run.rc, 3, run)  # decided; the notice is owed
                self.assertNotIn("T0KEN", run.out + run.err)
                self.assertIn("> POST https://hooks.sim.test/...", run.out + run.err)
                problems = json.loads(run.out[run.out.index('{"deferredRegions"'):])["problems"]
                if what == "another host":
                    self.assertEqual(problems, ['webhook https://hooks.sim.test/... failed for the below of i-1: '
                                                'Post "https://elsewhere.sim.test/...": '
                                                'refused to follow a redirect to another host'])
                    self.assertEqual(len(self.hooks()), 1)
                else:
                    # Followed, and answered the same way again, until the limit.
                    self.assertEqual(problems, ['webhook https://hooks.sim.test/... failed for the below of i-1: '
                                                'Post "https://hooks.sim.test/...": stopped after 10 redirects'])

    def test_notify_command_gets_a_minimal_environment(self):
        self.serve({"cn-beijing": {"instances": [inst(1, 5 * GIB)]}})
        seen = os.path.join(self.dir, "env")
        script = os.path.join(self.dir, "page-me")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\nenv > {seen}\n")
        os.chmod(script, 0o700)
        run = self.guard(config_text(instances=[{"region": "cn-beijing", "id": "i-1", "threshold": "10 GiB",
                                                 "action": "notify"}], top={"notify_command": script}),
                         extra_env={"HTTPS_PROXY": PROXY.url, "AWS_SECRET_ACCESS_KEY": "leak"})
        self.assertEqual(run.rc, 0, run)
        with open(seen) as f:
            names = {line.split("=", 1)[0] for line in f.read().splitlines()}
        # The shell adds PWD (and may add others of its own); nothing else of ours arrives.
        names.discard("PWD")
        self.assertEqual({n for n in names if not n.startswith("TG_")}, {"PATH", "LANG", "TZ"}, names)
        self.assertIn("TG_MESSAGE", names)

    def test_a_receiver_that_never_finishes_holds_the_halt_back_15_s_at_most(self):
        self.serve({"cn-beijing": {"instances": [inst(1, 1 * GIB), inst(2, 1 * GIB)]}},
                   webhook={"hang": 25, "json": {"ok": True}})
        cfg = config_text(instances=[{"region": "cn-beijing", "id": "i-1", "threshold": "10 GiB", "action": "halt"},
                                     {"region": "cn-beijing", "id": "i-2", "threshold": "10 GiB", "action": "stop"}],
                          webhook={"url": HOOKS["generic"], "format": "generic", "timeout": 60})
        started = time.monotonic()
        run = self.guard(cfg)
        self.assertLess(time.monotonic() - started, 25, run)
        self.assertEqual(run.standin_calls, "-h now\n", run)
        self.assertIn("webhook https://hooks.sim.test/... failed for 2 notices: ", run.err)


GUARDED = {"region": "cn-beijing", "id": "i-1", "threshold": "10 GiB", "action": "stop"}


class TestNotify(FleetCase):
    def test_each_channel_says_how_it_went(self):
        self.serve({}, robot={"secret": ROBOT_SECRET, "keyword": "traffic-guard"})
        hook = {"url": HOOKS["dingtalk"], "format": "dingtalk", "secret": ROBOT_SECRET}
        cases = [
            (hook, None, 0, "webhook https://hooks.sim.test/...: delivered\n"),
            (dict(hook, secret="SECwrong"), "/bin/true", 2,
             r"webhook https://hooks.sim.test/...: failed: refused: sign not match, more: [^\n]+ \(errcode 310000\) "
             r"\(check that \[webhook\] secret is the robot's signing secret, and this machine's clock\)\n"
             "notify_command /bin/true: delivered\n"),
            (None, "/bin/false", 2, "notify_command /bin/false: failed: exit status 1\n"),
        ]
        for webhook, command, rc, out in cases:
            with self.subTest(webhook=webhook, command=command):
                top = {"notify_command": command} if command else {}
                run = self.guard(config_text(instances=[GUARDED], webhook=webhook, top=top), "--test-notify")
                self.assertEqual(run.rc, rc, run)
                self.assertRegex(run.out, "^" + out.replace("...", r"\.\.\.") + r"\Z")
                self.assertEqual(self.api(), [])
                self.assertEqual(run.standin_calls, "")

    def test_a_file_without_channels_is_told_so(self):
        run = self.guard(config_text(instances=[GUARDED]), "--test-notify")
        self.assertEqual(run.rc, 2, run)
        self.assertIn("sets up no notice channel", run.err)


class Snoozing(FleetCase):
    """A snooze through the command line, the runs that honour it, and what --status and the
    metrics file show of it; none of the state commands calls the service."""

    def test_snoozed_instance_is_read_and_told_about_but_not_stopped(self):
        self.serve({"cn-hangzhou": {"instances": [inst(71, 5 * GIB), inst(72, 5 * GIB)]}})
        metrics = os.path.join(self.dir, "tg.prom")
        cfg = config_text(
            instances=[{"region": "cn-hangzhou", "id": "i-71", "threshold": "10 GiB", "action": "stop"},
                       {"region": "cn-hangzhou", "id": "i-72", "threshold": "10 GiB", "action": "notify"}],
            webhook={"url": "https://hooks.sim.test/w", "format": "generic"}, top={"metrics_file": metrics})
        path = os.path.join(self.dir, "fleet.toml")

        run = self.guard(cfg, "--status")
        self.assertEqual(run.rc, 0, run)
        self.assertRegex(run.out, r"\ni-71 +cn-hangzhou +- .* never +never read\n")

        run = self.guard(cfg, "--snooze", "all")
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.out, "i-71 (cn-hangzhou): snoozed until the package renews\n"
                                  "i-72 (cn-hangzhou): snoozed until the package renews\n"
                                  f"to end it: traffic-guard --config {path} --unsnooze all\n")
        self.assertEqual(self.api(), [])

        run = self.guard(cfg)
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(self.api("StopInstances"), [])
        self.assertRegex(run.err, rf"{STAMP}i-71 cn-hangzhou: left 5 GiB of 100 GiB, threshold 10 GiB: "
                                  r"snoozed \(until the package renews, stop held back\)\n")
        hooks = self.hooks()
        self.assertEqual([h["event"] for h in hooks], ["below"])
        self.assertIn(f"to end it: traffic-guard --config {path} --unsnooze i-72", hooks[0]["message"])
        with open(metrics) as f:
            text = f.read()
        self.assertIn('traffic_guard_snoozed{instance_id="i-71",region="cn-hangzhou"} 1\n', text)
        self.assertIn(f'traffic_guard_remaining_bytes{{instance_id="i-71",region="cn-hangzhou"}} {5 * GIB}\n', text)
        self.assertIn("traffic_guard_last_run_success 1\n", text)

        run = self.guard(cfg, "--status")
        self.assertEqual(run.rc, 0, run)
        self.assertRegex(run.out, r"\ni-71 +cn-hangzhou +5 GiB +100 GiB +5% .* under 1 min ago +"
                                  r"snoozed until the package renews\n")
        self.assertEqual(self.api(), [])
        run = self.guard(cfg, "--status", "--json")
        self.assertEqual(run.rc, 0, run)
        doc = json.loads(run.out)
        self.assertEqual([(i["instance"], i["remaining"], i["snoozed"]) for i in doc["instances"]],
                         [("i-71", 5 * GIB, True), ("i-72", 5 * GIB, True)])

        run = self.guard(cfg, "--unsnooze", "i-71")
        self.assertEqual((run.rc, run.out), (0, "i-71 (cn-hangzhou): snooze ended; guarded again from the next run\n"), run)
        run = self.guard(cfg)
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(len(self.api("StopInstances")), 1, run)
        run = self.guard(cfg, "--status")
        self.assertRegex(run.out, r"\ni-71 +cn-hangzhou .* stopped \d{4}-\d\d-\d\d \d\d:\d\d UTC, pending confirmation\n")

    def test_snoozed_halt_instance_is_not_halted_until_the_snooze_ends(self):
        self.serve({"cn-shenzhen": {"instances": [inst(81, 1 * GIB)]}})
        cfg = config_text(instances=[{"region": "cn-shenzhen", "id": "i-81", "threshold": "10 GiB", "action": "halt"}])
        path = os.path.join(self.dir, "fleet.toml")
        run = self.guard(cfg, "--snooze", "i-81", "2h")
        self.assertEqual(run.rc, 0, run)
        self.assertRegex(run.out, r"^i-81 \(cn-shenzhen\): snoozed until \d{4}-\d\d-\d\d \d\d:\d\d UTC\n")

        run = self.guard(cfg)
        self.assertEqual((run.rc, run.standin_calls), (0, ""), run)
        self.assertRegex(run.err, rf"^{STAMP}i-81 cn-shenzhen: left 1 GiB of 100 GiB, threshold 10 GiB: "
                                  r"snoozed \(until [-0-9: ]+UTC, halt held back\)\n\Z")

        self.assertEqual(self.guard(cfg, "--unsnooze", "i-81").rc, 0)
        run = self.guard(cfg)
        self.assertEqual((run.rc, run.standin_calls), (0, "-h now\n"), run)

    def test_one_halt_instance_with_a_metrics_file_runs_as_a_fleet_does(self):
        self.serve({"cn-shenzhen": {"instances": [inst(82, 50 * GIB)]}})
        metrics = os.path.join(self.dir, "tg.prom")
        cfg = config_text(instances=[{"region": "cn-shenzhen", "id": "i-82", "threshold": "10 GiB", "action": "halt"}],
                          top={"metrics_file": metrics})
        run = self.guard(cfg)
        self.assertEqual((run.rc, run.out, run.standin_calls), (0, "", ""), run)
        self.assertRegex(run.err, rf"^{STAMP}i-82 cn-shenzhen: left 50 GiB of 100 GiB, threshold 10 GiB: ok\n\Z")
        with open(metrics) as f:
            self.assertIn(f'traffic_guard_remaining_bytes{{instance_id="i-82",region="cn-shenzhen"}} {50 * GIB}\n', f.read())
        self.assertEqual(os.stat(metrics).st_mode & 0o777, 0o644)

    def test_an_id_the_file_does_not_guard_is_refused(self):
        cfg = config_text(instances=[{"region": "cn-shenzhen", "id": "i-71", "threshold": "10 GiB", "action": "stop"}])
        run = self.guard(cfg, "--snooze", "i-9")
        self.assertEqual(run.rc, 2, run)
        self.assertIn("traffic-guard: i-9 is not an instance that", run.err)
        self.assertFalse(os.path.exists(os.path.join(self.state_dir, "state.json")))


class OneServer(FleetCase):
    """A file that guards the server it runs on is a fleet of one whose action is to halt."""

    def one(self, left, top=None):
        self.serve({"cn-shenzhen": {"instances": [inst(90, left)]}})
        return config_text(instances=[{"region": "cn-shenzhen", "id": "i-90", "threshold": "10 GiB",
                                       "action": "halt", "warn_at": "20 GiB"}],
                           webhook={"url": HOOKS["generic"], "format": "generic"}, top=top)

    def test_it_is_told_and_logged_as_a_fleet_is(self):
        run = self.guard(self.one(4 * GIB))
        self.assertEqual((run.rc, run.out, run.standin_calls), (0, "traffic-guard-standin-shutdown -h now\n", "-h now\n"), run)
        self.assertRegex(run.err, rf"^{STAMP}i-90 cn-shenzhen: left 4 GiB of 100 GiB, threshold 10 GiB: halt\n"
                                  rf"{STAMP}执行系统关机\.\.\.\n\Z")
        self.assertNotIn("map[", run.out + run.err)
        self.assertEqual([e["event"] for e in self.hooks()], ["halt"])
        # Its call counts against the account's quota, as every other call does.
        self.assertEqual(len(self.state()["calls"][AK]["ListInstancesTrafficPackages"]), 1)

        # warn_at is its own as well.
        run = self.guard(self.one(15 * GIB))
        self.assertEqual((run.rc, run.standin_calls), (0, ""), run)
        self.assertEqual([e["event"] for e in self.hooks()], ["warn"])

    def test_a_threshold_at_or_above_the_package_is_pointed_out_first(self):
        self.serve({"cn-shenzhen": {"instances": [inst(91, 50 * GIB)]}})
        run = self.guard(config_text(instances=[{"region": "cn-shenzhen", "id": "i-91", "threshold": "100 GiB",
                                                 "action": "halt"}]))
        self.assertEqual(run.standin_calls, "-h now\n", run)
        self.assertRegex(run.err, rf"^{STAMP}i-91 cn-shenzhen: threshold 100 GiB is at or above the package total "
                                  r"100 GiB, so every reading acts on it: check the threshold\n")

    def test_the_estimate_shows_in_the_document_the_status_and_the_metrics(self):
        # The counter is a file tree the test build reads in place of /sys and /proc.
        root = os.path.join(self.dir, "counter")
        net = os.path.join(root, "sys/class/net/eth9/statistics")
        os.makedirs(net)
        os.makedirs(os.path.join(root, "proc/sys/kernel/random"))
        with open(os.path.join(root, "proc/sys/kernel/random/boot_id"), "w") as f:
            f.write("boot-1\n")

        def sent(n):
            with open(os.path.join(net, "tx_bytes"), "w") as f:
                f.write(f"{n}\n")

        metrics = os.path.join(self.dir, "tg.prom")
        cfg = self.one(50 * GIB, top={"metrics_file": metrics, "interface": "eth9"})
        env = {"TG_COUNTER_ROOT": root}
        sent(5000)
        self.assertEqual(self.guard(cfg, extra_env=env).rc, 0)
        time.sleep(1.1)  # the next sample must be a later second
        # A second's gigabyte adds 30 s of it to the threshold for the halt's own time: still far off.
        sent(5000 + GIB)
        run = self.guard(cfg, "--json", extra_env=env)
        self.assertEqual((run.rc, run.standin_calls), (0, ""), run)
        self.assertRegex(run.err, rf"^{STAMP}i-90 cn-shenzhen: left 50 GiB of 100 GiB, threshold 10 GiB[^:]*: "
                                  r"ok \(estimate 49 GiB left, lag 1 h assumed\)\n\Z")
        estimate = json.loads(run.out)["instances"][0]["estimate"]
        self.assertEqual((estimate["remaining"], estimate["sent"], estimate["lag"], estimate["lagLearned"]),
                         (49 * GIB, GIB, 3600, False), estimate)

        status = self.guard(cfg, "--status", "--json")
        self.assertEqual(json.loads(status.out)["instances"][0]["estimate"]["remaining"], 49 * GIB, status)
        status = self.guard(cfg, "--status")
        self.assertRegex(status.out, r"\ni-90 cn-shenzhen: estimate 49 GiB left: the service said 50 GiB at "
                                     r"\d\d:\d\d, this server has sent 1 GiB since; counter read under 1 min ago; "
                                     r"lag 1 h, assumed under 1 min ago\n\Z")
        with open(metrics) as f:
            text = f.read()
        self.assertIn(f'traffic_guard_estimate_remaining_bytes{{instance_id="i-90",region="cn-shenzhen"}} {49 * GIB}\n', text)
        self.assertIn('traffic_guard_metering_lag_learned{instance_id="i-90",region="cn-shenzhen"} 0\n', text)

    def test_the_halt_never_waits_on_the_state(self):
        # Another run holds the lock: the server is read, told and halted all the same, and
        # a metrics file changes nothing of that.
        for top in ({}, {"metrics_file": os.path.join(self.dir, "tg.prom")}):
            with self.subTest(**top):
                lock = os.open(os.path.join(self.state_dir, "state.lock"), os.O_RDWR | os.O_CREAT, 0o600)
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX)
                    run = self.guard(self.one(4 * GIB, top))
                finally:
                    os.close(lock)
                self.assertEqual(run.standin_calls, "-h now\n", run)
                self.assertIn("; only a halt is carried out\n", run.err)
                self.assertEqual([e["event"] for e in self.hooks()], ["halt"])


if __name__ == "__main__":
    unittest.main()
