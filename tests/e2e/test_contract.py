"""End-to-end runs of the fleet guard against a simulator that keeps the service's call quota:
what a run may call, how stops are batched and confirmed over several runs, and what the tool
makes of the answers it gets. Same set-up as test_fleet, whose simulator and helpers it uses.

Environment: TG_STANDIN, TG_STANDIN_SHUTDOWN, TG_SOURCE_DIR (as for test_guard).
"""

import itertools
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_fleet as fleet  # noqa: E402
from test_fleet import GIB, SK, STAMP, FleetCase, config_text, inst  # noqa: E402
import certs  # noqa: E402  (on the path through test_guard)

TRAFFIC = "ListInstancesTrafficPackages"
QUOTA = {"per_minute": 10, "window_seconds": 60}
KEYS = itertools.count(1)


def setUpModule():
    fleet.setUpModule()


def tearDownModule():
    fleet.tearDownModule()


class QuotaCase(FleetCase):
    """Every run here meets the service's quota of 10 calls an action a minute, and must never
    be refused for it."""

    def setUp(self):
        super().setUp()
        # The simulator counts the quota per access key for as long as it runs: a key of the
        # test's own starts it with a whole minute's calls.
        self.key = f"LTAI-quota-{next(KEYS)}"

    def serve(self, regions, quota=QUOTA, **fleet_keys):
        self.served = (regions, quota, fleet_keys)
        fleet.SIM.set_scenario({"secrets": {self.key: SK},
                                "fleet": {"regions": regions, "quota": quota, **fleet_keys}})

    def a_minute_later(self):
        # The ledger in the state aged by a minute, and the simulator's window shortened to
        # let its own count of those calls lapse.
        state = self.state()
        state["calls"][self.key] = {a: [t - 61000 for t in ts] for a, ts in state["calls"][self.key].items()}
        self.save_state(state)
        regions, quota, fleet_keys = self.served
        self.serve(regions, {**quota, "window_seconds": 1}, **fleet_keys)
        time.sleep(1.1)

    def config(self, top=None, **tables):
        # A notify action must have somewhere to send; these runs are about the calls.
        return config_text(top={"access_key_id": self.key, "timeout": 15, "notify_command": "/bin/true",
                                **(top or {})}, **tables)

    def guard(self, config, *options):
        run = super().guard(config, *options)
        self.assertEqual([r for r in self.api() if r.get("throttled")], [], run)
        return run

    def save_state(self, state):
        with open(os.path.join(self.state_dir, "state.json"), "w") as f:
            json.dump(state, f)

    def forget_state(self):
        for name in os.listdir(self.state_dir):
            os.unlink(os.path.join(self.state_dir, name))

    def line(self, run, instance):
        found = [l for l in run.err.splitlines() if re.match(rf"{STAMP}{instance} ", l)]
        self.assertEqual(len(found), 1, run)
        return re.sub(f"^{STAMP}", "", found[0])


