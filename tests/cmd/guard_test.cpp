/*
 * Tests the command-line program end to end without reaching the network or halting the machine.
 * Harness builds an Env whose call, shutdown, clock, deadline and sleep are recording closures,
 * runs Run with it, and keeps the standard output and error text; ParseOptions, ConfigProblem and
 * SecretIndex are also checked on their own. The ConfigRun fixture writes a configuration file and
 * a state directory under a temporary directory, so file-driven runs, dry runs, forecasts and
 * fleet files can be checked against the same decision rules as the five-argument form.
 */
#include "cmd/guard.h"

#include "cmd/options.h"
#include "client/sdk_error.h"
#include "common/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace tg::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Halts when the first value is at or below the second, compared as signed, unless the first is
// exactly 0: -5 against 0 halts, and 1 against INT64_MIN does not.
TEST(ShouldShutdown, ComparesSigned) {
  EXPECT_TRUE(ShouldShutdown(500, 500));
  EXPECT_FALSE(ShouldShutdown(501, 500));
  EXPECT_FALSE(ShouldShutdown(0, 1000));
  EXPECT_FALSE(ShouldShutdown(1, 0));
  EXPECT_TRUE(ShouldShutdown(-5, 0));
  EXPECT_FALSE(ShouldShutdown(1, INT64_MIN));
}

// The stamp uses local time, so TZ is set to UTC and reread with tzset before 1700000000 and 0 are
// formatted; the message is copied as is and the line gets its newline.
TEST(LogLine, LocalTimeThenMessage) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(LogLine(1700000000, "剩余流量： 5"), "2023/11/14 22:13:20 剩余流量： 5\n");
  EXPECT_EQ(LogLine(0, "x"), "1970/01/01 00:00:00 x\n");
}

// A run with the call and the halt program replaced.
struct Harness {
  std::ostringstream out;
  std::ostringstream err;
  std::vector<Result<Map>> first;  // answered in turn before `answer`
  std::vector<std::chrono::seconds> sleeps;
  // Returned by each call once first is used up.
  Result<Map> answer = Map{};
  // calls and shutdowns count how often each replaced action ran, so a test can show a refusal
  // never reached the network or the halt.
  int calls = 0;
  int shutdowns = 0;
  // Ok by default; set to an Error to see how a failed halt is logged and which exit status
  // follows.
  Status shutdownResult;
  // The query of the last call, kept for tests that check what was sent.
  StringMap sentQuery;
  std::string endpoint = kEndpoint;  // the endpoint the client must have
  // Set only through runDeadline, so it stays empty when a run refuses before arming the deadline.
  std::optional<std::chrono::seconds> deadline;
  bool journal = false;  // standard error is the journal
  // The clock the run reads; 1700000000 gives the stamp in kStamp under UTC.
  std::time_t now = 1700000000;

  int run(const std::vector<std::string>& args) {
    Env env{
        .out = out,
        .err = err,
        .call = [this](client::Client& c, const client::Params& p,
                       const client::OpenApiRequest& r, const client::RuntimeOptions&) {
          // Each call checks the client's endpoint and the action before answering, so a wrong
          // region or endpoint fails the test at once.
          ++calls;
          EXPECT_EQ(c.Endpoint, endpoint);
          EXPECT_EQ(p.Action, "ListInstancesTrafficPackages");
          sentQuery = r.Query.value_or(StringMap{});
          // Queued answers are handed out front first, one per call, and answer takes over once
          // the queue is empty.
          if (!first.empty()) {
            Result<Map> next = first.front();
            first.erase(first.begin());
            return next;
          }
          return answer;
        },
        .shutdown = [this] { ++shutdowns; return shutdownResult; },
        .now = [this] { return now; },
        .runDeadline = [this](std::chrono::seconds s) { deadline = s; },
        .sleep = [this](std::chrono::seconds s) { sleeps.push_back(s); },
        .journal = journal,
    };
    // Run receives the argument list without the program name and returns the exit status.
    return Run(args, env);
  }
};

// Builds a successful call result with one package for instance and total; the text "(missing)"
// leaves TrafficPackageRemaining out altogether, which tests a missing field apart from a null
// one.
Map answerWith(Value remaining, const std::string& instance = "i-1", const char* total = "1000") {
  Map package{{"InstanceId", instance}, {"TrafficPackageTotal", NumberText{total}}};
  if (!remaining.Is<std::string>() || remaining.As<std::string>()->compare("(missing)") != 0) {
    package["TrafficPackageRemaining"] = remaining;
  }
  return Map{{"body", Map{{"InstanceTrafficPackageUsages", List{package}}, {"RequestId", "R"}}},
             {"headers", Map{}},
             {"statusCode", NumberText{"200"}}};
}

// The five positional arguments: key id, key secret, region, instance and threshold 500.
const std::vector<std::string> kArgs = {"id", "secret", "cn-hongkong", "i-1", "500"};

TEST(Run, Decides) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Both values are read leniently: missing, null and a non-numeric threshold such as abc count as
  // 0, 1.5e3 reads as 1500, a numeric string counts, and a 1e30 threshold does not halt a
  // remainder of 1.
  struct Case {
    const char* name;
    Value remaining;
    std::string threshold;
    bool shutdown;
    std::string logged;  // the message after the time stamp
  } cases[] = {
      {"equal shuts down", NumberText{"500"}, "500", true, "执行系统关机..."},
      {"above does not", NumberText{"501"}, "500", false, "剩余流量： 501"},
      {"zero never does", NumberText{"0"}, "1000", false, "剩余流量： 0"},
      {"missing counts as zero", "(missing)", "1000", false, "剩余流量： 0"},
      {"null counts as zero", Value(), "1000", false, "剩余流量： 0"},
      {"abc threshold is 0", NumberText{"1"}, "abc", false, "剩余流量： 1"},
      {"negative remainder with abc", NumberText{"-5"}, "abc", true, "执行系统关机..."},
      {"float text", NumberText{"1.5e3"}, "1499", false, "剩余流量： 1500"},
      {"string remainder", "1500", "1500", true, "执行系统关机..."},
      {"huge threshold wraps", NumberText{"1"}, "1e30", false, "剩余流量： 1"},
  };
  // Each case changes only the threshold argument and the remainder; every run exits 0 whether it
  // halts or not, logs one stamped line and prints the whole result first.
  for (const auto& c : cases) {
    Harness h;
    h.answer = answerWith(c.remaining);
    std::vector<std::string> args = kArgs;
    args[4] = c.threshold;
    EXPECT_EQ(h.run(args), 0) << c.name;
    EXPECT_EQ(h.shutdowns, c.shutdown ? 1 : 0) << c.name;
    EXPECT_EQ(h.err.str(), "2023/11/14 22:13:20 " + c.logged + "\n") << c.name;
    EXPECT_THAT(h.out.str(), MatchesRegex("map\\[body:map\\[.*\\] headers:map\\[\\] statusCode:200\\]\n"))
        << c.name;
  }
}

