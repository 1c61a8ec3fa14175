#include "fleet/fleet.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "client/sdk_error.h"
#include "common/json.h"
#include "fleet/notify.h"
#include "fleet/region_check.h"
#include "fleet/report.h"
#include "fleet/snooze.h"
#include "fleet/state.h"

namespace tg::fleet {
namespace {

namespace fs = std::filesystem;
using config::Action;

// The text is the plain decimal count, so a threshold of 100 prints as "100 B" in the log and as
// thresholdText:100 in the JSON document.
config::Amount bytes(int64_t n) { return config::Amount{.bytes = n, .text = std::to_string(n)}; }

// Every error built here has the message "m", which is why the logs expect text such as
// "InternalError: m" or "OperationDenied: m". The status code is what the run looks at when it
// decides whether to retry: a 400 OperationDenied is not retried, while Throttling.User and a 503
// are.
Error sdkError(int64_t status, const std::string& code) {
  return client::AsError(client::NewSDKError(
      Map{{"code", code}, {"message", "m"}, {"data", Map{{"statusCode", status}}}}));
}

using tg::test_support::TempDir;

// The test holds the state lock itself, so Run has to back off with kExitUndecided before it makes
// a single service call.
TEST(Run, SecondRunAtOnceDoesNothing) {
  TempDir dir;
  // `first` must stay alive until Run returns, because letting the lock go earlier would allow the
  // run to go ahead.
  LockOutcome first = LockState(dir.path);
  ASSERT_TRUE(first.lock);
  std::ostringstream out, err;
  bool called = false;
  // Any service call at all sets `called` and fails, so the assertion on `called` below catches
  // even one stray request.
  Env env{.out = out, .err = err, .halt = [] { return Status::Ok(); },
          .call = [&](client::Client&, const client::Params&, const client::OpenApiRequest&,
                      const client::RuntimeOptions&) -> Result<Map> {
            called = true;
            return Error("unexpected");
          },
          .stateDirectory = dir.path};
  config::File f{.accounts = {{.keys = {.id = "AK", .secret = "SK"}}}};
  f.instances.push_back({.region = "r", .id = "i", .guard = {.threshold = bytes(1), .action = Action::Stop}});
  // An empty Options is enough here, because the lock check has to come before anything that
  // depends on the options.
  EXPECT_EQ(fleet::Run(f, {}, env), kExitUndecided);
  EXPECT_FALSE(called);
  EXPECT_NE(err.str().find("another run holds " + dir.path + "/state.lock; this run does nothing"),
            std::string::npos) << err.str();
}

// --- Whole runs against a fake service --------------------------------------------------

struct FakeInstance {
  // This text is pasted into the answer body unchanged, so a test can send a string, a float or
  // null in place of an integer.
  std::string remaining = "500";  // a JSON literal, as the service would write it
  int64_t total = 1000;
  std::string status = "Running";
};

// Answers like the service: ListInstances in pages, traffic for the ids asked, stop and
// start; `failNext` queues errors per action.
struct FakeService {
  // std::map keeps ids in sorted order. That order fixes which ids fall on each page and each
  // batch of 100.
  std::map<std::string, std::map<std::string, FakeInstance>> regions;  // region -> id -> instance
  // Errors are queued per action and taken from the front, one per call, before the normal answer
  // is built.
  std::map<std::string, std::vector<Error>> failNext;                  // action -> errors
  // Every call to one of these regions fails with a 500 InternalError. This check comes before
  // failNext, so errors queued for other regions stay queued.
  std::set<std::string> brokenRegions;
  // operator() takes this lock on every call, so the recorded calls stay consistent even if the
  // run calls from several threads.
  std::mutex mutex;
  // One entry per call, failures and retries included. For example "cn-beijing StopInstances
  // [\"i-fine\"]", where the detail is the raw query text.
  std::vector<std::string> calls;  // "region Action detail"
  // The ClientToken of every stop and start. Harness::run does not clear it, so tests can compare
  // tokens across runs.
  std::vector<std::string> tokens;
  // When set, a stop that includes an already Stopped instance is refused for the whole batch with
  // a 400 IncorrectInstanceStatus.
  bool refuseRedundant = false;

  // Checks the endpoint and API version, records the call, applies injected failures, and only
  // then answers by action. An unknown action gets a body holding just a RequestId.
  Result<Map> operator()(client::Client& c, const client::Params& p, const client::OpenApiRequest& r,
                         const client::RuntimeOptions&) {
    std::lock_guard lock(mutex);
    const std::string action = *p.Action;
    const StringMap& q = *r.Query;
    const std::string region = *q.at("RegionId");
    EXPECT_EQ(*c.Endpoint, "swas." + region + ".aliyuncs.com");
    EXPECT_EQ(*p.Version, "2020-06-01");
    std::string detail;
    // The paging detail is "page/size", as taken from the query.
    if (action == "ListInstances") detail = *q.at("PageNumber") + "/" + *q.at("PageSize");
    if (action == "ListInstancesTrafficPackages") detail = *q.at("InstanceIds");
    if (action == "StopInstances" || action == "StartInstances" || action == "ListInstanceStatus") {
      detail = *q.at("InstanceIds");
    }
    if (action == "StopInstances" || action == "StartInstances") tokens.push_back(*q.at("ClientToken"));
    calls.push_back(region + " " + action + " " + detail);
    // A broken region fails before its call can use up a queued error.
    if (brokenRegions.count(region)) return sdkError(500, "InternalError");
    if (auto& queue = failNext[action]; !queue.empty()) {
      Error e = queue.front();
      queue.erase(queue.begin());
      return e;
    }
    // Indexing with [] creates an empty region on first use, so an unseeded region simply lists
    // nothing.
    auto& instances = regions[region];
    std::string body;
    if (action == "ListInstances") {
      // Pages are counted from 1. With a size of 100 and 150 ids, page 1 holds positions 0 to 99
      // and page 2 holds 100 to 149.
      const size_t page = std::stoul(*q.at("PageNumber")), size = std::stoul(*q.at("PageSize"));
      List items;
      size_t n = 0;
      for (const auto& [id, _] : instances) {
        if (n >= (page - 1) * size && n < page * size) items.push_back(Map{{"InstanceId", id}});
        ++n;
      }
      // TotalCount is the full number of ids, which lets the caller tell when it has read the last
      // page.
      return Map{{"body", Map{{"TotalCount", int64_t(instances.size())}, {"Instances", items}}}};
    }
    if (action == "ListInstancesTrafficPackages") {
      // InstanceIds arrives as the text of a JSON array, so it is parsed here to get the list of
      // ids.
      List ids = *ParseJson(*q.at("InstanceIds"))->As<List>();
      // Fails the test if the run ever asks for more than 100 ids in one traffic read.
      EXPECT_LE(ids.size(), 100u);
      std::string usages;
      for (const Value& id : ids) {
        auto it = instances.find(*id.As<std::string>());
        // Unknown ids are silently left out of the answer. That is how "i-gone" ends up reported
        // as not found.
        if (it == instances.end()) continue;
        if (!usages.empty()) usages += ",";
        // The answer is built as text so that `remaining` keeps its literal form. Once parsed,
        // "5.0" becomes a float, "\"5\"" a string and null a null.
        usages += R"({"InstanceId":")" + it->first + R"(","TrafficPackageRemaining":)" +
                  it->second.remaining + R"(,"TrafficPackageTotal":)" + std::to_string(it->second.total) + "}";
      }
      Result<Value> parsed = ParseJson(R"({"InstanceTrafficPackageUsages":[)" + usages + "]}");
      return Map{{"body", *parsed}};
    }
    if (action == "ListInstanceStatus") {
      List statuses;
      const List ids = *ParseJson(*q.at("InstanceIds"))->As<List>();
      for (const Value& id : ids) {
        auto it = instances.find(*id.As<std::string>());
        if (it != instances.end()) statuses.push_back(Map{{"InstanceId", it->first}, {"Status", it->second.status}});
      }
      return Map{{"body", Map{{"InstanceStatuses", statuses}, {"RequestId", "R"}}}};
    }
    if (action == "StopInstances" || action == "StartInstances") {
      const List ids = *ParseJson(*q.at("InstanceIds"))->As<List>();
      // As the service does: a stop of a stopped instance is refused for the whole batch.
      for (const Value& id : ids) {
        // Every id is checked before any status changes, so a refused batch changes nothing.
        if (refuseRedundant && action == "StopInstances" && instances[*id.As<std::string>()].status == "Stopped") {
          return sdkError(400, "IncorrectInstanceStatus");
        }
      }
      for (const Value& id : ids) {
        // An id the fake has never seen is created here with the default Running status and then
        // set.
        instances[*id.As<std::string>()].status = action == "StopInstances" ? "Stopped" : "Running";
      }
    }
    return Map{{"body", Map{{"RequestId", "R"}}}};
  }

