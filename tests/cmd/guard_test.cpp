#include "cmd/guard.h"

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

TEST(ShouldShutdown, ComparesSigned) {
  EXPECT_TRUE(ShouldShutdown(500, 500));
  EXPECT_FALSE(ShouldShutdown(501, 500));
  EXPECT_FALSE(ShouldShutdown(0, 1000));
  EXPECT_FALSE(ShouldShutdown(1, 0));
  EXPECT_TRUE(ShouldShutdown(-5, 0));
  EXPECT_FALSE(ShouldShutdown(1, INT64_MIN));
}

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
  Result<Map> answer = Map{};
  int calls = 0;
  int shutdowns = 0;
  Status shutdownResult;
  StringMap sentQuery;

  int run(const std::vector<std::string>& args) {
    Env env{
        .out = out,
        .err = err,
        .call = [this](client::Client& c, const client::Params& p,
                       const client::OpenApiRequest& r, const client::RuntimeOptions&) {
          ++calls;
          EXPECT_EQ(c.Endpoint, kEndpoint);
          EXPECT_EQ(p.Action, "ListInstancesTrafficPackages");
          sentQuery = r.Query.value_or(StringMap{});
          return answer;
        },
        .shutdown = [this] { ++shutdowns; return shutdownResult; },
        .now = [] { return std::time_t{1700000000}; },
    };
    return Run(args, env);
  }
};

Map answerWith(Value remaining) {
  Map package{{"InstanceId", "i-1"}, {"TrafficPackageTotal", NumberText{"1000"}}};
  if (!remaining.Is<std::string>() || remaining.As<std::string>()->compare("(missing)") != 0) {
    package["TrafficPackageRemaining"] = remaining;
  }
  return Map{{"body", Map{{"InstanceTrafficPackageUsages", List{package}}, {"RequestId", "R"}}},
             {"headers", Map{}},
             {"statusCode", NumberText{"200"}}};
}

const std::vector<std::string> kArgs = {"id", "secret", "cn-hongkong", "i-1", "500"};

TEST(Run, Decides) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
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
  Harness h;
  h.answer = answerWith(NumberText{"0"});
  EXPECT_EQ(h.run({"id", "secret", " cn x", "i-1\"x", "5"}), 0);
  EXPECT_EQ(h.sentQuery, (StringMap{{"InstanceIds", "[\"i-1\"x\"]"},
                                            {"RegionId", " cn x"}}));
}

TEST(Run, ShutdownFailureIsLoggedAndStillExitsZero) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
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
  list.push_back(Map{{"TrafficPackageRemaining", NumberText{"1"}}});
  h.answer = answer;
  EXPECT_EQ(h.run(kArgs), 0);
  EXPECT_EQ(h.shutdowns, 0);
  EXPECT_THAT(h.err.str(), HasSubstr("剩余流量： 900"));
}

}  // namespace
}  // namespace tg::cmd