TEST(Run, SendsTheTwoParametersUnchanged) {
  // Region and instance pass through untouched, spaces and quote included; the instance is placed
  // inside a bracketed, quoted list without escaping its quote.
  Harness h;
  h.answer = answerWith(NumberText{"0"});
  EXPECT_EQ(h.run({"id", "secret", " cn x", "i-1\"x", "5"}), 0);
  EXPECT_EQ(h.sentQuery, (StringMap{{"InstanceIds", "[\"i-1\"x\"]"},
                                            {"RegionId", " cn x"}}));
}

TEST(Run, ShutdownFailureIsLoggedAndStillExitsZero) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // A failed halt still exits 0 in the five-argument form; the failure text is logged on a second
  // stamped line after the halt line.
  Harness h;
  h.answer = answerWith(NumberText{"5"});
  h.shutdownResult = Error("fork/exec /sbin/shutdown: no such file or directory");
  EXPECT_EQ(h.run(kArgs), 0);
  EXPECT_EQ(h.err.str(),
            "2023/11/14 22:13:20 执行系统关机...\n"
            "2023/11/14 22:13:20 关机命令执行失败: fork/exec /sbin/shutdown: no such file or "
            "directory\n");
}

TEST(Run, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Result<Map> answer;
    std::string errContains;
    bool called;
    bool printed;  // the result line was written
  } cases[] = {
      {"no arguments", {}, Map{}, "missing argument 1 (access key id)", false, false},
      {"one argument", {"id"}, Map{}, "missing argument 2 (access key secret)", false, false},
      {"no region", {"id", "s"}, Map{}, "missing argument 3 (region id)", false, false},
      {"no instance", {"id", "s", "r"}, Map{}, "missing argument 4 (instance id)", false, false},
      {"call fails", kArgs, Error("SDKError:\n   StatusCode: 403\n"), "panic: SDKError:\n   StatusCode: 403\n\n",
       true, false},
      {"no body", kArgs, Map{{"statusCode", NumberText{"200"}}}, "unexpected result: \"body\"",
       true, true},
      {"empty list", kArgs, Map{{"body", Map{{"InstanceTrafficPackageUsages", List{}}}}},
       "\"InstanceTrafficPackageUsages\" is empty", true, true},
      {"list of text", kArgs, Map{{"body", Map{{"InstanceTrafficPackageUsages", List{"x"}}}}},
       "not an object", true, true},
      {"four arguments and a remainder", {"id", "s", "r", "i"}, answerWith(NumberText{"7"}),
       "missing argument 5 (threshold)", true, true},
  };
  // Every failure exits 2 and never halts; a failed call is logged after "panic: ", and each
  // missing argument is caught before the call except the threshold, which is only needed after a
  // nonzero remainder has been read and printed.
  for (auto& c : cases) {
    Harness h;
    h.answer = c.answer;
    EXPECT_EQ(h.run(c.args), 2) << c.name;
    EXPECT_THAT(h.err.str(), HasSubstr(c.errContains)) << c.name;
    EXPECT_EQ(h.calls, c.called ? 1 : 0) << c.name;
    EXPECT_EQ(h.out.str().empty(), !c.printed) << c.name;
    EXPECT_EQ(h.shutdowns, 0) << c.name;
  }
}

// With remainder 0 nothing can halt, so the missing threshold is never asked for and the run
// succeeds.
TEST(Run, FourArgumentsSufficeWhenNothingIsLeft) {
  Harness h;
  h.answer = answerWith(NumberText{"0"});
  EXPECT_EQ(h.run({"id", "s", "r", "i"}), 0);
  EXPECT_EQ(h.shutdowns, 0);
}

TEST(Run, OnlyTheFirstPackageCounts) {
  Harness h;
  Map answer = answerWith(NumberText{"900"});
  auto& list = *answer["body"].As<Map>()->at("InstanceTrafficPackageUsages").As<List>();
  // This second package with remainder 1 would halt at threshold 500, so the absence of a halt
  // shows only the first entry, 900, was read.
  list.push_back(Map{{"TrafficPackageRemaining", NumberText{"1"}}});
  h.answer = answer;
  EXPECT_EQ(h.run(kArgs), 0);
  EXPECT_EQ(h.shutdowns, 0);
  EXPECT_THAT(h.err.str(), HasSubstr("剩余流量： 900"));
}

// The UTC stamp of 1700000000, the Harness clock's default.
const char kStamp[] = "2023/11/14 22:13:20 ";