  // The spaces around the action name matter: " ListInstances " does not match the calls recorded
  // for ListInstancesTrafficPackages.
  size_t count(const std::string& action) {
    return std::count_if(calls.begin(), calls.end(),
                         [&](const std::string& c) { return c.find(" " + action + " ") != std::string::npos; });
  }
};

// The Env lambdas capture `this`, so a Harness has to stay where it was built and must never be
// copied or moved.
struct Harness {
  TempDir dir;
  FakeService service;
  // The call budget's minute passes when the run waits for it, not in real time.
  int64_t quotaNowMs = 1'700'000'000'000;
  std::ostringstream out, err;
  int halts = 0;
  // The clock starts at 0, which is why log lines are stamped 1970/01/01 00:00:00. Tests move it
  // forward by setting `now`.
  std::time_t now = 0;
  // Retry waits are recorded here in seconds, so no real time passes during a test.
  std::vector<int64_t> sleeps;
  // Holds one body per webhook post. Harness::run clears it, so it only ever holds the current
  // run's posts.
  std::vector<std::string> posts;
  // Every post gets this answer. A 500 makes delivery fail, so the notice stays owed to a later
  // run.
  Result<client::HttpAnswer> postResult = client::HttpAnswer{.status = 200};
  // Because the Env refers to the Harness's own service, clock and records, a test can change them
  // between runs without rebuilding the Env.
  Env env{.out = out,
          .err = err,
          .halt = [this] { ++halts; return Status::Ok(); },
          .now = [this] { return now; },
          .call = std::ref(service),
          .sleep = [this](int64_t s) { sleeps.push_back(s); },
          .post = [this](const std::string&, const std::string& body) {
            posts.push_back(body);
            return postResult;
          },
          .stateDirectory = dir.path,
          .quotaClock = QuotaClock{
              .nowMs = [this] { return quotaNowMs; },
              .sleep = [this](std::chrono::milliseconds ms) { quotaNowMs += ms.count(); },
              .timeLeft = [] { return std::optional<std::chrono::milliseconds>(120000); }}};