class Budget(QuotaCase):
    REGIONS = certs.FLEET_REGIONS  # one instance each: 12 calls wanted, 10 allowed

    def fleet(self):
        self.serve({r: {"instances": [inst(f"a{n}", 50 * GIB)]} for n, r in enumerate(self.REGIONS)})
        return self.config(instances=[{"region": r, "id": f"i-a{n}", "threshold": "10 GiB", "action": "stop"}
                                      for n, r in enumerate(self.REGIONS)])

    def test_a_run_reads_what_the_minute_allows_and_defers_the_rest(self):
        cfg = self.fleet()
        run = self.guard(cfg, "--json")
        self.assertEqual(run.rc, 0, run)
        read = [r["region"] for r in self.api(TRAFFIC)]
        self.assertEqual(len(read), 10, run)
        deferred = sorted(set(self.REGIONS) - set(read))
        self.assertEqual(sorted(json.loads(run.out)["deferredRegions"]), deferred)
        self.assertEqual(len(re.findall(r": deferred: API quota\n", run.err)), 2, run)
        self.assertEqual(len(self.state()["calls"][self.key][TRAFFIC]), 10)

        self.a_minute_later()
        run = self.guard(cfg)
        self.assertEqual(run.rc, 0, run)
        read = [r["region"] for r in self.api(TRAFFIC)]
        self.assertEqual(len(read), 10, run)
        self.assertLessEqual(set(deferred), set(read), run)

        # Right after it, the ledger says the minute is spent: nothing is sent at all.
        run = self.guard(cfg, "--json")
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(self.api(), [])
        self.assertEqual(sorted(json.loads(run.out)["deferredRegions"]), sorted(self.REGIONS))

    def test_regions_never_read_go_first_after_a_run_that_read_nothing(self):
        cfg = self.fleet()
        self.guard(cfg)
        never_read = set(self.REGIONS) - {r["region"] for r in self.api(TRAFFIC)}
        self.guard(cfg)  # the minute is spent: every region is deferred
        self.a_minute_later()
        run = self.guard(cfg)
        self.assertLessEqual(never_read, {r["region"] for r in self.api(TRAFFIC)}, run)

    def test_the_regions_read_longest_ago_go_first(self):
        cfg = self.fleet()
        self.guard(cfg)
        never_read = set(self.REGIONS) - {r["region"] for r in self.api(TRAFFIC)}
        # Read together, but three of them, late in the file's order, much longer ago.
        state = self.state()
        oldest = [r for r in self.REGIONS if r not in never_read][-3:]
        for n, r in enumerate(self.REGIONS):
            if r in oldest:
                state["instances"][f"{r}/i-a{n}"]["readAt"] -= 3600
        self.save_state(state)
        self.a_minute_later()
        run = self.guard(cfg)
        self.assertLessEqual(never_read | set(oldest), {r["region"] for r in self.api(TRAFFIC)}, run)

    def test_the_batches_due_longest_ago_go_first_whichever_region_holds_them(self):
        ids = {"cn-hangzhou": [f"i-x{n}" for n in range(200)], "cn-shenzhen": [f"i-y{n}" for n in range(100)]}
        self.serve({r: {"instances": [inst(i[2:], 50 * GIB) for i in ids[r]]} for r in ids},
                   {**QUOTA, "per_minute": 2})
        cfg = self.config(instances=[{"region": r, "id": i, "threshold": "10 GiB", "action": "notify"}
                                     for r in ids for i in ids[r]],
                          top={"api_calls_per_minute": 2, "max_read_interval": "5min"})
        self.guard(cfg)
        self.a_minute_later()
        self.guard(cfg)
        # Half of one region read an hour ago, the other region half an hour ago, the rest now.
        state = self.state()
        for r, ago in (("cn-hangzhou", 3600), ("cn-shenzhen", 1800)):
            for i in ids[r][:100]:
                state["instances"][f"{r}/{i}"]["readAt"] -= ago
        self.save_state(state)
        self.a_minute_later()
        run = self.guard(cfg)
        read = sorted(json.loads(r["params"]["InstanceIds"])[0] for r in self.api(TRAFFIC))
        self.assertEqual(read, ["i-x0", "i-y0"], run)

    def test_every_instance_is_read_within_a_few_runs(self):
        # Three batches of a hundred, two calls a minute: three minutes read each one twice.
        ids = [f"i-r{n}" for n in range(300)]
        self.serve({"cn-hangzhou": {"instances": [inst(i[2:], 50 * GIB) for i in ids]}},
                   {**QUOTA, "per_minute": 2})
        cfg = self.config(instances=[{"region": "cn-hangzhou", "id": i, "threshold": "10 GiB", "action": "notify"}
                                     for i in ids], top={"api_calls_per_minute": 2})
        read = set()
        for _ in range(3):
            run = self.guard(cfg)
            self.assertEqual(run.rc, 0, run)
            self.assertEqual(len(self.api(TRAFFIC)), 2, run)
            read.update(i for r in self.api(TRAFFIC) for i in json.loads(r["params"]["InstanceIds"]))
            self.a_minute_later()
        self.assertEqual(sorted(set(ids) - read), [])