TEST(ParseOptions, ReadsOptionsOnlyBeforeLiteralArguments) {
  using Mode = Options::Mode;
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    bool dryRun;
    std::optional<std::string> config;
    std::vector<std::string> positional;
  } cases[] = {
      {{}, Mode::Guard, false, {}, {}},
      {{"id", "s", "r", "i", "5"}, Mode::Guard, false, {}, {"id", "s", "r", "i", "5"}},
      // Without a leading "--" everything is an argument, options included.
      {{"id", "--help", "--dry-run"}, Mode::Guard, false, {}, {"id", "--help", "--dry-run"}},
      {{"--dry-run", "id", "s", "r", "i", "-5"}, Mode::Guard, true, {}, {"id", "s", "r", "i", "-5"}},
      {{"--dry-run", "id", "--config", "f"}, Mode::Guard, true, {}, {"id", "--config", "f"}},
      {{"--dry-run", "--", "--id", "s"}, Mode::Guard, true, {}, {"--id", "s"}},
      {{"--", "id"}, Mode::Guard, false, {}, {"id"}},
      {{"--config", "/etc/tg.toml"}, Mode::Guard, false, "/etc/tg.toml", {}},
      {{"--config=/etc/tg.toml", "--dry-run"}, Mode::Guard, true, "/etc/tg.toml", {}},
      {{"--help"}, Mode::Help, false, {}, {}},
      {{"-h"}, Mode::Help, false, {}, {}},
      {{"--dry-run", "--help", "--bogus"}, Mode::Help, false, {}, {}},
      {{"--version", "id"}, Mode::Version, false, {}, {}},
      // Extra arguments are ignored unless they look like options; the fifth may be negative.
      {{"id", "s", "r", "i", "5", "extra"}, Mode::Guard, false, {}, {"id", "s", "r", "i", "5", "extra"}},
      {{"id", "s", "r", "i", "-5"}, Mode::Guard, false, {}, {"id", "s", "r", "i", "-5"}},
  };
  // Options are read only until the first word that is neither an option nor an option's value, or
  // until a bare --, which is dropped; everything after is positional, so -5 can be a threshold.
  // Help and version win over the rest of the line and leave no positional arguments.
  for (const auto& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    Result<Options> o = ParseOptions(c.args);
    ASSERT_TRUE(o.ok()) << name << ": " << o.error().Text();
    EXPECT_EQ(o->mode, c.mode) << name;
    EXPECT_EQ(o->dryRun, c.dryRun) << name;
    EXPECT_EQ(o->configPath, c.config) << name;
    EXPECT_EQ(o->positional, c.positional) << name;
  }
}

// The refusal for an option-like word after five positional arguments; only the part before any =
// is named, so a value placed there is not echoed.
std::string afterTheFive(const std::string& option) {
  return "option " + option +
         " after the five arguments is not read: options go first, as in traffic-guard --dry-run --config FILE";
}

TEST(ParseOptions, RefusesMalformedLines) {
  // --dry-run or positional words after --init give this one text; state commands get their own.
  const char kInitOnly[] = "option --init takes --config, --region, --instance and --force, and nothing more";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--Dry-run", "id"}, "unknown option --Dry-run"},
      {{"--secret=s3cret"}, "unknown option --secret"},  // the value is never echoed
      {{"--dry-run=yes"}, "option --dry-run takes no value"},
      {{"--config"}, "option --config needs a file name"},
      {{"--config="}, "option --config needs a file name"},
      {{"--config", "--dry-run"}, "option --config needs a file name"},
      {{"--config", "a", "--config", "b"}, "option --config given twice"},
      {{"--test-notify", "--dry-run", "--config", "f"}, "option --test-notify takes --config and nothing else"},
      {{"--config", "f", "--json", "--test-notify"}, "option --test-notify takes --config and nothing else"},
      {{"--watch", "--json"}, "option --watch takes --config and nothing else"},
      {{"--config", "f", "--watch", "--dry-run"}, "option --watch takes --config and nothing else"},
      {{"--config", "f", "--watch", "--status"}, "option --watch takes --config and nothing else"},
      {{"--config", "f", "id", "s3cret"},
       "--config takes the access key, the instance and the threshold from the file: no other "
       "arguments"},
      {{"id", "s", "r", "i", "5", "--dry-run"}, afterTheFive("--dry-run")},
      {{"--dry-run", "id", "s", "r", "i", "5", "x", "-n=s3cret"}, afterTheFive("-n")},
      {{"--region", "cn-hongkong"}, "option --region goes with --init only"},
      {{"--force", "--config", "f"}, "option --force goes with --init only"},
      {{"--init", "--dry-run"}, kInitOnly},
      {{"--init", "AK", "s3cret"}, kInitOnly},
      {{"--init", "--status"}, "option --init does not go with --status"},
      {{"--status", "--init"}, "option --init does not go with --snooze, --unsnooze or --status"},
      {{"--init", "--region"}, "option --region needs a region id"},
      {{"--init", "--instance=", "--force"}, "option --instance needs an instance id"},
      {{"--init", "--instance", "a", "--instance", "b"}, "option --instance given twice"},
      {{"--init=yes"}, "option --init takes no value"},
  };
  // The texts show the order of checks: an unknown option is named without its value, a missing or
  // empty file name is refused, a second --config is refused, and the wording for --init against
  // --status depends on which came first.
  for (const auto& c : cases) {
    Result<Options> o = ParseOptions(c.args);
    ASSERT_FALSE(o.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.error().Text(), c.error);
  }
}