  // Only logs, calls and posts are cleared here. Halts, sleeps, tokens and the state on disk are
  // kept from earlier runs.
  int run(const config::File& file, Options options = {}) {
    out.str("");
    err.str("");
    service.calls.clear();
    posts.clear();
    return Run(file, options, env);
  }
  State state() { return LoadState(dir.path, 0).state; }
};

// The single account uses the key id "AK", which is also the key under which the saved state
// counts calls.
config::File fileWith(std::vector<config::InstanceEntry> instances, std::vector<config::RegionEntry> regions = {}) {
  config::File f{.accounts = {{.keys = {.id = "AK", .secret = "SK"}}}};
  f.instances = std::move(instances);
  f.regions = std::move(regions);
  return f;
}

// A state the run may not use fails the run and stays as it was: a newer version's file, one
// in a directory that others may change, a FIFO that would otherwise hold the run for ever.
TEST(Run, UnusableStateFailsTheRunAndIsLeftAsItWas) {
  // Each case gets a fresh Harness and a state the run may not use, and the test checks that the
  // run fails and leaves the state untouched.
  struct Case {
    const char* name;
    std::string contents;  // of state.json; empty: a FIFO
    mode_t directoryMode;
    std::string logged;
  } cases[] = {
      {"newer version", R"({"version":5,"instances":{}})", 0700, "written by a newer version"},
      {"open directory", R"({"version":1,"instances":{}})", 0777, "let other users change"},
      {"FIFO", "", 0700, "is a named pipe (FIFO), not a regular file"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.service.regions["cn-beijing"]["i-1"] = {};
    const std::string path = h.dir.path + "/state.json";
    // A FIFO stands in for state.json. Opening it for reading would wait for a writer that never
    // comes.
    if (c.contents.empty()) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      std::ofstream(path) << c.contents;
    }
    ::chmod(h.dir.path.c_str(), c.directoryMode);
    config::File f = fileWith({{.region = "cn-beijing", .id = "i-1",
                                .guard = {.threshold = bytes(100), .action = Action::Stop}}});
    // The instance is still read and decided: the run did its part, the state did not.
    EXPECT_EQ(h.run(f), kExitPartly) << c.name;
    EXPECT_NE(h.err.str().find(c.logged), std::string::npos) << c.name << ": " << h.err.str();
    // "Left as it was" means the FIFO is still a FIFO, or the file still holds exactly the bytes
    // written before the run.
    if (c.contents.empty()) {
      EXPECT_TRUE(fs::is_fifo(path)) << c.name;
    } else {
      std::ifstream in(path);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.contents) << c.name;
    }
  }
}

// With 150 ids the run needs two ListInstances pages and two traffic reads, because the fake
// rejects more than 100 ids per read.
TEST(Run, DiscoversAcrossPagesAndReadsTrafficAHundredAtATime) {
  Harness h;
  // Ids run from i-1000 to i-1149, so sorted text order matches numeric order.
  for (int i = 0; i < 150; ++i) h.service.regions["cn-beijing"]["i-" + std::to_string(1000 + i)] = {};
  config::File f = fileWith({}, {{.name = "cn-beijing", .guard = {.threshold = bytes(100), .action = Action::Stop}}});
  EXPECT_EQ(h.run(f), 0) << h.err.str();
  EXPECT_EQ(h.service.count("ListInstances"), 2u);
  EXPECT_EQ(h.service.count("ListInstancesTrafficPackages"), 2u);
  EXPECT_EQ(h.service.count("StopInstances"), 0u);
  // One log line per instance.
  const std::string log = h.err.str();
  // Exactly 150 newlines means nothing was logged apart from the per-instance lines.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 150);
  // At 500 B left against a threshold of 100 B, the decision is ok.
  EXPECT_NE(log.find("1970/01/01 00:00:00 i-1000 cn-beijing: left 500 B of 1000 B, threshold 100 B: ok\n"),
            std::string::npos) << log;

  // Stops go a hundred to a call, each hundred with a token of its own.
  for (auto& [id, instance] : h.service.regions["cn-beijing"]) instance.remaining = "50";
  // Now every instance has 50 B left, below the threshold of 100, so all 150 are stopped.
  h.run(f);
  ASSERT_EQ(h.service.count("StopInstances"), 2u);
  std::multiset<long> sizes;
  for (const std::string& c : h.service.calls) {
    if (c.find(" StopInstances ") != std::string::npos) sizes.insert(std::count(c.begin(), c.end(), ',') + 1);
  }
  // Counting commas plus one gives the number of ids in each StopInstances call, which here comes
  // to one batch of 100 and one of 50.
  EXPECT_EQ(sizes, (std::multiset<long>{50, 100}));
  ASSERT_EQ(h.service.tokens.size(), 2u);
  // Each batch gets its own ClientToken, so the service cannot take the two stops for one repeated
  // request.
  EXPECT_NE(h.service.tokens[0], h.service.tokens[1]);
}

// Follows one instance through four runs: stop, hold while still low, start after renewal, and
// confirm the start.
TEST(Run, StopsOnceThenStartsAfterRenewal) {
  Harness h;
  h.service.regions["cn-beijing"]["i-1"] = {.remaining = "50"};
  config::File f = fileWith({{.region = "cn-beijing", .id = "i-1",
                              .guard = {.threshold = bytes(100), .action = Action::Stop, .startWhenRenewed = true}}});
  // The Generic format posts a JSON array of event objects, as the expected body below shows.
  f.webhook = config::Webhook{.url = "https://hooks.example/T/secret", .format = config::WebhookFormat::Generic};

  EXPECT_EQ(h.run(f), 0) << h.err.str();
  ASSERT_EQ(h.service.count("StopInstances"), 1u);
  const std::string token = h.service.tokens.back();
  // State is keyed "region/id", and the stop's token is saved so a later run knows the stop was
  // this tool's.
  EXPECT_EQ(h.state().instances["cn-beijing/i-1"].stopToken, token);
  ASSERT_EQ(h.posts.size(), 1u);
  EXPECT_EQ(h.posts[0],
            R"([{"event":"stop","instance":"i-1","message":"traffic-guard stop: i-1 (cn-beijing) has 50 B left of 1000 B, threshold 100 B","region":"cn-beijing","remaining":50,"threshold":100,"total":1000}])");

  // State records the earlier stop, so the run sends no new stop and no post.
  EXPECT_EQ(h.run(f), 0);  // still below: nothing more to do
  EXPECT_EQ(h.service.count("StopInstances"), 0u);
  EXPECT_NE(h.err.str().find(": stopped (stopped earlier by traffic-guard)"), std::string::npos) << h.err.str();
  EXPECT_TRUE(h.posts.empty());

  // 900 B is above the threshold, which counts as a renewal. With startWhenRenewed set, that makes
  // the run start the instance.
  h.service.regions["cn-beijing"]["i-1"].remaining = "900";
  EXPECT_EQ(h.run(f), 0);
  EXPECT_EQ(h.service.count("StartInstances"), 1u);
  EXPECT_NE(h.service.tokens.back(), token);  // a start is a batch of its own
  // Once the start is sent, the stop token is cleared and the start token is kept until the start
  // is confirmed.
  EXPECT_FALSE(h.state().instances["cn-beijing/i-1"].stopToken);
  EXPECT_EQ(h.state().instances["cn-beijing/i-1"].startToken, h.service.tokens.back());
  ASSERT_EQ(h.posts.size(), 1u);
  EXPECT_NE(h.posts[0].find(R"("event":"start")"), std::string::npos);

  // The single ListInstanceStatus call is how the start gets confirmed. After that, both tokens
  // and the stopped flag are dropped.
  EXPECT_EQ(h.run(f), 0);  // seen Running: the start is done, and only the readings are left
  EXPECT_EQ(h.service.count("ListInstanceStatus"), 1u);
  InstanceState left = h.state().instances["cn-beijing/i-1"];
  EXPECT_FALSE(left.startToken || left.stopToken || left.stopped);
  EXPECT_EQ(left.history.samples.size(), 1u);  // the renewed package's
  EXPECT_EQ(left.lastAction, "start");
}

// An instance's life across runs, where the run that acted did not live to say so, or
// someone acted beside the tool.
TEST(Run, AStopTokenOnRecordIsOurs) {
  // refuseRedundant makes a second stop fail, so a clean run here shows the run trusted the
  // recorded token and made no new stop.
  Harness h;
  h.service.refuseRedundant = true;
  // The run before made the stop and died before it could record it.
  h.service.regions["cn-beijing"]["i-1"] = {.remaining = "50", .status = "Stopped"};
  config::File f = fileWith({{.region = "cn-beijing", .id = "i-1",
                              .guard = {.threshold = bytes(100), .action = Action::Stop, .startWhenRenewed = true}}});
  State state;
  // Only a stop token is on record. The instance is already Stopped, and the run has to adopt that
  // stop as its own.
  state.instances["cn-beijing/i-1"] = {.stopToken = "tg-old"};
  ASSERT_TRUE(SaveState(h.dir.path, state).ok());
  EXPECT_EQ(h.run(f), 0) << h.err.str();
  // No stop call and no "already stopped" notice: the recorded token alone makes the stop this
  // tool's.
  EXPECT_EQ(h.service.count("StopInstances"), 0u);
  EXPECT_EQ(h.err.str().find("already stopped"), std::string::npos) << h.err.str();
  EXPECT_TRUE(h.state().instances["cn-beijing/i-1"].stopped);

  h.service.regions["cn-beijing"]["i-1"].remaining = "990";  // renewed
  EXPECT_EQ(h.run(f), 0) << h.err.str();
  EXPECT_EQ(h.service.count("StartInstances"), 1u);
}

// State says the instance was stopped and confirmed, yet the service shows it Running while the
// package is still low. It is stopped again unless a snooze is in force.
TEST(Run, StartedByHandWhileStillLowIsStoppedAgainUnlessSnoozed) {
  for (const bool snoozed : {false, true}) {
    Harness h;
    h.service.regions["cn-beijing"]["i-1"] = {.remaining = "50", .status = "Running"};
    config::File f = fileWith({{.region = "cn-beijing", .id = "i-1",
                                .guard = {.threshold = bytes(100), .action = Action::Stop}}});
    f.path = "/etc/tg.toml";
    f.webhook = config::Webhook{.url = "https://hooks.example/x", .format = config::WebhookFormat::Generic};
    State state;
    // With h.now at 0, a snoozedUntil of 99999 is in the future, so the snoozed case must hold
    // back the stop.
    state.instances["cn-beijing/i-1"] = {.stopToken = "tg-old", .stopped = true, .stopAt = 1, .confirmed = true,
                                         .snoozedUntil = snoozed ? 99999 : 0};
    ASSERT_TRUE(SaveState(h.dir.path, state).ok());
    EXPECT_EQ(h.run(f), 0) << h.err.str();
    // The repeat stop uses a fresh token, since the old one belongs to a stop that has already
    // finished.
    EXPECT_EQ(h.service.count("StopInstances"), snoozed ? 0u : 1u) << snoozed;
    if (!snoozed) {
      EXPECT_NE(h.service.tokens.back(), "tg-old");
      ASSERT_EQ(h.posts.size(), 1u);
      // The notice builds the snooze command from f.path, so the operator can copy it as shown.
      EXPECT_NE(h.posts[0].find("traffic-guard --config /etc/tg.toml --snooze i-1"), std::string::npos) << h.posts[0];
    }
  }
}

// Someone else's stop is told once, and that notice is owed until it is delivered.
TEST(Run, AnAlreadyStoppedNoticeIsOwedUntilDelivered) {
  // The instance was stopped by someone else. The notice about it is retried while the webhook
  // fails, then sent exactly once.
  Harness h;
  h.service.refuseRedundant = true;
  h.service.regions["cn-beijing"]["i-1"] = {.remaining = "50", .status = "Stopped"};
  config::File f = fileWith({{.region = "cn-beijing", .id = "i-1",
                              .guard = {.threshold = bytes(100), .action = Action::Stop}}});
  f.webhook = config::Webhook{.url = "https://hooks.example/x", .format = config::WebhookFormat::Generic};
  // A 500 counts as failed delivery, so the notice stays owed and the run exits partly.
  h.postResult = client::HttpAnswer{.status = 500, .body = "down"};
  EXPECT_EQ(h.run(f), kExitPartly) << h.err.str();
  ASSERT_EQ(h.posts.size(), 1u);
  EXPECT_NE(h.posts[0].find("already stopped"), std::string::npos) << h.posts[0];
  h.postResult = client::HttpAnswer{.status = 200};
  EXPECT_EQ(h.run(f), 0) << h.err.str();
  ASSERT_EQ(h.posts.size(), 1u);
  EXPECT_NE(h.posts[0].find("already stopped"), std::string::npos) << h.posts[0];
  // Once delivered, the notice is not sent again, even though the instance is still stopped and
  // low.
  EXPECT_EQ(h.run(f), 0) << h.err.str();
  EXPECT_TRUE(h.posts.empty());  // told once
}

// A state that cannot be kept does not keep a stop from being made; the run says it cannot
// remember it.
TEST(Run, AnUnusableStateStillStopsAndSaysSoLoudly) {
  // A state from a newer version cannot be used, but the stop still goes out, along with a warning
  // that it will not be remembered.
  Harness h;
  h.service.regions["cn-beijing"]["i-1"] = {.remaining = "50"};
  std::ofstream(h.dir.path + "/state.json") << R"({"version":5,"instances":{}})";
  config::File f = fileWith({{.region = "cn-beijing", .id = "i-1",
                              .guard = {.threshold = bytes(100), .action = Action::Stop}}});
  EXPECT_EQ(h.run(f), kExitPartly) << h.err.str();
  EXPECT_EQ(h.service.count("StopInstances"), 1u);
  EXPECT_NE(h.err.str().find("stopping i-1 all the same, but traffic-guard cannot remember these stops and "
                             "will not start these instances again by itself"),
            std::string::npos)
      << h.err.str();
}

// A start the service accepted but that never took (still Stopped ten minutes on) is made
// again, with a new token; one seen Running is done.
TEST(Run, AStartThatDidNotTakeIsMadeAgain) {
  // A start recorded at time 0 is checked again once kConfirmStopSeconds have passed. The log
  // shows that span as 10 min, and since the instance is still Stopped, the start is sent again.
  Harness h;
  h.service.regions["cn-beijing"]["i-1"] = {.remaining = "900", .status = "Stopped"};
  config::File f = fileWith({{.region = "cn-beijing", .id = "i-1",
                              .guard = {.threshold = bytes(100), .action = Action::Stop, .startWhenRenewed = true}}});
  State state;
  state.instances["cn-beijing/i-1"] = {.startToken = "tg-old", .startAt = 0};
  ASSERT_TRUE(SaveState(h.dir.path, state).ok());
  // Replacing the `now` callback directly means h.now plays no part in this test.
  h.env.now = [] { return std::time_t{kConfirmStopSeconds}; };
  EXPECT_EQ(h.run(f), 0) << h.err.str();
  ASSERT_EQ(h.service.count("StartInstances"), 1u);
  EXPECT_NE(h.service.tokens.back(), "tg-old");
  EXPECT_NE(h.err.str().find("still Stopped 10 min after the start; starting again"), std::string::npos)
      << h.err.str();
}

// The first stop fails with a 4xx and is not retried in that run. The next run sends it again with
// the same token, so the service can match the two attempts as one request.
TEST(Run, FailedStopIsReportedAndRetriedWithTheSameToken) {
  Harness h;
  h.service.regions["cn-beijing"]["i-1"] = {.remaining = "50"};
  h.service.failNext["StopInstances"] = {sdkError(400, "OperationDenied")};
  config::File f = fileWith({{.region = "cn-beijing", .id = "i-1",
                              .guard = {.threshold = bytes(100), .action = Action::Stop}}});
  EXPECT_EQ(h.run(f), kExitPartly);  // decided, but the stop failed
  EXPECT_EQ(h.service.count("StopInstances"), 1u);  // a 4xx is not tried again
  EXPECT_NE(h.err.str().find(": stop failed (OperationDenied: m)"),
            std::string::npos) << h.err.str();
  EXPECT_EQ(h.run(f), 0);
  ASSERT_EQ(h.service.tokens.size(), 2u);
  EXPECT_EQ(h.service.tokens[0], h.service.tokens[1]);
}

// Two retryable failures and then success come to three traffic calls in total. The first wait is
// exactly 1 s, and no wait is longer than 2 s.
TEST(Run, ThrottlingIsRetriedWithBackoff) {
  Harness h;
  h.service.regions["cn-beijing"]["i-1"] = {};
  h.service.failNext["ListInstancesTrafficPackages"] = {sdkError(400, "Throttling.User"),
                                                         sdkError(503, "ServiceUnavailable")};
  config::File f = fileWith({{.region = "cn-beijing", .id = "i-1",
                              .guard = {.threshold = bytes(100), .action = Action::Stop}}});
  EXPECT_EQ(h.run(f), 0) << h.err.str();
  EXPECT_EQ(h.service.count("ListInstancesTrafficPackages"), 3u);
  // A throttled call waits at least a second; then 0 to 2 s before the second retry.
  ASSERT_GE(h.sleeps.size(), 1u);
  EXPECT_EQ(h.sleeps[0], 1);
  for (int64_t s : h.sleeps) EXPECT_LE(s, 2);
}

// Each malformed answer and the missing id is an error and never triggers a stop. Only i-fine, at
// 5 B, is stopped, and the mix of errors and decisions gives kExitPartly.
TEST(Run, MalformedOrMissingAnswersAreNeverActedOn) {
  Harness h;
  auto& r = h.service.regions["cn-beijing"];
  r["i-text"] = {.remaining = "\"5\""};
  r["i-float"] = {.remaining = "5.0"};
  r["i-null"] = {.remaining = "null"};
  r["i-fine"] = {.remaining = "5"};
  std::vector<config::InstanceEntry> entries;
  for (const char* id : {"i-text", "i-float", "i-null", "i-gone", "i-fine"}) {
    entries.push_back({.region = "cn-beijing", .id = id, .guard = {.threshold = bytes(100), .action = Action::Stop}});
  }
  EXPECT_EQ(h.run(fileWith(entries)), kExitPartly);  // i-fine was decided and stopped
  ASSERT_EQ(h.service.count("StopInstances"), 1u);
  EXPECT_EQ(h.service.calls.back(), R"(cn-beijing StopInstances ["i-fine"])");
  EXPECT_NE(h.err.str().find("i-gone cn-beijing: error (not found in cn-beijing: check the id and the region)"),
            std::string::npos) << h.err.str();
  // The string "\"5\"" counts as one error in that instance's saved state.
  EXPECT_EQ(h.state().instances["cn-beijing/i-text"].errors, 1);
}

// Each of the five regions has one instance at 5 B. Four of them are stopped in the first run,
// while cn-shanghai fails on every call.
TEST(Run, OneFailingRegionDoesNotStopTheOthers) {
  Harness h;
  for (const char* region : {"cn-beijing", "cn-shanghai", "cn-hangzhou", "cn-shenzhen", "us-west-1"}) {
    h.service.regions[region]["i-" + std::string(region)] = {.remaining = "5"};
  }
  h.service.brokenRegions = {"cn-shanghai"};
  std::vector<config::RegionEntry> regions;
  for (const auto& [name, _] : h.service.regions) {
    regions.push_back({.name = name, .guard = {.threshold = bytes(100), .action = Action::Stop}});
  }
  config::File f = fileWith({}, regions);
  f.notifyCommand = "/usr/local/bin/page-me";
  std::vector<std::string> events;
  // CommandEnvironment puts TG_EVENT at index 0 and TG_REGION at index 2, so each entry reads like
  // "TG_EVENT=stop TG_REGION=cn-beijing".
  h.env.runCommand = [&](const std::string&, const std::vector<std::string>& environment,
                         std::chrono::milliseconds) {
    events.push_back(environment[0] + " " + environment[2]);
    return Status::Ok();
  };
  // The other regions were decided and acted on: only part of the run failed.
  EXPECT_EQ(h.run(f), kExitPartly);
  EXPECT_EQ(h.service.count("StopInstances"), 4u);
  EXPECT_NE(h.err.str().find("region cn-shanghai: InternalError: m\n"),
            std::string::npos) << h.err.str();
  // Later runs make no stops, because those instances are already stopped, but every run still
  // fails on cn-shanghai.
  for (int run = 2; run <= 4; ++run) EXPECT_EQ(h.run(f), kExitPartly);
  EXPECT_EQ(h.service.count("StopInstances"), 0u);
  EXPECT_EQ(h.state().instances["cn-shanghai/*"].errors, 4);
  // Four stops, then the region's error once it has lasted three runs, and only then.
  EXPECT_EQ(events.size(), 5u);
  // The error is run through the notify command once, after it has lasted three runs. That makes
  // five events in all: four stops and one error.
  EXPECT_EQ(events.back(), "TG_EVENT=error TG_REGION=cn-shanghai");
}

// Three instances in one broken region produce a single region error notice, not one per instance.
// When the region recovers, its error record is cleared.
TEST(Run, AnOutageIsNotifiedOnceNotPerInstance) {
  Harness h;
  std::vector<config::InstanceEntry> entries;
  for (const char* id : {"i-1", "i-2", "i-3"}) {
    h.service.regions["cn-beijing"][id] = {};
    entries.push_back({.region = "cn-beijing", .id = id, .guard = {.threshold = bytes(100), .action = Action::Stop}});
  }
  config::File f = fileWith(entries);
  f.notifyCommand = "/usr/local/bin/page-me";
  std::vector<std::string> messages;
  h.env.runCommand = [&](const std::string&, const std::vector<std::string>& environment,
                         std::chrono::milliseconds) {
    // Index 6 is TG_MESSAGE in the order CommandEnvironment uses.
    messages.push_back(environment[6]);
    return Status::Ok();
  };
  h.service.brokenRegions = {"cn-beijing"};
  // With the only region down, nothing is decided, so every run exits with kExitUndecided.
  for (int run = 1; run <= 4; ++run) EXPECT_EQ(h.run(f), kExitUndecided);
  ASSERT_EQ(messages.size(), 1u);
  // Only the text up to " runs" is compared, so the rest of the detail is free to vary.
  EXPECT_EQ(messages[0].substr(0, messages[0].find(" runs")),
            "TG_MESSAGE=traffic-guard error: region cn-beijing: for 3");
  h.service.brokenRegions.clear();
  EXPECT_EQ(h.run(f), 0);
  EXPECT_FALSE(h.state().instances.count("cn-beijing/*"));
}

// A dry run acts on nothing and remembers nothing of the instances; only its calls are
// counted, since the service counts them against the account all the same.
TEST(Run, DryRunChangesNothing) {
  // i-1 would be halted and i-2 stopped, but a dry run only prints what it would do.
  Harness h;
  h.service.regions["cn-beijing"]["i-1"] = {.remaining = "50"};
  config::File f = fileWith({{.region = "cn-beijing", .id = "i-1",
                              .guard = {.threshold = bytes(100), .action = Action::Halt}},
                             {.region = "cn-beijing", .id = "i-2",
                              .guard = {.threshold = bytes(100), .action = Action::Stop}}});
  h.service.regions["cn-beijing"]["i-2"] = {.remaining = "60"};
  // This command would fail if it ran, yet the run still exits 0.
  f.notifyCommand = "/bin/false";
  EXPECT_EQ(h.run(f, {.dryRun = true}), 0) << h.err.str();
  EXPECT_EQ(h.halts, 0);
  EXPECT_EQ(h.service.count("StopInstances"), 0u);
  const State after = h.state();
  EXPECT_TRUE(after.instances.empty());
  // Calls are counted per account key and per action, even in a dry run. Here that is one traffic
  // read.
  EXPECT_EQ(after.calls.at("AK").at("ListInstancesTrafficPackages").size(), 1u);
  EXPECT_EQ(h.out.str(),
            "INSTANCE  REGION      LEFT  TOTAL   THRESHOLD  DECISION\n"
            "i-1       cn-beijing  50 B  1000 B  100 B      would halt\n"
            "i-2       cn-beijing  60 B  1000 B  100 B      would stop\n");
}

// A threshold of 1000 B on a 1000 B package means even 900 B left is at or below it, so the
// decision is stop, with a note explaining why.
TEST(Run, AThresholdAtOrAboveTheTotalIsWarnedAbout) {
  Harness h;
  h.service.regions["cn-beijing"]["i-1"] = {.remaining = "900"};
  config::File f = fileWith({{.region = "cn-beijing", .id = "i-1",
                              .guard = {.threshold = bytes(1000), .action = Action::Stop}}});
  EXPECT_EQ(h.run(f, {.dryRun = true}), 0) << h.err.str();
  EXPECT_NE(h.out.str().find("would stop (the threshold is at or above the package total)"), std::string::npos)
      << h.out.str();
}

// Readings an hour apart give a rate and a forecast, shown in the log, the document and
// the notice; with lead_time, a burst that reaches the threshold within it stops the
// instance early, and every output says why.
TEST(Run, ForecastIsShownAndLeadTimeStopsEarly) {
  // Three readings an hour apart: 600 GiB, 515 GiB, then 95 GiB left against a 10 GiB threshold,
  // with a lead time of one hour.
  constexpr int64_t GiB = int64_t{1} << 30;
  Harness h;
  auto& instance = h.service.regions["cn-beijing"]["i-1"];
  instance = {.remaining = std::to_string(600 * GiB), .total = 1024 * GiB};
  config::File f = fileWith({{.region = "cn-beijing", .id = "i-1",
                              .guard = {.threshold = bytes(10 * GiB), .action = Action::Stop,
                                        .leadTime = std::chrono::hours(1)}}});
  f.webhook = config::Webhook{.url = "https://hooks.example/x", .format = config::WebhookFormat::Slack};
  h.postResult = client::HttpAnswer{.status = 200, .body = "ok"};
  // The first run has no earlier reading, so the log shows no rate or forecast.
  EXPECT_EQ(h.run(f), 0) << h.err.str();
  EXPECT_NE(h.err.str().find("left 600 GiB of 1 TiB, threshold 10 GiB: ok\n"), std::string::npos) << h.err.str();

  h.now = 3600;
  instance.remaining = std::to_string(515 * GiB);
  EXPECT_EQ(h.run(f, {.json = true}), 0) << h.err.str();
  // 85 GiB gone in an hour. Reaching the threshold takes 505 / 85 = 5.94 h, or 5 h 56 min, and
  // emptying takes 515 / 85 = 6.06 h, or 6 h 3 min. Both are well beyond the hour of lead time, so
  // the decision stays ok.
  EXPECT_NE(h.err.str().find("left 515 GiB of 1 TiB, threshold 10 GiB, 85 GiB/h, threshold in 5 h 56 min, "
                             "empty in 6 h 3 min: ok\n"),
            std::string::npos) << h.err.str();
  const Value doc = ParseJson(h.out.str()).value();
  const Map& row = *doc.As<Map>()->at("instances").As<List>()->front().As<Map>();
  // In bytes per second, 85 GiB / 3600 s is 25352237.5, shown as 25352238. The threshold is
  // 21388.2 s away, shown as 21389, and empty is 21811.8 s away, shown as 21812.
  EXPECT_EQ(PrintForm(Map{{"rate", row.at("rate")}, {"thresholdIn", row.at("thresholdIn")},
                          {"emptyIn", row.at("emptyIn")}}),
            "map[emptyIn:21812 rate:25352238 thresholdIn:21389]");

  h.now = 7200;
  instance.remaining = std::to_string(95 * GiB);
  EXPECT_EQ(h.run(f), 0) << h.err.str();
  EXPECT_EQ(h.service.count("StopInstances"), 1u);
  // 420 GiB gone in the last hour leaves (95 − 10) / 420 h, about 12 min, to the threshold. That
  // falls within the one-hour lead time, so the instance is stopped early.
  EXPECT_NE(h.err.str().find("left 95 GiB of 1 TiB, threshold 10 GiB, 420 GiB/h, threshold in 12 min, empty in "
                             "13 min: stop (forecast: threshold in 12 min at 420 GiB/h)\n"),
            std::string::npos) << h.err.str();
  ASSERT_EQ(h.posts.size(), 1u);
  EXPECT_EQ(h.posts[0],
            R"({"text":"traffic-guard stop: i-1 (cn-beijing) has 95 GiB left of 1 TiB, threshold 10 GiB, )"
            R"(420 GiB/h, threshold in 12 min, empty in 13 min: forecast: threshold in 12 min at 420 GiB/h"})");
}