class Stops(QuotaCase):
    def test_stops_go_a_hundred_to_a_call_with_a_token_kept_until_done(self):
        refused = {"status": 400, "json": {"Code": "InvalidParameter", "Message": "no", "RequestId": "R"}}
        instances = [inst(f"s{n}", 5 * GIB) for n in range(150)]
        cfg = self.config(regions=[{"name": "us-east-1", "instances": "all", "threshold": "10 GiB",
                                    "action": "stop"}])
        self.serve({"us-east-1": {"instances": instances, "actions": {"StopInstances": refused}}})
        run = self.guard(cfg)
        self.assertEqual(run.rc, 3, run)  # decided; the stops failed
        # Batches go in no particular order.
        first = sorted((r["params"] for r in self.api("StopInstances")), key=lambda p: len(p["InstanceIds"]))
        self.assertEqual([len(json.loads(p["InstanceIds"])) for p in first], [50, 100])
        self.assertNotEqual(first[0]["ClientToken"], first[1]["ClientToken"])
        tokens = {k: s.get("stopToken") for k, s in self.state()["instances"].items()}
        for p in first:
            for i in json.loads(p["InstanceIds"]):
                self.assertEqual(tokens[f"us-east-1/{i}"], p["ClientToken"])

        # Refused before it was carried out: the next run sends the same batches again.
        self.serve({"us-east-1": {"instances": instances}})
        run = self.guard(cfg)
        self.assertEqual(run.rc, 0, run)
        again = self.api("StopInstances")
        self.assertEqual(sorted((r["params"] for r in again), key=lambda p: len(p["InstanceIds"])), first)
        self.assertEqual([r.get("status_after") for r in again], ["Stopped", "Stopped"])

    def test_a_batch_is_stopped_before_the_next_batch_is_read(self):
        self.serve({"eu-west-1": {"instances": [inst(f"f{n}", 5 * GIB) for n in range(150)]}})
        cfg = self.config(regions=[{"name": "eu-west-1", "instances": "all", "threshold": "10 GiB",
                                    "action": "stop"}])
        run = self.guard(cfg)
        self.assertEqual(run.rc, 0, run)
        calls = [(r["action"], len(json.loads(r["params"]["InstanceIds"]))) for r in self.api()
                 if r["action"] in (TRAFFIC, "StopInstances")]
        self.assertEqual(calls, [(TRAFFIC, 100), ("StopInstances", 100), (TRAFFIC, 50), ("StopInstances", 50)])
        for key, s in self.state()["instances"].items():
            self.assertTrue(s["stopped"], key)

    def test_a_stop_is_confirmed_on_a_later_run(self):
        self.serve({"cn-shanghai": {"instances": [inst("d1", 5 * GIB)]}}, transition_seconds=1)
        cfg = self.config(instances=[{"region": "cn-shanghai", "id": "i-d1", "threshold": "10 GiB",
                                      "action": "stop"}])
        run = self.guard(cfg)
        self.assertEqual(run.rc, 0, run)
        self.assertEqual([r.get("status_after") for r in self.api("StopInstances")], ["Stopping"])
        self.assertFalse(self.state()["instances"]["cn-shanghai/i-d1"].get("confirmed", False))

        # Its status is read on every run: a stop of ours undone by hand is guarded again.
        time.sleep(1.1)
        for asked in ([["i-d1"]], [["i-d1"]]):
            run = self.guard(cfg)
            self.assertEqual(run.rc, 0, run)
            self.assertEqual([json.loads(r["params"]["InstanceIds"]) for r in self.api("ListInstanceStatus")],
                             asked)
            self.assertEqual(self.api("StopInstances"), [])
            self.assertTrue(self.state()["instances"]["cn-shanghai/i-d1"]["confirmed"])
            self.assertRegex(self.line(run, "i-d1"), r": stopped \(stopped earlier by traffic-guard\)$")

    def test_a_stop_that_did_not_take_is_made_again_after_ten_minutes(self):
        # The service says yes but the instance goes on running.
        ignored = {"json": {"RequestId": "R"}}
        self.serve({"us-west-1": {"instances": [inst("e1", 5 * GIB)], "actions": {"StopInstances": ignored}}})
        cfg = self.config(instances=[{"region": "us-west-1", "id": "i-e1", "threshold": "10 GiB",
                                      "action": "stop"}])
        run = self.guard(cfg)
        self.assertEqual(run.rc, 0, run)
        token = self.api("StopInstances")[0]["params"]["ClientToken"]

        run = self.guard(cfg)  # Running a moment after the stop: not yet a reason to doubt it
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(len(self.api("ListInstanceStatus")), 1)
        self.assertEqual(self.api("StopInstances"), [])

        state = self.state()
        state["instances"]["us-west-1/i-e1"]["stopAt"] -= 600
        self.save_state(state)
        run = self.guard(cfg)
        self.assertEqual(run.rc, 0, run)
        self.assertRegex(self.line(run, "i-e1"), r": stop \(still Running 10 min after the stop; stopping again\)$")
        stops = self.api("StopInstances")
        self.assertEqual(len(stops), 1, run)
        self.assertNotEqual(stops[0]["params"]["ClientToken"], token)
        self.assertEqual(self.state()["instances"]["us-west-1/i-e1"]["stopToken"], stops[0]["params"]["ClientToken"])

    def test_an_instance_stopped_by_someone_else_is_told_once_and_never_started(self):
        regions = {"cn-hangzhou": {"instances": [inst("b1", 5 * GIB, status="Stopped")]},
                   "cn-shenzhen": {"instances": [inst("b2", 5 * GIB, status="Stopped")]}}
        self.serve(regions)
        cfg = self.config(
            instances=[{"region": "cn-hangzhou", "id": "i-b1", "threshold": "10 GiB", "action": "stop"}],
            regions=[{"name": "cn-shenzhen", "instances": "all", "threshold": "10 GiB", "action": "stop"}],
            top={"start_when_renewed": True},
            webhook={"url": "https://hooks.sim.test/h", "format": "generic"})
        for told in (["i-b1", "i-b2"], []):
            run = self.guard(cfg)
            self.assertEqual(run.rc, 0, run)
            for i in ("i-b1", "i-b2"):
                self.assertRegex(self.line(run, i), r": left 5 GiB of 100 GiB, threshold 10 GiB(, no traffic)?: already stopped "
                                                    r"\(not by traffic-guard, so never started by it\)$")
            self.assertEqual([r for r in self.api("StopInstances") if r.get("status_after")], [])
            hooks = self.hooks()
            self.assertEqual(sorted(h["instance"] for h in hooks), told, run)
            for h in hooks:
                self.assertIn("already stopped", h["message"])

        for r in regions.values():
            r["instances"][0]["remaining"] = 100 * GIB  # renewed
        self.serve(regions)
        run = self.guard(cfg)
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(self.api("StartInstances"), [])
        self.assertEqual(self.hooks(), [])

    def test_an_instance_gone_before_its_stop_is_named_with_its_region(self):
        gone = {"StopInstances": {"status": 404, "json": {"Code": "InvalidInstanceId.NotFound", "Message": "no",
                                                          "RequestId": "R"}},
                "ListInstanceStatus": {"json": {"RequestId": "R", "InstanceStatuses": [], "TotalCount": 0}}}
        self.serve({"eu-west-1": {"instances": [inst("f1", 5 * GIB)], "actions": gone}})
        run = self.guard(self.config(instances=[{"region": "eu-west-1", "id": "i-f1", "threshold": "10 GiB",
                                                 "action": "stop"}]))
        self.assertEqual(run.rc, 3, run)  # decided; the stop failed
        self.assertRegex(self.line(run, "i-f1"), r": stop failed \(not found in eu-west-1: check the id and the region\)$")
        self.assertNotIn("stopToken", self.state()["instances"]["eu-west-1/i-f1"])

    def test_an_unknown_id_is_named_with_its_region(self):
        self.serve({"eu-west-1": {"instances": [inst("f2", 5 * GIB)]}})
        run = self.guard(self.config(instances=[{"region": "eu-west-1", "id": "i-nope", "threshold": "10 GiB",
                                                 "action": "stop"}]))
        self.assertEqual(run.rc, 2, run)
        self.assertRegex(self.line(run, "i-nope"), r"not found in eu-west-1: check the id and the region")