// --snooze, --unsnooze and --status work on the state of a configuration file, one at a time.
TEST(ParseOptions, StateCommands) {
  using Mode = Options::Mode;
  struct Accepted {
    std::vector<std::string> args;
    Mode mode;
    std::string target;
    std::optional<std::string> length;
    bool json;
  } accepted[] = {
      {{"--config", "f", "--snooze", "i-1"}, Mode::Snooze, "i-1", {}, false},
      {{"--config", "f", "--snooze", "all", "6h"}, Mode::Snooze, "all", "6h", false},
      {{"--snooze=i-1", "renewal", "--config", "f"}, Mode::Snooze, "i-1", "renewal", false},
      {{"--config", "f", "--unsnooze", "i-1"}, Mode::Unsnooze, "i-1", {}, false},
      {{"--status", "--json", "--config=f"}, Mode::Status, "", {}, true},
  };
  // The target is an instance id or all, with an optional length; --snooze=i-1 sets the target
  // through =, and the next word is taken as the length even before --config.
  for (const auto& c : accepted) {
    const std::string name = ::testing::PrintToString(c.args);
    Result<Options> o = ParseOptions(c.args);
    ASSERT_TRUE(o.ok()) << name << ": " << o.error().Text();
    EXPECT_EQ(o->mode, c.mode) << name;
    EXPECT_EQ(o->snoozeTarget, c.target) << name;
    EXPECT_EQ(o->snoozeLength, c.length) << name;
    EXPECT_EQ(o->json, c.json) << name;
    EXPECT_EQ(o->configPath, "f") << name;
  }
  struct Refused {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"--config", "f", "--snooze"}, "option --snooze needs an instance id or all"},
      {{"--config", "f", "--unsnooze", "--status"}, "option --unsnooze needs an instance id or all"},
      {{"--config", "f", "--status", "--snooze", "i-1"},
       "options --snooze, --unsnooze and --status cannot be combined"},
      {{"--config", "f", "--status=1"}, "option --status takes no value"},
      {{"--dry-run", "--config", "f", "--snooze", "i-1"}, "option --dry-run does not go with --snooze"},
      {{"--json", "--config", "f", "--unsnooze", "i-1"}, "option --json does not go with --unsnooze"},
      {{"--config", "f", "--unsnooze", "i-1", "6h"},
       "option --unsnooze takes an instance id or all, and nothing more"},
      {{"--config", "f", "--status", "AK", "s3cret"}, "option --status takes no arguments"},
  };
  // One state command per line, and --dry-run or --json is refused beside --snooze and --unsnooze,
  // while --status accepts --json.
  for (const auto& c : refused) {
    Result<Options> o = ParseOptions(c.args);
    ASSERT_FALSE(o.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.error().Text(), c.error);
  }
}

// The commands that need a file read the usual one; the bare command and the five
// arguments, with or without --dry-run, never do.
TEST(ParseOptions, DefaultConfigFile) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> config;
    size_t positional;
  } cases[] = {
      {{}, {}, 0},
      {{"--dry-run", "AK", "SK", "cn-hongkong", "i-1", "5"}, {}, 5},
      {{"--dry-run", "AK"}, {}, 1},
      {{"--dry-run"}, kDefaultConfig, 0},
      {{"--dry-run", "--json"}, kDefaultConfig, 0},
      {{"--status"}, kDefaultConfig, 0},
      {{"--snooze", "i-1", "6h"}, kDefaultConfig, 0},
      {{"--unsnooze", "all"}, kDefaultConfig, 0},
      {{"--test-notify"}, kDefaultConfig, 0},
      {{"--init"}, kDefaultConfig, 0},
      {{"--status", "--config", "f"}, "f", 0},
  };
  // configPath gets kDefaultConfig only for a line that needs a file and has no positional
  // arguments; any positional argument, even one, keeps it empty.
  for (const auto& c : cases) {
    Result<Options> o = ParseOptions(c.args);
    ASSERT_TRUE(o.ok()) << ::testing::PrintToString(c.args) << ": " << o.error().Text();
    EXPECT_EQ(o->configPath, c.config) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o->positional.size(), c.positional) << ::testing::PrintToString(c.args);
  }
}

TEST(ParseOptions, Init) {
  Result<Options> o = ParseOptions({"--init", "--region=cn-hongkong", "--instance", "i-1", "--force",
                                    "--config", "/root/tg.toml"});
  // The region is given with = and the instance as the next word; each lands in its own field, and
  // --force sets force.
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->mode, Options::Mode::Init);
  EXPECT_EQ(o->region, "cn-hongkong");
  EXPECT_EQ(o->instance, "i-1");
  EXPECT_TRUE(o->force);
  EXPECT_EQ(o->configPath, "/root/tg.toml");
}

TEST(ConfigProblem, SaysTheWayOutWhereItIsPlain) {
  struct Case {
    std::string text, path;
    bool root;
    std::string shown;
  } cases[] = {
      {"/etc/tg.toml: Permission denied", "/etc/tg.toml", false,
       "/etc/tg.toml: Permission denied; run traffic-guard as root (sudo)"},
      {"/etc/tg.toml: permission denied", "/etc/tg.toml", false,
       "/etc/tg.toml: permission denied; run traffic-guard as root (sudo)"},
      // Root denied is no matter of running as root.
      {"/etc/tg.toml: Permission denied", "/etc/tg.toml", true, "/etc/tg.toml: Permission denied"},
      {"/etc/traffic-guard.toml: No such file or directory", kDefaultConfig, true,
       "/etc/traffic-guard.toml: No such file or directory; traffic-guard --init writes it for this "
       "server, or name another with --config FILE"},
      // A file named on purpose is not the one --init writes unasked.
      {"/root/tg.toml: No such file or directory", "/root/tg.toml", true, "/root/tg.toml: No such file or directory"},
  };
  // The hint to run as root is added only when not root, and the permission text matches in either
  // case; the --init hint is added only when the default file path is missing.
  for (const Case& c : cases) EXPECT_EQ(ConfigProblem(Error(c.text), c.path, c.root), c.shown);
}

TEST(SecretIndex, FindsTheSecretWhereverTheOptionsEnd) {
  using Args = std::vector<std::string>;
  // The result is the position of the access key secret, the second positional argument after any
  // options and a bare --, so it can be hidden; it is empty with no second one, with --config, or
  // after an unknown option.
  EXPECT_EQ(SecretIndex(Args{"id", "s", "r"}), 1u);
  EXPECT_EQ(SecretIndex(Args{"--dry-run", "id", "s"}), 2u);
  EXPECT_EQ(SecretIndex(Args{"--dry-run", "--", "id", "s"}), 3u);
  EXPECT_EQ(SecretIndex(Args{"id"}), std::nullopt);
  EXPECT_EQ(SecretIndex(Args{"--config", "f"}), std::nullopt);
  EXPECT_EQ(SecretIndex(Args{"--bogus", "id", "s"}), std::nullopt);
  EXPECT_EQ(SecretIndex(Args{"id", "s", "r", "i", "5", "--dry-run"}), 1u);  // refused, but hidden
}