// The instance that halts this server carries its estimate in the document, ages and all,
// and only once the counter has seen bytes go does the log line speak of it; a counter that
// cannot be read leaves the estimate to its older samples, and the line says how old.
TEST(Run, ThisServersEstimateIsShownWithItsAges) {
  // Fakes tx_bytes and boot_id under a temporary root, so the run reads this server's send counter
  // from there.
  constexpr int64_t GiB = int64_t{1} << 30;
  Harness h;
  TempDir root;
  const std::string net = root.path + "/sys/class/net/eth0/statistics";
  fs::create_directories(net);
  fs::create_directories(root.path + "/proc/sys/kernel/random");
  std::ofstream(root.path + "/proc/sys/kernel/random/boot_id") << "b-1\n";
  auto sent = [&](int64_t bytes) { std::ofstream(net + "/tx_bytes") << bytes << "\n"; };
  h.service.regions["cn-shenzhen"]["i-9"] = {.remaining = std::to_string(9 * GiB), .total = 1024 * GiB};
  config::File f = fileWith({{.region = "cn-shenzhen", .id = "i-9",
                              .guard = {.threshold = bytes(GiB), .action = Action::Halt}},
                             {.region = "cn-shenzhen", .id = "i-8",
                              .guard = {.threshold = bytes(GiB), .action = Action::Stop}}});
  h.service.regions["cn-shenzhen"]["i-8"] = {.remaining = std::to_string(9 * GiB), .total = 1024 * GiB};
  // Options.own points the run at that root. Only i-9, whose action is Halt, counts as this
  // server.
  const Options own{.json = true, .own = OwnCounter{.interface = "eth0", .root = root.path}};
  auto rows = [&h] {
    std::map<std::string, Map> byId;
    const Value doc = ParseJson(h.out.str()).value();
    for (const Value& v : *doc.As<Map>()->at("instances").As<List>()) {
      byId[*v.As<Map>()->at("instance").As<std::string>()] = *v.As<Map>();
    }
    return byId;
  };

  // The counter's first sample has seen no bytes go yet, so the log line says nothing about an
  // estimate.
  sent(1000);
  EXPECT_EQ(h.run(f, own), 0) << h.err.str();
  EXPECT_NE(h.err.str().find("i-9 cn-shenzhen: left 9 GiB of 1 TiB, threshold 1 GiB: ok\n"), std::string::npos)
      << h.err.str();
  // sent 0 leaves the figure of 9 GiB (9663676416) as it is. `since` is now 0 less the assumed lag
  // of 3600.
  EXPECT_EQ(PrintForm(rows()["i-9"].at("estimate")),
            "map[age:0 at:0 lag:3600 lagAge:0 lagAt:0 lagLearned:false remaining:9663676416 sent:0 since:-3600]");

  h.now = 600;
  sent(1000 + 2 * GiB);
  EXPECT_EQ(h.run(f, own), 0) << h.err.str();
  // The service's figure has not moved, so the log shows no traffic. Subtracting the 2 GiB counted
  // locally from 9 GiB gives an estimate of 7 GiB left.
  EXPECT_NE(h.err.str().find("i-9 cn-shenzhen: left 9 GiB of 1 TiB, threshold 1 GiB, no traffic: ok (estimate 7 GiB left, lag 1 h "
                             "assumed)\n"), std::string::npos)
      << h.err.str();
  std::map<std::string, Map> byId = rows();
  // 9 GiB − 2 GiB is 7516192768. `since` is 600 − 3600 = −3000.
  EXPECT_EQ(PrintForm(byId["i-9"].at("estimate")),
            "map[age:0 at:600 lag:3600 lagAge:0 lagAt:600 lagLearned:false remaining:7516192768 sent:2147483648 "
            "since:-3000]");
  EXPECT_FALSE(byId["i-8"].count("estimate")) << "a fleet instance is not this server";

  h.now = 1800;
  // With the interface gone, the counter cannot be read, so the estimate rests on the sample taken
  // at 600.
  fs::remove_all(root.path + "/sys/class/net/eth0");
  EXPECT_EQ(h.run(f, own), 0) << h.err.str();
  // The last counter sample was taken at 600 and it is now 1800, so the counter is 1200 s, or 20
  // min, old.
  EXPECT_NE(h.err.str().find("ok (estimate 7 GiB left, lag 1 h assumed, counter read 20 min ago)\n"),
            std::string::npos) << h.err.str();
  EXPECT_EQ(PrintForm(rows()["i-9"].at("estimate")),
            "map[age:1200 at:600 lag:3600 lagAge:0 lagAt:1800 lagLearned:false remaining:7516192768 "
            "sent:2147483648 since:-1800]");
}