class Answers(QuotaCase):
    def test_a_used_up_package_is_acted_on_and_no_package_never(self):
        instances = [inst("c1", 0), inst("c2", 0, no_package=True), inst("c3", 5 * GIB, overflow=GIB),
                     inst("c4", 50 * GIB)]
        self.serve({"cn-beijing": {"instances": instances}})
        cfg = self.config(instances=[{"region": "cn-beijing", "id": f"i-c{n}", "threshold": "10 GiB",
                                      "action": "stop"} for n in range(1, 5)],
                          webhook={"url": "https://hooks.sim.test/h", "format": "generic"})
        run = self.guard(cfg, "--dry-run")
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.out.splitlines(), [
            "INSTANCE  REGION      LEFT    TOTAL    THRESHOLD  OVERAGE  DECISION",
            "i-c1      cn-beijing  0 B     100 GiB  10 GiB     -        would stop",
            "i-c2      cn-beijing  0 B     0 B      10 GiB     -        ok (no traffic package: never acted on)",
            "i-c3      cn-beijing  5 GiB   100 GiB  10 GiB     1 GiB    would stop",
            "i-c4      cn-beijing  50 GiB  100 GiB  10 GiB     -        ok"])

        run = self.guard(cfg, "--json")
        self.assertEqual(run.rc, 0, run)
        stops = self.api("StopInstances")
        self.assertEqual([sorted(json.loads(r["params"]["InstanceIds"])) for r in stops], [["i-c1", "i-c3"]])
        decided = {i["instance"]: (i["decision"], i.get("overflow")) for i in json.loads(run.out)["instances"]}
        self.assertEqual(decided, {"i-c1": ("stop", None), "i-c2": ("ok", None), "i-c3": ("stop", GIB),
                                   "i-c4": ("ok", None)})
        self.assertRegex(self.line(run, "i-c2"), r": ok \(no traffic package: never acted on\)$")
        self.assertRegex(self.line(run, "i-c3"), r"overage already billed: 1 GiB")
        [hook] = [h for h in self.hooks() if h["instance"] == "i-c3"]
        self.assertIn("overage already billed: 1 GiB", hook["message"])

    def test_an_answer_that_does_not_add_up_is_never_acted_on(self):
        cases = {"c5": (inst("c5", 200 * GIB), "more left"),
                 "c6": (inst("c6", -1), "a negative remainder"),
                 "c7": ({"id": "i-c7", "usage_raw": '{"InstanceId":"i-c7","TrafficUsed":10,"TrafficPackageTotal":100,'
                                                    '"TrafficPackageRemaining":5,"TrafficOverflow":0}'},
                        r"used \(10\) and left \(5\) do not add up")}
        self.serve({"cn-beijing": {"instances": [i for i, _ in cases.values()]}})
        run = self.guard(self.config(instances=[{"region": "cn-beijing", "id": f"i-{n}", "threshold": "10 GiB",
                                                 "action": "stop"} for n in cases]))
        self.assertEqual(run.rc, 2, run)
        self.assertEqual(self.api("StopInstances"), [])
        for n, (_, why) in cases.items():
            self.assertRegex(self.line(run, f"i-{n}"), rf": error \(malformed answer: {why}")