TEST(Run, HelpAndVersionGoToStandardOutput) {
  Harness help;
  EXPECT_EQ(help.run({"--help"}), 0);
  EXPECT_EQ(help.out.str(), kHelp);
  EXPECT_EQ(help.err.str(), "");
  Harness version;
  EXPECT_EQ(version.run({"--version"}), 0);
  // The version text lists the program version, its license and the linked libraries, and requires
  // https among libcurl's protocols and SSL among its features.
  EXPECT_THAT(version.out.str(),
              MatchesRegex("traffic-guard [0-9]+\\.[0-9]+\\.[0-9]+\n"
                           "License: Apache-2\\.0\nlibcurl [0-9.]+ \\(OpenSSL/"
                           "[^\n]+\\)\nOpenSSL [0-9][^\n]*\nzlib [0-9.]+\n(c-ares [0-9.]+\n)?"
                           "expat [0-9.]+\nlibcurl protocols: [^\n]*https[^\n]*\n"
                           "libcurl features: [^\n]*SSL[^\n]*\nbuild: dynamic\n"));
  // Neither help nor version reaches the call.
  EXPECT_EQ(help.calls + version.calls, 0);
}

TEST(Run, CommandLineErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus", "id", "s", "r", "i", "5"}, "unknown option --bogus"},
      {{"--json", "id", "s", "r", "i", "5"}, "option --json needs --config"},
      {{"--config"}, "option --config needs a file name"},
      // Below the threshold: read after the five, --dry-run once halted the machine.
      {{"id", "secret", "cn-hongkong", "i-1", "500", "--dry-run"}, afterTheFive("--dry-run")},
  };
  for (const auto& c : cases) {
    Harness h;
    h.answer = answerWith(NumberText{"5"});
    EXPECT_EQ(h.run(c.args), 2);
    // A command-line error prints the program name, the error and the synopsis to standard error
    // and exits 2 before any call, so the halt a remainder of 5 under threshold 500 would reach
    // never happens.
    EXPECT_EQ(h.err.str(), "traffic-guard: " + c.error + "\n" + kSynopsis);
    EXPECT_EQ(h.out.str(), "");
    EXPECT_EQ(h.calls, 0);
    EXPECT_EQ(h.shutdowns, 0);
  }
}

TEST(Run, FiveArgumentsStartTheDefaultDeadline) {
  Harness h;
  h.answer = answerWith(NumberText{"900"});
  EXPECT_EQ(h.run(kArgs), 0);
  // The five-argument form arms a deadline of 120 seconds; a file sets its own with timeout.
  EXPECT_EQ(h.deadline, std::chrono::seconds(120));
}

// Check mode: the same result and log line as a real run, then what would happen, and
// never the halt.
TEST(Run, DryRunSaysWhatWouldHappen) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    const char* remaining;
    std::string threshold;
    std::string would;
  } cases[] = {
      {"500", "500", "would halt: 500 B left of 1000 B (50%), threshold 500 (read as 500 bytes)"},
      {"501", "500",
       "would not halt: 501 B left of 1000 B (50.1%), threshold 500 (read as 500 bytes)"},
      // the lenient reading that the strict file format exists to prevent, made visible
      {"5", "10GB", "would not halt: 5 B left of 1000 B (0.5%), threshold 10GB (read as 0 bytes)"},
      {"-5", "-5", "would halt: -5 B left of 1000 B (-0.5%), threshold -5 (read as -5 bytes)"},
      {"0", "500",
       "would not halt: 0 B left of 1000 B (0%); a remainder of exactly 0 never halts"},
  };
  // The dry-run line gives remainder, total, the remainder as a share of the total, and the
  // threshold as typed and as read: 501 of 1000 is 50.1%, and 10GB reads as 0 bytes in the
  // five-argument form. A zero remainder names the rule instead.
  for (const auto& c : cases) {
    Harness h;
    h.answer = answerWith(NumberText{c.remaining});
    // positional arguments after the option are literal: "-5" is the threshold
    EXPECT_EQ(h.run({"--dry-run", "id", "secret", "cn-hongkong", "i-1", c.threshold}), 0);
    EXPECT_EQ(h.shutdowns, 0) << c.remaining;
    // The log line is the same as in a real run; the result print follows on standard output with
    // the verdict as its last line.
    EXPECT_EQ(h.err.str(), kStamp + std::string("剩余流量： ") + c.remaining + "\n");
    EXPECT_THAT(h.out.str(), MatchesRegex("map\\[body:map\\[.*\\] statusCode:200\\]\n.*"));
    EXPECT_THAT(h.out.str(), testing::EndsWith("]\n" + c.would + "\n"));
  }
}