// A call reads a hundred instances as cheaply as one: instances whose crossing is far off are
// left out only in whole batches, the longest unread fill the batch that is read, and none
// goes longer than max_read_interval unread.
TEST(Run, FarOffInstancesAreReadLessOftenInWholeBatches) {
  // 150 instances start at 900 B against a threshold of 100. After one reading, most of them are
  // days away from crossing.
  Harness h;
  auto& region = h.service.regions["cn-beijing"];
  for (int i = 0; i < 150; ++i) region["i-" + std::to_string(1000 + i)] = {.remaining = "900"};
  config::File f = fileWith({}, {{.name = "cn-beijing", .guard = {.threshold = bytes(100), .action = Action::Stop}}});
  EXPECT_EQ(h.run(f), 0);  // no forecast yet: every instance is due
  h.now = 300;
  // Losing 1 B in 300 s is 12 B/h, and 799 B above the threshold is about 66 h away.
  for (auto& [id, inst] : region) inst.remaining = "899";  // 66 h from the threshold
  region["i-1000"].remaining = "150";                       // 20 s from it
  EXPECT_EQ(h.run(f), 0);
  // i-1000 loses 750 B in 300 s, which is 2.5 B/s, and is 50 B above the threshold, so it will
  // cross in 20 s.
  EXPECT_EQ(h.service.count("ListInstancesTrafficPackages"), 2u);

  // Collects every id sent in the current run's traffic reads, parsed from the JSON array in the
  // recorded call.
  auto readIds = [&h] {
    std::set<std::string> ids;
    for (const std::string& call : h.service.calls) {
      if (call.find(" ListInstancesTrafficPackages ") == std::string::npos) continue;
      const Value list = ParseJson(call.substr(call.find('['))).value();
      for (const Value& id : *list.As<List>()) ids.insert(*id.As<std::string>());
    }
    return ids;
  };
  std::set<std::string> seen;
  for (int64_t at : {600, 900}) {
    h.now = at;
    EXPECT_EQ(h.run(f), 0) << h.err.str();
    // One read of 100 ids per run. The 50 left out are deferred as a whole batch.
    EXPECT_EQ(h.service.count("ListInstancesTrafficPackages"), 1u) << at;
    const std::set<std::string> read = readIds();
    EXPECT_EQ(read.size(), 100u);
    // i-1000 is so near its threshold that it must be read on every run.
    EXPECT_TRUE(read.count("i-1000")) << at;  // near its threshold: every run
    seen.insert(read.begin(), read.end());
    const std::string log = h.err.str();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 150);
    // Counts the deferred lines. The last reading is always 5 min old here, because runs are 300 s
    // apart.
    size_t later = 0;
    for (size_t at = log.find(": deferred: not due; last read 5 min ago\n"); at != std::string::npos;
         at = log.find(": deferred: not due; last read 5 min ago\n", at + 1)) {
      ++later;
    }
    EXPECT_EQ(later, 50u) << log;
    if (at == 600) {
      // For i-1149 at 12 B/h: (899 − 100) / 12 is about 66.6 h, shown as 2 d 18 h, and 899 / 12 is
      // about 74.9 h, shown as 3 d 2 h.
      EXPECT_NE(log.find("i-1149 cn-beijing: left 899 B of 1000 B, threshold 100 B, 12 B/h, threshold in 2 d 18 h, "
                       "empty in 3 d 2 h: deferred: not due; last read 5 min ago\n"),
              std::string::npos) << log;
    }
  }
  // The ids left out at 600 are read at 900, so between them the two runs cover all 150.
  EXPECT_EQ(seen.size(), 150u);  // the ones left out lead the next run

  // An hour after the last reading every instance is due again, so both batches of 100 are read.
  h.now = 900 + 3600;  // max_read_interval since the last reading of any of them
  EXPECT_EQ(h.run(f), 0);
  EXPECT_EQ(h.service.count("ListInstancesTrafficPackages"), 2u);
}

