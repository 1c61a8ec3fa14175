/*
 * Tests the --init command against a simulated account. Account holds regions, instances,
 * environment variables and typed input, and run passes them through InitIo and Env, so every
 * service call is answered by answer and recorded in actions. Each test then checks the output
 * streams, the recorded calls and the written config file, read back with config::Load.
 * SuggestLimits is also tested directly on package readings taken at the fixed clock.
 */
#include "cmd/init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "config/config.h"
#include "tests/support/temp_dir.h"

namespace tg::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tg::test_support::TempDir;

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr std::time_t kDecember15 = 1797292800;  // 2026-12-15 00:00 UTC: 14 days gone, 17 left

struct Row {
  std::string id, inner, publicAddress;
};

// An account as the service shows it, and --init run against it.
struct Account {
  // std::map keeps cn-beijing before cn-hongkong, so instances are listed as i-bj1, i-bj2, i-hk1;
  // i-bj2 has no public address.
  std::map<std::string, std::vector<Row>> regions{
      {"cn-hongkong", {{"i-hk1", "172.16.0.9", "47.1.1.1"}}},
      {"cn-beijing", {{"i-bj1", "172.17.0.5", "39.1.1.1"}, {"i-bj2", "172.17.0.6", ""}}}};
  std::vector<std::string> addresses{"172.17.0.5"};
  std::map<std::string, std::string> environment{{"ALIBABA_CLOUD_ACCESS_KEY_ID", "AKID"},
                                                 {"ALIBABA_CLOUD_ACCESS_KEY_SECRET", "s3cret-from-env"}};
  std::string typed;  // what the person types
  bool terminal = false;
  // Records each echo switch in order, so a hidden secret shows up as false followed by true.
  std::vector<bool> echo;
  std::vector<std::string> actions;  // "Action region"
  TempDir dir;
  std::string path = dir.path + "/traffic-guard.toml";
  std::ostringstream out, err;

  // Builds the body for each action; any action other than the two list calls gets a traffic
  // package reading of 1024 GiB total, 240 GiB used and 784 GiB left.
  Map answer(const std::string& action, const std::string& region, const std::string& ids) {
    if (action == "ListRegions") {
      List regions;
      for (const auto& [id, rows] : this->regions) {
        regions.push_back(Map{{"RegionId", id}, {"LocalName", "name of " + id},
                              {"RegionEndpoint", "swas." + id + ".aliyuncs.com"}});
      }
      return Map{{"Regions", regions}};
    }
    if (action == "ListInstances") {
      List rows;
      for (const Row& r : regions[region]) {
        rows.push_back(Map{{"InstanceId", r.id}, {"InnerIpAddress", r.inner},
                           {"PublicIpAddress", r.publicAddress}, {"Status", "Running"}});
      }
      return Map{{"Instances", rows}, {"TotalCount", NumberText{std::to_string(rows.size())}}};
    }
    // The instance id is taken from the InstanceIds value by dropping two characters at each end,
    // so a value shaped like ["i-bj1"] yields i-bj1.
    return Map{{"InstanceTrafficPackageUsages",
                List{Map{{"InstanceId", ids.substr(2, ids.size() - 4)}, {"TrafficPackageTotal", NumberText{std::to_string(1024 * kGiB)}},
                         {"TrafficUsed", NumberText{std::to_string(240 * kGiB)}},
                         {"TrafficPackageRemaining", NumberText{std::to_string(784 * kGiB)}}}}}};
  }

  int run(std::vector<std::string> args) {
    // Inserted at the front, so the test's own arguments come after --config and can override or
    // extend it.
    args.insert(args.begin(), {"--init", "--config", path});
    std::istringstream in(typed);
    // in and io are locals referenced by Env through initIo, and they stay alive for the whole Run
    // call.
    InitIo io{.in = in,
              .terminal = terminal,
              .echo = [this](bool on) { echo.push_back(on); },
              .localAddresses = [this]() -> Result<std::vector<std::string>> { return addresses; },
              .lookup = [this](const std::string& name) -> std::optional<std::string> {
                auto it = environment.find(name);
                return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
              }};
    Env env{.out = out,
            .err = err,
            .call = [this](client::Client& c, const client::Params& p, const client::OpenApiRequest& r,
                           const client::RuntimeOptions&) -> Result<Map> {
              // Every request must carry a RegionId query entry, because at throws without one,
              // and must go to that region's endpoint.
              const std::string region = r.Query->at("RegionId").value_or("");
              EXPECT_EQ(*c.Endpoint, "swas." + region + ".aliyuncs.com");
              actions.push_back(*p.Action + " " + region);
              const auto ids = r.Query->find("InstanceIds");
              return Map{{"body", answer(*p.Action, region, ids == r.Query->end() ? "" : ids->second.value_or(""))}};
            },
            .shutdown = [] {
              // --init runs a dry run on the file it writes, so any real halt during it fails the
              // test.
              ADD_FAILURE() << "--init halted";
              return Status::Ok();
            },
            .now = [] { return kDecember15; },
            .runDeadline = [](std::chrono::seconds) {},
            .stateDirectory = dir.path + "/state",
            .initIo = &io};
    return Run(args, env);
  }