// Configuration files in a directory of the test's own, mode 600 unless asked otherwise.
class ConfigRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // One directory per process id, removed with everything in it by TearDown.
    dir_ = std::filesystem::temp_directory_path() / ("tg-cmd-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // A file's halt keeps its readings: in the test's own directory, never the system's.
    ::setenv("STATE_DIRECTORY", (dir_ / "state").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the key id and secret, then top-level settings, then instance tables, replacing any
  // earlier file at the same path; mode sets the permissions the loader checks.
  std::string file(const std::string& instances, const std::string& top = "",
                   mode_t mode = 0600) {
    const std::string path = (dir_ / "tg.toml").string();
    std::ofstream(path, std::ios::trunc)
        << "access_key_id = \"id\"\naccess_key_secret = \"secret\"\n" << top << instances;
    ::chmod(path.c_str(), mode);
    return path;
  }
  static std::string instance(const std::string& threshold, const std::string& action = "halt") {
    return "[[instance]]\nregion = \"cn-shanghai\"\nid = \"i-9\"\nthreshold = \"" + threshold +
           "\"\naction = \"" + action + "\"\n";
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigRun, DecidesLikeTheFiveArgumentForm) {
  struct Case {
    const char* threshold;
    const char* remaining;
    bool halt;
    const char* total = "1000";  // a file's answer must hold what is left
  } cases[] = {
      {"1 KiB", "1024", true, "2048"},
      {"1 KiB", "1025", false, "2048"},
      {"50%", "500", true},  // of the package total, 1000
      {"49.9%", "500", false},
  };
  // 1 KiB is 1024 bytes, so 1024 left halts and 1025 does not; 50% of the total 1000 is 500, which
  // halts at 500 left, while 49.9% is 499, which does not.
  for (const auto& c : cases) {
    Harness h;
    // A file's region picks the endpoint, and its timeout 45 becomes the deadline instead of 120.
    h.endpoint = "swas.cn-shanghai.aliyuncs.com";
    h.answer = answerWith(NumberText{c.remaining}, "i-9", c.total);
    EXPECT_EQ(h.run({"--config", file(instance(c.threshold), "timeout = 45\n")}), 0);
    EXPECT_EQ(h.sentQuery, (StringMap{{"InstanceIds", "[\"i-9\"]"}, {"RegionId", "cn-shanghai"}}));
    EXPECT_EQ(h.deadline, std::chrono::seconds(45));
    EXPECT_EQ(h.shutdowns, c.halt ? 1 : 0) << c.threshold << " " << c.remaining;
    // The journal says why the server halted; the five arguments' own lines are theirs alone.
    EXPECT_THAT(h.err.str(), MatchesRegex(kStamp + std::string("i-9 cn-shanghai: left .* of .*, threshold .*: ") +
                                          (c.halt ? "halt\n.*执行系统关机...\n" : "ok\n")));
    // A file run prints no result map to standard output, unlike the five arguments.
    EXPECT_EQ(h.out.str(), "");
  }
}

TEST_F(ConfigRun, DryRunShowsTheThresholdInBytes) {
  Harness h;
  h.endpoint = "tg.example.test";
  h.answer = answerWith(NumberText{"500"}, "i-9");
  EXPECT_EQ(h.run({"--dry-run", "--config", file(instance("60%"), "endpoint = \"tg.example.test\"\n")}),
            0);
  EXPECT_EQ(h.shutdowns, 0);
  // 60% of 1000 is shown as 600 B, and 500 B left is within it; the endpoint setting replaces the
  // one built from the region.
  EXPECT_EQ(h.out.str(),
            "INSTANCE  REGION       LEFT   TOTAL   THRESHOLD  DECISION\n"
            "i-9       cn-shanghai  500 B  1000 B  600 B      would halt\n");
}

// A file's halt keeps its readings between runs, so the forecast shows and lead_time halts
// early, saying why.
TEST_F(ConfigRun, LeadTimeHaltsEarlyFromTheKeptReadings) {
  const std::string path = file(instance("100 B"), "lead_time = \"1h\"\n");
  const struct {
    int64_t at;
    const char* remaining;
    std::vector<std::string> log;
  } runs[] = {
      {0, "900", {"i-9 cn-shanghai: left 900 B of 1000 B, threshold 100 B: ok"}},
      {3600, "850",
       {"i-9 cn-shanghai: left 850 B of 1000 B, threshold 100 B, 50 B/h, threshold in 15 h, empty in 17 h: ok"}},
      {7200, "300",
       {"i-9 cn-shanghai: left 300 B of 1000 B, threshold 100 B, 550 B/h, threshold in 21 min, empty in 32 "
        "min: halt (forecast: threshold in 21 min at 550 B/h)",
        "执行系统关机..."}},
  };
  // Rates come from the previous kept reading: 900 to 850 in an hour is 50 B/h, so (850-100)/50 =
  // 15 h to the threshold and 850/50 = 17 h to empty. Then 850 to 300 in an hour is 550 B/h:
  // 200/550 h is about 21.8 min and 300/550 h about 32.7 min, shown as 21 and 32, and 21 min lies
  // inside the 1 h lead_time, so it halts.
  for (const auto& r : runs) {
    Harness h;
    h.endpoint = "swas.cn-shanghai.aliyuncs.com";
    h.now = 1700000000 + r.at;
    h.answer = answerWith(NumberText{r.remaining}, "i-9");
    EXPECT_EQ(h.run({"--config", path}), 0);
    std::string log;
    // Each expected line is built with LogLine at the run's own clock, so the stamps move with
    // now.
    for (const std::string& line : r.log) log += LogLine(h.now, line);
    EXPECT_EQ(h.err.str(), log) << r.at;
    EXPECT_EQ(h.shutdowns, r.log.size() > 1 ? 1 : 0) << r.at;
  }
}

// A directory the state may not use never keeps a halt from happening: it is said, and the
// run is done only in part.
TEST_F(ConfigRun, AnUnusableStateNeverStandsInTheHaltsWay) {
  // A state directory writable by everyone is refused: the run still halts, with or without
  // lead_time, exits 3, says why, and writes no state file there.
  const std::filesystem::path open = dir_ / "open";
  std::filesystem::create_directories(open);
  ::chmod(open.c_str(), 0777);
  ::setenv("STATE_DIRECTORY", open.c_str(), 1);
  for (const char* top : {"", "lead_time = \"1h\"\n"}) {
    Harness h;
    h.endpoint = "swas.cn-shanghai.aliyuncs.com";
    h.answer = answerWith(NumberText{"50"}, "i-9");
    EXPECT_EQ(h.run({"--config", file(instance("100 B"), top)}), 3);
    EXPECT_EQ(h.shutdowns, 1) << top;
    EXPECT_NE(h.err.str().find("permissions 0777 let other users change"), std::string::npos) << h.err.str();
    EXPECT_NE(h.err.str().find("执行系统关机..."), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(open / "state.json"));
}

TEST_F(ConfigRun, PercentWithoutATotalNeverHalts) {
  // A percent threshold needs a numeric total that is a whole number above 0: null, 0, the text
  // 1000 and 1e3 are each refused with exit 2 and no halt.
  for (Value total : {Value(), Value(NumberText{"0"}), Value("1000"), Value(NumberText{"1e3"})}) {
    Harness h;
    h.endpoint = "swas.cn-shanghai.aliyuncs.com";
    Map answer = answerWith(NumberText{"5"}, "i-9");
    Map& package = *answer["body"].As<Map>()->at("InstanceTrafficPackageUsages").As<List>()->front().As<Map>();
    package["TrafficPackageTotal"] = total;
    h.answer = answer;
    EXPECT_EQ(h.run({"--config", file(instance("50%"))}), 2) << PrintForm(total);
    EXPECT_EQ(h.shutdowns, 0);
    EXPECT_EQ(h.err.str(), kStamp + std::string("i-9 cn-shanghai: error (threshold 50% needs \"TrafficPackageTotal\" "
                                                "as a whole number above 0)\n"));
  }
}

// One rule for every form: the five arguments, a file's halt with and without --json, and a
// fleet's stop. Only the reading differs, and only where a form says so: the five
// arguments take the first package and read numbers leniently; a file's halt matches its
// instance and reads leniently whatever the output; a fleet reads strictly.
TEST_F(ConfigRun, EveryFormDecidesAlike) {
  // Act is a would-halt or would-stop verdict, Keep is any other verdict, and Refuse is a nonzero
  // exit or an error decision.
  enum Outcome { Act, Keep, Refuse };
  struct Row {
    const char* name;
    Value remaining;
    Value total;
    const char* instance;  // the package's InstanceId; the file guards i-9
    Outcome fiveArguments, fileHalt, fileHaltJson, fleetStop;
    bool twice = false;  // the answer holds a second package for the same instance
  } rows[] = {
      {"below", NumberText{"400"}, NumberText{"1000"}, "i-9", Act, Act, Act, Act},
      {"at", NumberText{"500"}, NumberText{"1000"}, "i-9", Act, Act, Act, Act},
      {"above", NumberText{"600"}, NumberText{"1000"}, "i-9", Keep, Keep, Keep, Keep},
      {"remainder as text", Value("400"), NumberText{"1000"}, "i-9", Act, Act, Act, Refuse},
      {"no total", NumberText{"400"}, Value(), "i-9", Act, Act, Act, Refuse},
      {"another instance's package", NumberText{"400"}, NumberText{"1000"}, "i-1", Act, Refuse,
       Refuse, Refuse},
      // What the service documents holds for a file: a used-up package is acted on, no
      // package never is, and an answer that breaks the contract is never trusted.
      {"exhausted", NumberText{"0"}, NumberText{"1000"}, "i-9", Keep, Act, Act, Act},
      {"no package", NumberText{"0"}, NumberText{"0"}, "i-9", Keep, Keep, Keep, Keep},
      {"unreadable remainder is no exhaustion", Value("none"), NumberText{"1000"}, "i-9", Keep,
       Keep, Keep, Refuse},
      {"negative", NumberText{"-5"}, NumberText{"1000"}, "i-9", Act, Refuse, Refuse, Refuse},
      {"more than the total", NumberText{"400"}, NumberText{"300"}, "i-9", Act, Refuse, Refuse,
       Refuse},
      {"two packages for one instance", NumberText{"400"}, NumberText{"1000"}, "i-9", Act, Refuse,
       Refuse, Refuse, true},
  };
  int runs = 0;
  // In JSON the first instance's decision decides: error is Refuse and any text starting with
  // "would " is Act; in text, either verdict phrase anywhere in the output decides.
  auto outcomeOf = [](int status, const std::string& out, bool json) {
    if (status != 0) return Refuse;
    if (json) {
      const Value doc = ParseJson(out).value();
      const Value& first = doc.As<Map>()->at("instances").As<List>()->front();
      const std::string& decision = *first.As<Map>()->at("decision").As<std::string>();
      return decision == "error" ? Refuse : decision.starts_with("would ") ? Act : Keep;
    }
    return out.find("would halt") != std::string::npos || out.find("would stop") != std::string::npos
               ? Act
               : Keep;
  };
  // Rows mark where forms part: a remainder of 0 never acts for five arguments but acts for a file
  // when the total is positive, a fleet refuses a remainder given as text, a missing total or an
  // unreadable remainder, and every file form refuses negative, above-total, another instance's or
  // doubled packages.
  for (const Row& row : rows) {
    Map answer = answerWith(row.remaining, row.instance);
    Map& package =
        *answer["body"].As<Map>()->at("InstanceTrafficPackageUsages").As<List>()->front().As<Map>();
    package["TrafficPackageTotal"] = row.total;
    // The copy keeps the same InstanceId, so the answer holds two packages for one instance, the
    // second with 900 left.
    if (row.twice) {
      List& usages = *answer["body"].As<Map>()->at("InstanceTrafficPackageUsages").As<List>();
      Map second = *usages.front().As<Map>();
      second["TrafficPackageRemaining"] = NumberText{"900"};
      usages.push_back(second);
    }
    struct Form {
      const char* name;
      const char* action;  // the file's; nullptr: the five arguments
      bool json;
      Outcome want;
    } forms[] = {
        {"five arguments", nullptr, false, row.fiveArguments},
        {"file halt", "halt", false, row.fileHalt},
        {"file halt --json", "halt", true, row.fileHaltJson},
        {"fleet stop", "stop", false, row.fleetStop},
    };
    for (const Form& form : forms) {
      // Every form runs dry with a threshold of 500 bytes: the five arguments take a bare 500, a
      // file takes 500 B.
      std::vector<std::string> args{"--dry-run", "id", "secret", "cn-shanghai", "i-9", "500"};
      if (form.action != nullptr) args = {"--dry-run", "--config", file(instance("500 B", form.action))};
      // --json goes straight after --dry-run, ahead of --config.
      if (form.json) args.insert(args.begin() + 1, "--json");
      // Each run with a state of its own: a dry run's calls count against the quota.
      const std::filesystem::path state = dir_ / ("state-" + std::to_string(++runs));
      ::setenv("STATE_DIRECTORY", state.c_str(), 1);
      Harness h;
      // Five arguments use the default endpoint; the file forms reach the endpoint for
      // cn-shanghai.
      h.endpoint = form.action == nullptr ? kEndpoint : "swas.cn-shanghai.aliyuncs.com";
      h.answer = answer;
      const int status = h.run(args);
      EXPECT_EQ(h.shutdowns, 0);
      EXPECT_EQ(outcomeOf(status, h.out.str(), form.json), form.want)
          << row.name << ", " << form.name << ": " << h.out.str() << h.err.str();
    }
  }
}

// The five arguments make their one call, as they always did: a throttled answer is their
// failure. A file's calls follow the fleet's rule (see the fleet's tests).
TEST_F(ConfigRun, AThrottledCallOfTheFiveArgumentsIsNotMadeAgain) {
  // An SDK error with code Throttling.User and status 400 is queued as the first answer, with a
  // good answer behind it.
  const Error throttled = client::AsError(client::NewSDKError(
      Map{{"code", "Throttling.User"}, {"message", "Request was denied due to user flow control."},
          {"data", Map{{"statusCode", int64_t{400}}}}}));
  Harness five;
  five.first = {throttled};
  five.answer = answerWith(NumberText{"400"});
  // The five arguments exit 2 on it after one call and no sleep, so the queued good answer is
  // never reached.
  EXPECT_EQ(five.run(kArgs), 2);
  EXPECT_EQ(five.calls, 1);
  EXPECT_TRUE(five.sleeps.empty());
}

TEST_F(ConfigRun, RefusalsSendNothing) {
  struct Case {
    const char* name;
    std::string instances;
    mode_t mode;
    std::string error;  // after "traffic-guard: FILE"
  } cases[] = {
      {"readable by others", instance("1 KiB"), 0644,
       ": permissions 0644 let other users read or change it, and it holds the access key "
       "secret: run chmod 600 FILE"},
      {"a unit typo", instance("10 GB "), 0600,
       ":6: instance.threshold: \"10 GB \": at most one space, between the number and the unit"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.answer = answerWith(NumberText{"5"});
    const std::string path = file(c.instances, "", c.mode);
    std::string expected = "traffic-guard: " + path + c.error + "\n";
    // The chmod hint ends in FILE, replaced here by the path it names; the other case holds no
    // FILE.
    if (size_t at = expected.find("FILE"); at != std::string::npos) expected.replace(at, 4, path);
    EXPECT_EQ(h.run({"--dry-run", "--config", path}), 2) << c.name;
    EXPECT_EQ(h.err.str(), expected) << c.name;
    EXPECT_EQ(h.out.str(), "") << c.name;
    EXPECT_EQ(h.calls, 0) << c.name;
    EXPECT_FALSE(h.deadline) << c.name;
  }
}

// Under the journal a file's lines carry a priority and no time, and say why it halts; the
// five arguments' lines never change. A file's halt that failed is decided but not done;
// the five arguments say 0.
TEST_F(ConfigRun, JournalLinesAndAFailedHalt) {
  struct Case {
    const char* name;
    bool fromFile;
    Result<Map> answer;
    Status halt;
    int status;
    std::string err;
  } cases[] = {
      {"file, reading", true, answerWith(NumberText{"900"}, "i-9"), Status::Ok(), 0,
       "<6>i-9 cn-shanghai: left 900 B of 1000 B, threshold 500 B: ok\n"},
      {"file, failed halt", true, answerWith(NumberText{"5"}, "i-9"), Error("exit status 1"), 3,
       "<4>i-9 cn-shanghai: left 5 B of 1000 B, threshold 500 B: halt\n<4>执行系统关机...\n"
       "<3>关机命令执行失败: exit status 1\n"},
      {"file, failed call", true, Error("refused"), Status::Ok(), 2,
       "<3>region cn-shanghai: refused\n<3>i-9 cn-shanghai: error (refused)\n"},
      {"five arguments, reading", false, answerWith(NumberText{"900"}), Status::Ok(), 0,
       kStamp + std::string("剩余流量： 900\n")},
      {"five arguments, failed halt", false, answerWith(NumberText{"5"}), Error("exit status 1"), 0,
       kStamp + std::string("执行系统关机...\n") + kStamp + "关机命令执行失败: exit status 1\n"},
      {"five arguments, failed call", false, Error("refused"), Status::Ok(), 2, "panic: refused\n"},
  };
  // Under the journal, file lines start with a priority, <6> for a plain reading, <4> for the halt
  // lines and <3> for failures; a failed halt makes a file run exit 3, while the five arguments
  // still exit 0 and keep their stamps.
  for (const Case& c : cases) {
    Harness h;
    h.journal = true;
    h.answer = c.answer;
    h.shutdownResult = c.halt;
    if (c.fromFile) h.endpoint = "swas.cn-shanghai.aliyuncs.com";
    EXPECT_EQ(h.run(c.fromFile ? std::vector<std::string>{"--config", file(instance("500 B"))} : kArgs), c.status)
        << c.name;
    EXPECT_EQ(h.err.str(), c.err) << c.name;
  }
}

// Anything but one halted instance is a fleet: the fleet guard reads and decides it (dry
// here, so no state is written and nothing is stopped).
TEST_F(ConfigRun, FleetFilesGoToTheFleetGuard) {
  Harness h;
  h.endpoint = "swas.cn-shanghai.aliyuncs.com";
  Map answer = answerWith(NumberText{"5"});
  (*answer["body"].As<Map>()->at("InstanceTrafficPackageUsages").As<List>()->front().As<Map>())["InstanceId"] =
      "i-9";
  // The package's instance is renamed to i-9 so it matches the file's instance.
  h.answer = answer;
  // Below the package total: a threshold at or above it would be pointed out on the row.
  EXPECT_EQ(h.run({"--dry-run", "--config", file(instance("512 B", "stop"))}), 0) << h.err.str();
  // With action stop the file goes to the fleet guard: one call, no halt, a deadline armed and a
  // table row with the would-stop verdict.
  EXPECT_EQ(h.calls, 1);
  EXPECT_EQ(h.shutdowns, 0);
  EXPECT_TRUE(h.deadline);
  EXPECT_EQ(h.out.str(),
            "INSTANCE  REGION       LEFT  TOTAL   THRESHOLD  DECISION\n"
            "i-9       cn-shanghai  5 B   1000 B  512 B      would stop\n");
}

}  // namespace
}  // namespace tg::cmd