// i-1 halts this server and i-2 is stopped. The halt has to come after the combined notice and
// fail without changing any decision.
TEST(Run, HaltComesLastOnceAfterTheNotifications) {
  Harness h;
  h.service.regions["cn-beijing"]["i-1"] = {.remaining = "50"};
  h.service.regions["cn-beijing"]["i-2"] = {.remaining = "50"};
  config::File f = fileWith({{.region = "cn-beijing", .id = "i-1",
                              .guard = {.threshold = bytes(100), .action = Action::Halt}},
                             {.region = "cn-beijing", .id = "i-2",
                              .guard = {.threshold = bytes(100), .action = Action::Stop}}});
  f.webhook = config::Webhook{.url = "https://hooks.example/x", .format = config::WebhookFormat::Slack};
  h.postResult = client::HttpAnswer{.status = 200, .body = "ok"};
  std::vector<size_t> postsAtHalt;
  // Records how many posts had gone out when the halt ran. The halt then fails, so the run exits
  // partly.
  h.env.halt = [&] {
    postsAtHalt.push_back(h.posts.size());
    return Status(Error("exit status 1"));
  };
  // Decided and done but for the halt, which leaves this machine spending traffic.
  EXPECT_EQ(h.run(f, {.json = true}), kExitPartly) << h.err.str();
  // One post before the halt means the stop and the halt share a single message, and it was sent
  // first.
  ASSERT_EQ(postsAtHalt, std::vector<size_t>{1});  // one message: the halt's, then the stop's
  EXPECT_EQ(h.posts[0].rfind(R"({"text":"traffic-guard: 1 halt, 1 stop\ntraffic-guard halt: i-1)", 0), 0u) << h.posts[0];
  const std::string log = h.err.str();
  // The log shows the halt's announcement line and then its failure, carrying the error text "exit
  // status 1".
  EXPECT_NE(log.find("00:00:00 执行系统关机...\n1970/01/01 00:00:00 关机命令执行失败: exit status 1\n"),
            std::string::npos) << log;
  Result<Value> doc = ParseJson(h.out.str());
  ASSERT_TRUE(doc.ok());
  // The JSON document reports both rows as decided and ok, even though the halt command failed.
  EXPECT_EQ(PrintForm(*doc),
            "map[deferredRegions:[] dryRun:false failedRegions:[] instances:["
            "map[action:halt decision:halt instance:i-1 ok:true readingAge:0 region:cn-beijing remaining:50 "
            "threshold:100 thresholdText:100 total:1000] "
            "map[action:stop decision:stop instance:i-2 ok:true readingAge:0 region:cn-beijing remaining:50 "
            "threshold:100 thresholdText:100 total:1000]] "
            "ok:true problems:[] schema:1]");
}

// 250 B is below warnAt (300) but above the threshold (100), so the instance is warned about, not
// stopped.
TEST(Run, WarningIsSentOnceAndOwedAgainWhenItFailed) {
  Harness h;
  h.service.regions["cn-beijing"]["i-1"] = {.remaining = "250"};
  config::File f = fileWith({{.region = "cn-beijing", .id = "i-1",
                              .guard = {.threshold = bytes(100), .action = Action::Stop, .warnAt = bytes(300)}}});
  f.webhook = config::Webhook{.url = "https://hooks.example/T/secret-token", .format = config::WebhookFormat::Generic};
  h.postResult = client::HttpAnswer{.status = 500, .body = "down"};
  EXPECT_EQ(h.run(f), kExitPartly);  // decided; the warning is owed
  EXPECT_EQ(h.posts.size(), 1u);
  // The webhook URL holds a secret, and it must never appear in the log.
  EXPECT_EQ(h.err.str().find("secret-token"), std::string::npos);
  h.postResult = client::HttpAnswer{.status = 200};
  // The warning that failed is still owed, so this run posts it.
  EXPECT_EQ(h.run(f), 0);
  EXPECT_EQ(h.posts.size(), 1u);
  // Delivered once, the warning is not sent again while the package stays low.
  EXPECT_EQ(h.run(f), 0);
  EXPECT_EQ(h.posts.size(), 0u);
  // A renewal to 900 B clears the warning, so a later drop to 200 B warns again.
  h.service.regions["cn-beijing"]["i-1"].remaining = "900";  // renewed
  EXPECT_EQ(h.run(f), 0);
  h.service.regions["cn-beijing"]["i-1"].remaining = "200";
  EXPECT_EQ(h.run(f), 0);
  EXPECT_EQ(h.posts.size(), 1u);
}

// A state that cannot be parsed is set aside. With no record of an earlier stop, the run must not
// start an instance merely because its package looks renewed.
TEST(Run, CorruptStateIsSetAsideAndNothingIsStarted) {
  Harness h;
  h.service.regions["cn-beijing"]["i-1"] = {.remaining = "900"};
  std::ofstream(h.dir.path + "/state.json") << "garbage";
  config::File f = fileWith({{.region = "cn-beijing", .id = "i-1",
                              .guard = {.threshold = bytes(100), .action = Action::Stop, .startWhenRenewed = true}}});
  EXPECT_EQ(h.run(f), 0) << h.err.str();
  EXPECT_EQ(h.service.count("StartInstances"), 0u);
  EXPECT_NE(h.err.str().find("is corrupt"), std::string::npos);
  // After the run a state.json exists again, written afresh by the run.
  EXPECT_TRUE(fs::exists(h.dir.path + "/state.json"));
}

// The exit status tells apart what an operator must do: nothing (0), fix the file, the key
// or the network (2), or look at what part of the run failed (3).
TEST(ExitStatus, SaysWhetherAnythingWasDecided) {
  // `row` builds one instance result. The cases then check each mix of decisions, failed regions
  // and problems against the expected exit status.
  const auto row = [](Decision d, bool failed = false) {
    return InstanceResult{.region = "r", .instance = "i", .decision = d, .failed = failed};
  };
  struct Case {
    const char* name;
    RunResult run;
    int status;
  } cases[] = {
      {"nothing to guard", {}, kExitDone},
      {"decided and done", {.instances = {row(Decision::Ok), row(Decision::Stop)}}, kExitDone},
      {"left to the next run is no failure", {.instances = {row(Decision::Deferred)}}, kExitDone},
      {"every region failed", {.regions = {{"r", "InternalError: m"}}}, kExitUndecided},
      {"every answer unusable", {.instances = {row(Decision::Error, true), row(Decision::Error, true)}},
       kExitUndecided},
      {"a failed region beside a deferred one",
       {.instances = {row(Decision::Deferred)}, .regions = {{"r2", "InternalError: m"}}}, kExitUndecided},
      {"a failed stop was still decided", {.instances = {row(Decision::StopFailed, true)}}, kExitPartly},
      {"a region failed beside a decided one",
       {.instances = {row(Decision::Ok)}, .regions = {{"r2", "InternalError: m"}}}, kExitPartly},
      {"a notice owed", {.instances = {row(Decision::Stop)}, .problems = {"webhook ... failed"}}, kExitPartly},
      {"one answer unusable", {.instances = {row(Decision::Ok), row(Decision::Error, true)}}, kExitPartly},
  };
  // Deferred rows count as done, not failed. A failed region next to nothing but deferred rows
  // leaves nothing decided.
  for (const Case& c : cases) EXPECT_EQ(ExitStatus(c.run), c.status) << c.name;
}

// Under systemd the journal stamps each line itself and files it by the priority in front.
TEST(Run, JournalLinesCarryAPriorityAndNoTime) {
  // With `journal` on, each line starts with a priority in angle brackets and carries no
  // timestamp. Errors use 3, stops and halts 4, and ok 6.
  Harness h;
  h.env.journal = true;
  h.env.halt = [] { return Status(Error("exit status 1")); };
  auto& beijing = h.service.regions["cn-beijing"];
  beijing["i-ok"] = {.remaining = "900"};
  beijing["i-low"] = {.remaining = "50"};
  beijing["i-bad"] = {.remaining = "\"5\""};
  beijing["i-me"] = {.remaining = "50"};
  h.service.regions["cn-shanghai"]["i-x"] = {};
  h.service.brokenRegions = {"cn-shanghai"};
  std::vector<config::InstanceEntry> entries;
  for (const char* id : {"i-ok", "i-low", "i-bad"}) {
    entries.push_back({.region = "cn-beijing", .id = id, .guard = {.threshold = bytes(100), .action = Action::Stop}});
  }
  entries.push_back({.region = "cn-beijing", .id = "i-me", .guard = {.threshold = bytes(100), .action = Action::Halt}});
  config::File f = fileWith(entries, {{.name = "cn-shanghai", .guard = {.threshold = bytes(100), .action = Action::Stop}}});
  EXPECT_EQ(h.run(f), kExitPartly);
  std::vector<std::string> lines;
  std::istringstream log(h.err.str());
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  // The lines are sorted, so the check does not depend on the order the regions and the halt write
  // them.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "<3>i-bad cn-beijing: error (malformed answer: \"TrafficPackageRemaining\" is not an integer: 5)",
                       "<3>region cn-shanghai: InternalError: m",
                       "<3>关机命令执行失败: exit status 1",
                       "<4>i-low cn-beijing: left 50 B of 1000 B, threshold 100 B: stop",
                       "<4>i-me cn-beijing: left 50 B of 1000 B, threshold 100 B: halt",
                       "<4>执行系统关机...",
                       "<6>i-ok cn-beijing: left 900 B of 1000 B, threshold 100 B: ok",
                   }));
}