class Listing(QuotaCase):
    def test_every_listed_instance_is_guarded_whatever_the_count_says(self):
        instances = [inst(f"g{n}", 50 * GIB) for n in range(250)]
        cfg = self.config(regions=[{"name": "ap-southeast-1", "instances": "all", "threshold": "10 GiB",
                                    "action": "notify"}])
        cases = [({"total_count": 7}, 3, 250, "ListInstances said TotalCount 7 but listed 250 instances; "
                                              "all of them are guarded"),
                 ({"total_count": 1000}, 3, 250, "ListInstances said TotalCount 1000 but listed 250 instances; "
                                                 "all of them are guarded"),
                 ({"repeat_page": True}, 2, 100, "ListInstances answered page 2 with instances already listed")]
        for knobs, pages, guarded, note in cases:
            with self.subTest(**knobs):
                self.forget_state()
                self.serve({"ap-southeast-1": {"instances": instances, **knobs}})
                run = self.guard(cfg)
                self.assertEqual(run.rc, 0, run)
                self.assertEqual(len(self.api("ListInstances")), pages)
                self.assertEqual(sum(len(json.loads(r["params"]["InstanceIds"])) for r in self.api(TRAFFIC)),
                                 guarded)
                self.assertEqual(len(re.findall(r" ap-southeast-1: left ", run.err)), guarded, run)
                self.assertIn(f"region ap-southeast-1: {note}\n", run.err)

    def test_a_region_is_listed_again_only_when_the_listing_is_old_or_the_file_changed(self):
        self.serve({"ap-northeast-1": {"instances": [inst(f"h{n}", 50 * GIB) for n in range(3)]}})
        region = {"name": "ap-northeast-1", "instances": "all", "threshold": "10 GiB", "action": "notify"}
        cfg = self.config(regions=[region], top={"discover_every": "15min"})
        for listed in (1, 0):
            run = self.guard(cfg)
            self.assertEqual(run.rc, 0, run)
            self.assertEqual(len(self.api("ListInstances")), listed)
            self.assertEqual(len(self.api(TRAFFIC)), 1)

        state = self.state()
        state["regions"]["ap-northeast-1"]["listedAt"] -= 15 * 60
        self.save_state(state)
        for change, config in (("old", cfg), ("edited", self.config(regions=[region], top={"discover_every": "1h"}))):
            with self.subTest(change):
                run = self.guard(config)
                self.assertEqual(run.rc, 0, run)
                self.assertEqual(len(self.api("ListInstances")), 1)

    def test_a_listing_cut_short_goes_on_from_its_last_page(self):
        instances = [inst(f"p{n}", 50 * GIB) for n in range(250)]
        self.serve({"cn-beijing": {"instances": instances}}, {**QUOTA, "per_minute": 2})
        cfg = self.config(regions=[{"name": "cn-beijing", "instances": "all", "threshold": "10 GiB",
                                    "action": "notify"}], top={"api_calls_per_minute": 2})
        read = set()
        for pages, listing in ((["1", "2"], 200), (["3"], None)):
            run = self.guard(cfg)
            self.assertEqual(run.rc, 0, run)
            self.assertEqual([r["params"]["PageNumber"] for r in self.api("ListInstances")], pages, run)
            # The pages in are read at once, before the listing is whole.
            batches = [json.loads(r["params"]["InstanceIds"]) for r in self.api(TRAFFIC)]
            self.assertEqual([len(b) for b in batches], [100, 100], run)
            read.update(i for b in batches for i in b)
            region = self.state()["regions"]["cn-beijing"]
            self.assertEqual((len(region.get("listing", [])), region.get("listingPage")),
                             (listing, 3) if listing else (0, None))
            self.a_minute_later()
        self.assertEqual(len(region["ids"]), 250)
        run = self.guard(cfg)
        self.assertEqual(self.api("ListInstances"), [])
        # Those the last page brought, never read, go first.
        self.assertLessEqual({i["id"] for i in instances[200:]}, {i for r in self.api(TRAFFIC)
                                                                  for i in json.loads(r["params"]["InstanceIds"])})

    def test_reading_never_waits_for_a_listing_slot(self):
        regions = ["cn-hongkong", "cn-shanghai", "cn-hangzhou", "cn-shenzhen", "us-east-1", "eu-central-1"]
        self.serve({r: {"instances": [inst(f"w{n}", 50 * GIB)]} for n, r in enumerate(regions)})
        cfg = self.config(regions=[{"name": r, "instances": "all", "threshold": "10 GiB", "action": "notify"}
                                   for r in regions])
        self.guard(cfg)
        self.a_minute_later()
        # Every listing is old, and the minute's ListInstances calls free a slot only after 8 s.
        state = self.state()
        for r in regions:
            state["regions"][r]["listedAt"] -= 3600
        now_ms = int(time.time() * 1000)
        state["calls"][self.key] = {"ListInstances": [now_ms - 53000] * 10}
        self.save_state(state)
        run = self.guard(cfg)
        self.assertEqual(run.rc, 0, run)
        order = [(r["action"], r["region"]) for r in self.api() if r["action"] in (TRAFFIC, "ListInstances")]
        self.assertEqual(sorted(order[:len(regions)]), sorted((TRAFFIC, r) for r in regions), order)
        self.assertEqual(sorted(order[len(regions):]), sorted(("ListInstances", r) for r in regions), order)


if __name__ == "__main__":
    unittest.main()