  std::string file() const {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

class Init : public ::testing::Test {
 protected:
  // TZ is pinned to UTC so that the days gone and left in the month, counted from kDecember15, do
  // not depend on the host.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(Init, FindsThisServerByItsAddressAndWritesAFileThatRuns) {
  Account a;
  ASSERT_EQ(a.run({}), 0) << a.err.str();
  EXPECT_THAT(a.out.str(), HasSubstr("This server: i-bj1  cn-beijing  inner 172.17.0.5  public 39.1.1.1\n"));
  EXPECT_THAT(a.err.str(), HasSubstr("[1/2] cn-beijing (name of cn-beijing): 2 instances, this server: i-bj1\n"));
  EXPECT_THAT(a.err.str(), HasSubstr("[2/2] cn-hongkong (name of cn-hongkong): 1 instance\n"));
  // The numbers behind the suggestion, then the dry run on the file written.
  EXPECT_THAT(a.out.str(), HasSubstr("The package: 1 TiB, 240 GiB used, 784 GiB left; 17 days left in the month."));
  // The 5% threshold of the 1024 GiB package is the limit column in this dry run row.
  EXPECT_THAT(a.out.str(), HasSubstr("\ni-bj1     cn-beijing  784 GiB  1 TiB  51.1 GiB   ok\n"));
  EXPECT_THAT(a.out.str(), HasSubstr("systemctl enable --now traffic-guard.timer"));
  EXPECT_THAT(a.err.str() + a.out.str(), Not(HasSubstr("s3cret")));

  struct stat st {};
  ASSERT_EQ(::stat(a.path.c_str(), &st), 0);
  // The file holds the access key secret, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Result<config::File> file = config::Load(a.path);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  ASSERT_EQ(file->instances.size(), 1u);
  EXPECT_EQ(file->instances[0].region, "cn-beijing");
  EXPECT_EQ(file->instances[0].id, "i-bj1");
  EXPECT_EQ(file->instances[0].guard.threshold.text, "5%");
  EXPECT_EQ(file->instances[0].guard.warnAt->text, "20%");
  // The timer does not see this shell's variables: the key goes into the file.
  EXPECT_EQ(file->accounts[0].spec.secret, "s3cret-from-env");
}

TEST_F(Init, NamedRegionAndInstanceAskNothingButThePackage) {
  Account a;
  // With region and instance named, no ListRegions or ListInstances call is made; the package is
  // read twice, once for the suggestion and once for the dry run.
  ASSERT_EQ(a.run({"--region", "cn-beijing", "--instance", "i-bj1"}), 0) << a.err.str();
  EXPECT_EQ(a.actions, (std::vector<std::string>{"ListInstancesTrafficPackages cn-beijing",
                                                 "ListInstancesTrafficPackages cn-beijing"}));
}

// Several instances, or none, with this machine's addresses: asked on a terminal, else named
// with how to pass one. Nothing is written until one is chosen.
TEST_F(Init, SeveralOrNoneMatch) {
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    bool terminal;
    std::string typed;
    int status;
    std::string chosen;  // empty: no file
    std::string errHas;
  } cases[] = {
      {"none, no terminal", {"10.0.0.1"}, false, "", 2, "",
       "no instance has one of this machine's addresses: pass --instance ID and --region REGION"},
      {"none, stopped at the question", {"10.0.0.1"}, true, "\n", 2, "", "no instance chosen"},
      {"two, the second chosen", {"172.17.0.5", "172.16.0.9"}, true, "9\n2\n", 0, "i-hk1",
       "  2) i-hk1  cn-hongkong  inner 172.16.0.9  public 47.1.1.1\n"},
      {"none, one of all chosen", {}, true, "3\n", 0, "i-hk1", "  1) i-bj1  cn-beijing"},
  };
  for (const Case& c : cases) {
    Account a;
    a.addresses = c.addresses;
    a.terminal = c.terminal;
    a.typed = c.typed;
    EXPECT_EQ(a.run({}), c.status) << c.name << ": " << a.err.str();
    EXPECT_THAT(a.err.str(), HasSubstr(c.errHas)) << c.name;
    if (c.chosen.empty()) {
      EXPECT_EQ(a.file(), "") << c.name;
    } else {
      EXPECT_THAT(a.file(), HasSubstr("id = \"" + c.chosen + "\"")) << c.name;
    }
  }
}

TEST_F(Init, NeverReplacesAFileWithoutForce) {
  Account a;
  std::ofstream(a.path) << "mine\n";
  EXPECT_EQ(a.run({}), 2);
  EXPECT_THAT(a.err.str(), HasSubstr(a.path + " exists; traffic-guard --init --force --config " + a.path));
  EXPECT_EQ(a.file(), "mine\n");
  // The existing file is refused before any service call is made.
  EXPECT_TRUE(a.actions.empty());
  EXPECT_EQ(a.run({"--force"}), 0) << a.err.str();
  EXPECT_THAT(a.file(), HasSubstr("id = \"i-bj1\""));
}

// With no key anywhere, a terminal may type one, the secret without echo; elsewhere the
// error says where a key may come from.
TEST_F(Init, TypedKey) {
  Account typed;
  typed.environment.clear();
  typed.terminal = true;
  // The secret holds quotes and a trailing backslash; loading it back unchanged shows that the
  // file escapes them.
  typed.typed = "LTAI-typed\nsecret \"quoted\"\\\n";
  ASSERT_EQ(typed.run({}), 0) << typed.err.str();
  // Echo stays on for the id, is switched off for the secret, and then restored.
  EXPECT_EQ(typed.echo, (std::vector<bool>{false, true}));
  Result<config::File> file = config::Load(typed.path);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  EXPECT_EQ(file->accounts[0].spec.id, "LTAI-typed");
  EXPECT_EQ(file->accounts[0].spec.secret, "secret \"quoted\"\\");
  EXPECT_THAT(typed.err.str() + typed.out.str(), Not(HasSubstr("quoted")));

  Account none;
  none.environment.clear();
  EXPECT_EQ(none.run({}), 2);
  EXPECT_THAT(none.err.str(), HasSubstr("or run traffic-guard --init on a terminal and type the key"));
  EXPECT_TRUE(none.actions.empty());
}

TEST_F(Init, ARegionListThatFailsNamesTheWayAround) {
  Account a;
  // A region id with a space cannot form an endpoint, and the error names --region as the way
  // around the region list.
  a.regions = {{"Bad Region", {}}};
  EXPECT_EQ(a.run({}), 2);
  EXPECT_THAT(a.err.str(), HasSubstr("the regions could not be listed: ListRegions: a region without a usable "
                                     "\"RegionId\"; name the server's region with --region REGION"));
}

TEST(SuggestLimits, FollowsThePackageAndThisMonthsPace) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    int64_t used, remaining;
    std::string threshold, warnAt;
    bool halts;
  } cases[] = {
      {240 * kGiB, 784 * kGiB, "5%", "20%", false},   // a day is 1.7%, a week 12%
      {800 * kGiB, 224 * kGiB, "6%", "40%", false},   // a day is 5.6%, a week 39%
      {1000 * kGiB, 24 * kGiB, "7%", "49%", true},    // less left than a day's traffic
  };
  for (const Case& c : cases) {
    const Suggestion s = SuggestLimits(
        swas::Reading{.remaining = c.remaining, .total = 1024 * kGiB, .used = c.used}, kDecember15);
    EXPECT_EQ(s.threshold, c.threshold) << c.used;
    EXPECT_EQ(s.warnAt, c.warnAt) << c.used;
    EXPECT_EQ(s.why.back().find("the next run halts this server") != std::string::npos, c.halts) << c.used;
  }
  // With a package total of zero there is nothing to take a percentage of, so a fixed 10 GiB
  // threshold is suggested with no warning level.
  const Suggestion none = SuggestLimits(swas::Reading{.remaining = 0, .total = 0}, kDecember15);
  EXPECT_EQ(none.threshold, "10 GiB");
  EXPECT_EQ(none.warnAt, "");
}

}  // namespace
}  // namespace tg::cmd