// --- Notifications --------------------------------------------------------------------

TEST(CommandEnvironment, EveryVariableFromTheEvent) {
  // The overflow of 2048 bytes is shown in TG_MESSAGE as 2 KiB. The variables come in a fixed
  // order, from TG_EVENT to TG_DETAIL.
  const Event e{.kind = EventKind::Error, .instance = "i-1", .region = "r", .remaining = 7,
                .total = 10, .threshold = 8, .overflow = 2048, .detail = "for 3 runs in a row: x"};
  EXPECT_EQ(CommandEnvironment(e),
            (std::vector<std::string>{
                "TG_EVENT=error", "TG_INSTANCE=i-1", "TG_REGION=r", "TG_REMAINING=7", "TG_TOTAL=10",
                "TG_THRESHOLD=8",
                "TG_MESSAGE=traffic-guard error: i-1 (r) has 7 B left of 10 B, threshold 8 B, "
                "overage already billed: 2 KiB: for 3 runs in a row: x",
                "TG_DETAIL=for 3 runs in a row: x"}));
}

// The script records three variables and tries to read from stdin. Because stdin is the null
// device, the read fails, so it skips "exit 9". With SLOW unset it skips the sleep and exits 3.
TEST(RunNotifyCommand, EnvironmentStatusAndTimeLimit) {
  TempDir dir;
  const std::string script = dir.path + "/hook";
  const std::string seen = dir.path + "/seen";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s %s %s' \"$TG_EVENT\" \"$TG_INSTANCE\" \"$TG_REMAINING\" > " << seen
                        << "\nread line && exit 9\n[ -z \"$SLOW\" ] || sleep 5\nexit 3\n";
  ::chmod(script.c_str(), 0700);
  const Event e{.kind = EventKind::Stop, .instance = "i-1", .region = "r", .remaining = 7};
  // The event has no total, so only the instance, region and remaining are written to the file.
  Status s = RunNotifyCommand(script, CommandEnvironment(e), std::chrono::seconds(5));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "exit status 3");  // stdin was the null device: read failed
  std::ifstream in(seen);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "stop i-1 7");

  std::vector<std::string> slow = CommandEnvironment(e);
  slow.push_back("SLOW=1");
  const auto started = std::chrono::steady_clock::now();
  // With SLOW set, the script sleeps 5 s, but it is killed after 200 ms. Checking that the call
  // returns within 3 s proves it did not wait out the sleep.
  s = RunNotifyCommand(script, slow, std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_FALSE(s.ok());
  // The 200 ms limit is printed in whole seconds, as 0s.
  EXPECT_EQ(s.error().Text(), script + ": timed out after 0s, killed");

  // A path that does not exist fails at start-up, with the error in "fork/exec" form.
  s = RunNotifyCommand(dir.path + "/missing", {}, std::chrono::seconds(1));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "fork/exec " + dir.path + "/missing: no such file or directory");
}

// A snoozed instance is read, shown and told about, never stopped or halted; once the snooze
// ends, the run acts, and the halt notice says how to keep a server started by hand up.
TEST(Run, ASnoozedInstanceIsToldAboutButNotActedOn) {
  // All three instances are low. While snoozed, the stop and the halt are held back, but the
  // Notify instance still notifies, with a hint on how to unsnooze.
  Harness h;
  for (const char* id : {"i-1", "i-2", "i-3"}) h.service.regions["cn-beijing"][id] = {.remaining = "50"};
  config::File f = fileWith({{.region = "cn-beijing", .id = "i-1", .guard = {.threshold = bytes(100), .action = Action::Stop}},
                             {.region = "cn-beijing", .id = "i-2", .guard = {.threshold = bytes(100), .action = Action::Halt}},
                             {.region = "cn-beijing", .id = "i-3", .guard = {.threshold = bytes(100), .action = Action::Notify}}});
  f.path = "/etc/tg.toml";
  f.webhook = config::Webhook{.url = "https://hooks.example/x", .format = config::WebhookFormat::Generic};
  State state;
  // Snoozes every instance ("all") with no end time given. The log shows this as lasting until the
  // package renews.
  ASSERT_TRUE(Snooze(state, f, "all", std::nullopt, 0).ok());
  ASSERT_TRUE(SaveState(h.dir.path, state).ok());

  EXPECT_EQ(h.run(f), 0) << h.err.str();
  EXPECT_EQ(h.service.count("StopInstances"), 0u);
  EXPECT_EQ(h.halts, 0);
  const std::string log = h.err.str();
  for (const char* line : {"i-1 cn-beijing: left 50 B of 1000 B, threshold 100 B: snoozed (until the package renews, stop held back)\n",
                           "i-2 cn-beijing: left 50 B of 1000 B, threshold 100 B: snoozed (until the package renews, halt held back)\n",
                           "i-3 cn-beijing: left 50 B of 1000 B, threshold 100 B: notify (snoozed until the package renews)\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  ASSERT_EQ(h.posts.size(), 1u);
  EXPECT_NE(h.posts[0].find("threshold 100 B: snoozed until the package renews; to end it: traffic-guard "
                            "--config /etc/tg.toml --unsnooze i-3"),
            std::string::npos) << h.posts[0];
  // The package the snooze is tied to is learnt from the reading's total of 1000.
  EXPECT_EQ(h.state().instances["cn-beijing/i-1"].snoozedPackage, "total=1000");  // learnt from the reading

  State now = h.state();
  // Once unsnoozed, the next run stops i-1 and halts this server for i-2, both in one message.
  ASSERT_TRUE(Unsnooze(now, f, "all").ok());
  ASSERT_TRUE(SaveState(h.dir.path, now).ok());
  EXPECT_EQ(h.run(f), 0) << h.err.str();
  EXPECT_EQ(h.service.count("StopInstances"), 1u);
  EXPECT_EQ(h.halts, 1);
  ASSERT_EQ(h.posts.size(), 1u);  // the stop and the halt, in one message
  EXPECT_NE(h.posts[0].find("traffic-guard halt: i-2 (cn-beijing) has 50 B left of 1000 B, threshold 100 B: "
                            "started again by hand, this server halts at the next check while the package "
                            "stays at or below the threshold; to keep it up until the package renews, log in "
                            "and run before that check: traffic-guard --config /etc/tg.toml --snooze i-2"),
            std::string::npos) << h.posts[0];
  const State after = h.state();
  // The notify count comes from the first run and the stop and halt counts from the second, so the
  // counters hold across runs.
  EXPECT_EQ(after.actions, (std::map<std::string, int64_t>{{"halt", 1}, {"notify", 1}, {"stop", 1}}));
  EXPECT_EQ(after.instances.at("cn-beijing/i-1").lastAction, "stop");
}

// The metrics file follows every run; when it cannot be written, the run says so and fails,
// but decides and acts as it would have.
TEST(Run, MetricsFollowEachRunAndTheirFailureChangesNoDecision) {
  // Both runs must write a new metrics file. The stop happens only in the first run, so its
  // counter stays at 1.
  Harness h;
  h.service.regions["cn-beijing"]["i-1"] = {.remaining = "50"};
  config::File f = fileWith({{.region = "cn-beijing", .id = "i-1", .guard = {.threshold = bytes(100), .action = Action::Stop}}});
  f.metricsFile = h.dir.path + "/tg.prom";
  h.env.now = [] { return std::time_t{1'800'000'000}; };
  auto metrics = [&] {
    std::ifstream in(*f.metricsFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The inode must change on every run, which shows the file is replaced rather than rewritten in
  // place.
  ino_t inode = 0;
  for (int run = 0; run < 2; ++run) {  // stopped on the first run only: the counter stays
    EXPECT_EQ(h.run(f), 0) << h.err.str();
    // Replaced, never rewritten in place: a scraper reading the last one keeps it whole.
    struct stat st {};
    ASSERT_EQ(::stat(f.metricsFile->c_str(), &st), 0);
    EXPECT_NE(st.st_ino, inode);
    inode = st.st_ino;
    const std::string text = metrics();
    EXPECT_NE(text.find("traffic_guard_actions_total{kind=\"stop\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("traffic_guard_remaining_bytes{instance_id=\"i-1\",region=\"cn-beijing\"} 50\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("traffic_guard_last_run_success 1\n"), std::string::npos) << text;
  }

  // A separate Harness points the metrics file into a directory that does not exist, so writing it
  // has to fail.
  Harness broken;
  broken.service.regions["cn-beijing"]["i-1"] = {.remaining = "50"};
  // The file cannot be created there. The run still stops the instance but exits partly and logs
  // the create error.
  f.metricsFile = broken.dir.path + "/missing/tg.prom";
  EXPECT_EQ(broken.run(f, {.json = true}), kExitPartly);  // stopped; the metrics are not written
  EXPECT_EQ(broken.service.count("StopInstances"), 1u);
  EXPECT_NE(broken.err.str().find("metrics file: " + broken.dir.path + "/missing/tg.prom: create "),
            std::string::npos) << broken.err.str();
  // The JSON document still records the stop decision, even though writing the metrics failed.
  EXPECT_NE(broken.out.str().find("\"decision\":\"stop\""), std::string::npos) << broken.out.str();
}

}  // namespace
}  // namespace tg::fleet
