#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fleet/fleet.h"

namespace tg::config {

using fleet::EndpointFor;
namespace {

constexpr char kKeys[] = "access_key_id = \"LTAI-id\"\naccess_key_secret = \"s3cret\"\n";

Result<File> parse(const std::string& text) { return Parse(text, "/etc/tg.toml"); }

TEST(Parse, OneHaltInstanceWithDefaults) {
  Result<File> f = parse(std::string(kKeys) +
                         "\n"
                         "[[instance]]\n"
                         "region = \"cn-hongkong\"\n"
                         "id = \"i-1\"\n"
                         "threshold = \"10 GiB\"\n"
                         "action = \"halt\"\n");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(f->path, "/etc/tg.toml");
  ASSERT_EQ(f->accounts.size(), 1u);
  EXPECT_EQ(f->accounts[0].spec.id, "LTAI-id");
  EXPECT_EQ(f->accounts[0].spec.secret, "s3cret");
  EXPECT_EQ(f->timeout, std::chrono::seconds(120));
  EXPECT_FALSE(f->endpoint);
  EXPECT_FALSE(f->webhook);
  EXPECT_FALSE(f->notifyCommand);
  ASSERT_EQ(f->instances.size(), 1u);
  const InstanceEntry& e = f->instances[0];
  EXPECT_EQ(e.region, "cn-hongkong");
  EXPECT_EQ(e.id, "i-1");
  EXPECT_EQ(e.line, 4);
  EXPECT_EQ(e.guard.action, Action::Halt);
  EXPECT_EQ(e.guard.threshold.bytes, int64_t{10} << 30);
  EXPECT_FALSE(e.guard.warnAt);
  EXPECT_FALSE(e.guard.startWhenRenewed);
  EXPECT_EQ(EndpointFor(*f, "cn-hongkong"), "swas.cn-hongkong.aliyuncs.com");
}

// The examples the package ships are what operators copy: they must stay valid files.
TEST(Parse, ShippedExamplesAreValid) {
  struct Case {
    const char* name;
    size_t instances, regions;
    Action firstAction;
    int64_t firstThreshold;
  } cases[] = {
      {"traffic-guard.toml.example", 1, 0, Action::Halt, int64_t{10} << 30},
      // The first instance takes its region's action and has a threshold of its own.
      {"traffic-guard-fleet.toml.example", 2, 1, Action::Stop, int64_t{50} << 30},
  };
  for (const Case& c : cases) {
    std::ifstream in(std::string(TG_SOURCE_DIR) + "/packaging/" + c.name);
    ASSERT_TRUE(in) << c.name << " not found";
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Result<File> f = parse(text);
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.error().Text();
    ASSERT_EQ(f->instances.size(), c.instances) << c.name;
    EXPECT_EQ(f->regions.size(), c.regions) << c.name;
    EXPECT_EQ(f->instances[0].guard.action, c.firstAction) << c.name;
    EXPECT_EQ(f->instances[0].guard.threshold.bytes, c.firstThreshold) << c.name;
  }
}

// Every key of the schema, and the order in which defaults apply: an [[instance]]'s own
// key, else its [[region]]'s, else the top level's.
TEST(Parse, FleetSchemaAppliesDefaults) {
  Result<File> f = parse(std::string(kKeys) +
                         "timeout = 60\n"
                         "endpoint = \"swas.example.test:8443\"\n"
                         "warn_at = \"30%\"\n"
                         "start_when_renewed = true\n"
                         "notify_command = \"/usr/local/bin/tg-notify\"\n"
                         "\n"
                         "[webhook]\n"
                         "url = \"https://api.telegram.org/bot1/sendMessage\"\n"
                         "format = \"telegram\"\n"
                         "chat_id = \"-100\"\n"
                         "timeout = 5\n"
                         "\n"
                         "[[region]]\n"
                         "name = \"cn-shanghai\"\n"
                         "instances = \"all\"\n"
                         "threshold = \"5%\"\n"
                         "action = \"stop\"\n"
                         "start_when_renewed = false\n"
                         "endpoint = \"swas-vpc.cn-shanghai.aliyuncs.com\"\n"
                         "\n"
                         "[[instance]]\n"
                         "region = \"cn-shanghai\"\n"
                         "id = \"i-quiet\"\n"
                         "action = \"notify\"\n"
                         "\n"
                         "[[instance]]\n"
                         "region = \"cn-hongkong\"\n"
                         "id = \"i-self\"\n"
                         "threshold = 10000000\n"
                         "action = \"halt\"\n"
                         "warn_at = \"20 MB\"\n");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(f->timeout, std::chrono::seconds(60));
  EXPECT_EQ(f->notifyCommand, "/usr/local/bin/tg-notify");
  ASSERT_TRUE(f->webhook);
  EXPECT_EQ(f->webhook->format, WebhookFormat::Telegram);
  EXPECT_EQ(f->webhook->chatId, "-100");
  EXPECT_EQ(f->webhook->timeout, std::chrono::seconds(5));

  ASSERT_EQ(f->regions.size(), 1u);
  const RegionEntry& r = f->regions[0];
  EXPECT_EQ(r.line, 15);
  EXPECT_EQ(r.guard.action, Action::Stop);
  EXPECT_EQ(r.guard.threshold.percent, 5);
  EXPECT_EQ(r.guard.warnAt->text, "30%");  // from the top level
  EXPECT_FALSE(r.guard.startWhenRenewed);  // its own

  ASSERT_EQ(f->instances.size(), 2u);
  const InstanceEntry& quiet = f->instances[0];
  EXPECT_EQ(quiet.guard.action, Action::Notify);
  EXPECT_EQ(quiet.guard.threshold.text, "5%");  // from its region
  EXPECT_FALSE(quiet.guard.startWhenRenewed);
  const InstanceEntry& self = f->instances[1];
  EXPECT_EQ(self.guard.threshold.bytes, 10000000);
  EXPECT_EQ(self.guard.threshold.text, "10000000");
  EXPECT_EQ(self.guard.warnAt->bytes, 20000000);
  EXPECT_TRUE(self.guard.startWhenRenewed);  // from the top level

  EXPECT_EQ(EndpointFor(*f, "cn-shanghai"), "swas-vpc.cn-shanghai.aliyuncs.com");
  EXPECT_EQ(EndpointFor(*f, "cn-hongkong"), "swas.example.test:8443");
}

TEST(Parse, ErrorsNameFileLineAndKey) {
  const std::string instance =
      "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-1\"\nthreshold = \"10 GiB\"\n"
      "action = \"halt\"\n";  // lines 3 to 7 after kKeys
  const std::string region =
      "[[region]]\nname = \"cn-shanghai\"\ninstances = \"all\"\nthreshold = \"5%\"\n"
      "action = \"stop\"\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"TOML syntax", std::string(kKeys) + "timeout = \n" + instance,
       "/etc/tg.toml:3: Error while parsing key-value pair: expected value, saw '\\n'"},
      {"duplicate TOML key", std::string(kKeys) + "timeout = 1\ntimeout = 2\n" + instance,
       "/etc/tg.toml:4: Error while parsing key-value pair: cannot redefine existing integer "
       "'timeout'"},
      {"no secret", "access_key_id = \"x\"\n" + instance,
       "/etc/tg.toml: access_key_secret: missing (access_key_id is given: write both, or "
       "neither to take the key from elsewhere)"},
      {"empty id", "access_key_id = \"\"\naccess_key_secret = \"s\"\n" + instance,
       "/etc/tg.toml:1: access_key_id: must not be empty"},
      {"pasted space", "access_key_id = \"x\"\naccess_key_secret = \"s \"\n" + instance,
       "/etc/tg.toml:2: access_key_secret: has white space at its start or end"},
      {"secret as a number", "access_key_id = \"x\"\naccess_key_secret = 5\n" + instance,
       "/etc/tg.toml:2: access_key_secret: must be a string (in quotes)"},
      {"unknown top-level key", std::string(kKeys) + "treshold = 5\n" + instance,
       "/etc/tg.toml:3: treshold: unknown key"},
      {"unknown instance key", std::string(kKeys) + instance + "stop_at = 5\n",
       "/etc/tg.toml:8: instance.stop_at: unknown key"},
      {"nothing to guard", kKeys, "/etc/tg.toml: nothing to guard: add an [[instance]] table"},
      {"instance as a single table", std::string(kKeys) + "[instance]\nid = \"i\"\n",
       "/etc/tg.toml:3: instance: must be tables written [[instance]]"},
      {"missing threshold", std::string(kKeys) + "[[instance]]\nregion = \"cn-hongkong\"\n"
       "id = \"i-1\"\naction = \"halt\"\n",
       "/etc/tg.toml:3: instance.threshold: missing"},
      {"missing action", std::string(kKeys) + "[[instance]]\nregion = \"cn-hongkong\"\n"
       "id = \"i-1\"\nthreshold = 5\n",
       "/etc/tg.toml:3: instance.action: missing (\"halt\", \"stop\", \"notify\" or \"lockdown\")"},
      {"missing id", std::string(kKeys) + "[[instance]]\nregion = \"cn-hongkong\"\n",
       "/etc/tg.toml:3: instance.id: missing"},
      {"unknown action", std::string(kKeys) + "[[instance]]\nregion = \"cn-hongkong\"\n"
       "id = \"i-1\"\nthreshold = 5\naction = \"shutdown\"\n",
       "/etc/tg.toml:7: instance.action: must be \"halt\", \"stop\", \"notify\" or \"lockdown\""},
      {"threshold with a typo", std::string(kKeys) + "[[instance]]\nregion = \"cn-hongkong\"\n"
       "id = \"i-1\"\nthreshold = \"10GB \"\naction = \"halt\"\n",
       "/etc/tg.toml:6: instance.threshold: \"10GB \": at most one space, between the number "
       "and the unit"},
      {"threshold zero", std::string(kKeys) + "[[instance]]\nregion = \"cn-hongkong\"\n"
       "id = \"i-1\"\nthreshold = 0\naction = \"halt\"\n",
       "/etc/tg.toml:6: instance.threshold: must be more than 0"},
      {"threshold as a float", std::string(kKeys) + "[[instance]]\nregion = \"cn-hongkong\"\n"
       "id = \"i-1\"\nthreshold = 1.5\naction = \"halt\"\n",
       "/etc/tg.toml:6: instance.threshold: must be a number of bytes or a string such as "
       "\"10 GiB\" or \"5%\""},
      {"warn below threshold", std::string(kKeys) + instance + "warn_at = \"5 GiB\"\n",
       "/etc/tg.toml:3: instance.warn_at: must be more than the threshold (10 GiB)"},
      // At the threshold the warning would come with the action, never before it.
      {"warn at the threshold", std::string(kKeys) + instance + "warn_at = \"10 GiB\"\n",
       "/etc/tg.toml:3: instance.warn_at: must be more than the threshold (10 GiB)"},
      {"warn at the threshold's percentage", std::string(kKeys) + "[[instance]]\nregion = "
       "\"cn-hongkong\"\nid = \"i-1\"\nthreshold = \"10%\"\naction = \"halt\"\nwarn_at = \"10%\"\n",
       "/etc/tg.toml:3: instance.warn_at: must be more than the threshold (10%)"},
      {"region id with a slash", std::string(kKeys) + "[[instance]]\nregion = \"cn/x\"\n",
       "/etc/tg.toml:4: instance.region: not a region id such as \"cn-hongkong\" (lower-case "
       "letters, digits, \"-\")"},
      {"id with a quote", std::string(kKeys) + "[[instance]]\nregion = \"cn-hongkong\"\n"
       "id = \"i-1\\\"\"\n",
       "/etc/tg.toml:5: instance.id: not an instance id (letters, digits, \"-\", \"_\" and \".\")"},
      {"duplicate instance", std::string(kKeys) + instance + instance,
       "/etc/tg.toml:10: instance.id: instance i-1 in cn-hongkong is already listed at line 3"},
      {"two halts", std::string(kKeys) + instance +
       "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-2\"\nthreshold = 5\naction = \"halt\"\n",
       "/etc/tg.toml:12: instance.action: only one instance can halt this machine; the first "
       "is at line 3"},
      {"duplicate region", std::string(kKeys) + region + region,
       "/etc/tg.toml:9: region.name: region cn-shanghai is already listed at line 3"},
      {"region that halts", std::string(kKeys) + "[[region]]\nname = \"cn-shanghai\"\n"
       "instances = \"all\"\nthreshold = 5\naction = \"halt\"\n",
       "/etc/tg.toml:7: region.action: \"halt\" stops this machine and cannot apply to a whole "
       "region; use \"stop\", \"notify\" or \"lockdown\""},
      {"region with a list", std::string(kKeys) + "[[region]]\nname = \"cn-shanghai\"\n"
       "instances = [\"i-1\"]\n",
       "/etc/tg.toml:5: region.instances: must be a string (in quotes)"},
      {"region without instances", std::string(kKeys) + "[[region]]\nname = \"cn-shanghai\"\n",
       "/etc/tg.toml:3: region.instances: missing"},
      {"timeout zero", std::string(kKeys) + "timeout = 0\n" + instance,
       "/etc/tg.toml:3: timeout: must be from 1 to 86400 seconds"},
      {"timeout as text", std::string(kKeys) + "timeout = \"2m\"\n" + instance,
       "/etc/tg.toml:3: timeout: must be a whole number of seconds"},
      {"endpoint with a scheme", std::string(kKeys) + "endpoint = \"https://x.test\"\n" + instance,
       "/etc/tg.toml:3: endpoint: must be a host name such as \"swas.cn-hongkong.aliyuncs.com\", "
       "without https:// or a path"},
      {"relative notify command", std::string(kKeys) + "notify_command = \"notify.sh\"\n" + instance,
       "/etc/tg.toml:3: notify_command: must be the absolute path of a program, without arguments"},
      {"start flag as text", std::string(kKeys) + "start_when_renewed = \"yes\"\n" + instance,
       "/etc/tg.toml:3: start_when_renewed: must be true or false"},
      {"plain http webhook", std::string(kKeys) + instance + "[webhook]\nurl = \"http://x.test/\"\n",
       "/etc/tg.toml:9: webhook.url: must be an https:// URL"},
      {"webhook format", std::string(kKeys) + instance +
       "[webhook]\nurl = \"https://x.test/\"\nformat = \"teams\"\n",
       "/etc/tg.toml:10: webhook.format: must be one of generic, slack, dingtalk, feishu, wecom, "
       "telegram"},
      {"telegram without chat", std::string(kKeys) + instance +
       "[webhook]\nurl = \"https://x.test/\"\nformat = \"telegram\"\n",
       "/etc/tg.toml:8: webhook.chat_id: missing (telegram needs the chat to write to)"},
      {"secret for a robot that does not sign", std::string(kKeys) + instance +
       "[webhook]\nurl = \"https://x.test/\"\nformat = \"wecom\"\nsecret = \"SEC1\"\n",
       "/etc/tg.toml:11: webhook.secret: only used with format = \"dingtalk\" or \"feishu\""},
      {"empty secret", std::string(kKeys) + instance +
       "[webhook]\nurl = \"https://x.test/\"\nformat = \"dingtalk\"\nsecret = \"\"\n",
       "/etc/tg.toml:11: webhook.secret: must not be empty"},
  };
  for (const auto& c : cases) {
    Result<File> f = parse(c.text);
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_EQ(f.error().Text(), c.error) << c.name;
  }
}

// A file's text after the keys, and the error it must give; empty: accepted.
struct ParseCase {
  std::string text;
  std::string error;
};

template <size_t N>
void expectParses(const ParseCase (&cases)[N]) {
  for (const ParseCase& c : cases) {
    Result<File> f = parse(std::string(kKeys) + c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(f.ok()) << c.text << f.error().Text();
    } else {
      ASSERT_FALSE(f.ok()) << c.text;
      EXPECT_EQ(f.error().Text(), c.error) << c.text;
    }
  }
}

// lead_time is inherited like the other guard keys: the top level, then a [[region]], then
// the [[instance]]; unset by default. max_read_interval is the file's alone.
TEST(Parse, LeadTimeIsInheritedAndReadIntervalHasADefault) {
  Result<File> f = parse(std::string(kKeys) +
                         "lead_time = \"20min\"\n"
                         "[[region]]\nname = \"cn-shanghai\"\ninstances = \"all\"\n"
                         "threshold = \"5%\"\naction = \"stop\"\nlead_time = \"1h\"\n"
                         "[[instance]]\nregion = \"cn-shanghai\"\nid = \"i-own\"\nlead_time = \"5min\"\n"
                         "[[instance]]\nregion = \"cn-shanghai\"\nid = \"i-region\"\n"
                         "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-top\"\n"
                         "threshold = \"1 GiB\"\naction = \"stop\"\n");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(f->maxReadInterval, std::chrono::hours(1));
  EXPECT_EQ(f->regions[0].guard.leadTime, std::chrono::hours(1));
  EXPECT_EQ(f->instances[0].guard.leadTime, std::chrono::minutes(5));
  EXPECT_EQ(f->instances[1].guard.leadTime, std::chrono::hours(1));
  EXPECT_EQ(f->instances[2].guard.leadTime, std::chrono::minutes(20));

  Result<File> plain = parse(std::string(kKeys) + "max_read_interval = \"3h\"\n[[instance]]\nregion = "
                             "\"cn-hongkong\"\nid = \"i-1\"\nthreshold = \"1 GiB\"\naction = \"halt\"\n");
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_FALSE(plain->instances[0].guard.leadTime);
  EXPECT_EQ(plain->maxReadInterval, std::chrono::hours(3));

  const std::string instance = "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-1\"\nthreshold = \"1 GiB\"\n"
                               "action = \"halt\"\n";
  const ParseCase cases[] = {
      {"lead_time = \"15m\"\n" + instance,
       "/etc/tg.toml:3: lead_time: \"15m\": must be a duration such as \"90s\", \"15min\", \"1h\" or \"1h30min\""},
      {"lead_time = \"0s\"\n" + instance, "/etc/tg.toml:3: lead_time: must be longer than 0"},
      {"lead_time = \"31d\"\n" + instance, ""},
      {instance + "lead_time = \"744h1s\"\n",
       "/etc/tg.toml:8: instance.lead_time: \"744h1s\": must be at most \"31d\"; a forecast further "
       "ahead acts while most of a month's package is left"},
      {"max_read_interval = 3600\n" + instance, "/etc/tg.toml:3: max_read_interval: must be a string (in quotes)"},
      {instance + "lead_time = 900\n", "/etc/tg.toml:8: instance.lead_time: must be a string (in quotes)"},
  };
  expectParses(cases);
}

// The halt instance's byte count: top-level keys with defaults, refused where nothing halts.
TEST(Parse, OwnCounterKeys) {
  const std::string halt = "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-1\"\nthreshold = \"1 GiB\"\n"
                           "action = \"halt\"\n";
  Result<File> plain = parse(std::string(kKeys) + halt);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_FALSE(plain->interface);
  EXPECT_EQ(plain->meteringLag, std::chrono::hours(1));
  EXPECT_EQ(plain->haltTakes, std::chrono::seconds(30));

  Result<File> set = parse(std::string(kKeys) + "interface = \"ens3\"\nmetering_lag = \"6h\"\n"
                           "halt_takes = \"1min\"\n" + halt);
  ASSERT_TRUE(set.ok()) << set.error().Text();
  EXPECT_EQ(set->interface, "ens3");
  EXPECT_EQ(set->meteringLag, std::chrono::hours(6));
  EXPECT_EQ(set->haltTakes, std::chrono::minutes(1));

  const std::string stop = "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-1\"\nthreshold = \"1 GiB\"\n"
                           "action = \"stop\"\n";
  const ParseCase cases[] = {
      {"metering_lag = \"6h1min\"\n" + halt, "/etc/tg.toml:3: metering_lag: must be at most \"6h\""},
      {"interface = \"../../etc\"\n" + halt,
       "/etc/tg.toml:3: interface: not an interface name such as \"eth0\" (see ip link)"},
      {"halt_takes = \"0s\"\n" + halt, "/etc/tg.toml:3: halt_takes: must be longer than 0"},
      {"interface = \"eth0\"\n" + stop,
       "/etc/tg.toml:3: interface: only used with an [[instance]] whose action is \"halt\""},
  };
  expectParses(cases);
}

// Files that read well but would act on a mistake: refused before anything acts.
TEST(Parse, MistakesThatReadWellAreRefused) {
  auto instance = [](const std::string& keys) {
    return "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-1\"\n" + keys;  // from line 3
  };
  const std::string region = "[[region]]\nname = \"cn-shanghai\"\ninstances = \"all\"\n";
  const std::string unit = ": a bare number is bytes; below 1 MiB this is almost surely a "
                           "mistake: write a unit, e.g. \"10 GiB\"";
  const std::string notify = "action = \"notify\" needs a [webhook], [email] or notify_command "
                             "to tell anyone";
  const ParseCase cases[] = {
      {instance("threshold = 1000\naction = \"halt\"\n"),
       "/etc/tg.toml:6: instance.threshold: 1000" + unit},
      {instance("threshold = 1048575\naction = \"halt\"\n"),
       "/etc/tg.toml:6: instance.threshold: 1048575" + unit},
      {instance("threshold = 1048576\naction = \"halt\"\n"), ""},
      {instance("threshold = \"100 KB\"\nwarn_at = 500000\naction = \"stop\"\n"),
       "/etc/tg.toml:7: instance.warn_at: 500000" + unit},
      {"warn_at = 20\n" + instance("threshold = \"5%\"\naction = \"stop\"\n"),
       "/etc/tg.toml:3: warn_at: 20" + unit},
      // Quoted, a bare number reads as the same bytes, and is the same mistake.
      {instance("threshold = \"10\"\naction = \"halt\"\n"), "/etc/tg.toml:6: instance.threshold: 10" + unit},
      {instance("threshold = \"1048576\"\naction = \"halt\"\n"), ""},
      {instance("threshold = \"100 KB\"\nwarn_at = \"500000\"\naction = \"stop\"\n"),
       "/etc/tg.toml:7: instance.warn_at: 500000" + unit},
      {region + "threshold = 5\naction = \"stop\"\n",
       "/etc/tg.toml:6: region.threshold: 5" + unit},
      {instance("threshold = \"1 KiB\"\naction = \"notify\"\n"),
       "/etc/tg.toml:7: instance.action: " + notify},
      {region + "threshold = \"5%\"\naction = \"notify\"\n" +
           "[[instance]]\nregion = \"cn-shanghai\"\nid = \"i-1\"\n",
       "/etc/tg.toml:7: region.action: " + notify},
      {"notify_command = \"/usr/local/bin/page-me\"\n" +
           instance("threshold = \"1 KiB\"\naction = \"notify\"\n"), ""},
      {instance("threshold = \"1 KiB\"\naction = \"notify\"\n") +
           "[webhook]\nurl = \"https://hooks.example/x\"\n", ""},
      {instance("threshold = \"1 KiB\"\naction = \"notify\"\n") +
           "[email]\nurl = \"smtps://mail.example.com\"\nfrom = \"tg@example.com\"\n"
           "to = [\"ops@example.com\"]\n", ""},
  };
  expectParses(cases);
}

// A lockdown's keys: ports kept open (SSH by default), and what follows it lower down.
TEST(Parse, LockdownKeys) {
  Result<File> f = parse(std::string(kKeys) +
                         "[[region]]\nname = \"cn-shanghai\"\ninstances = \"all\"\n"
                         "threshold = \"20 GiB\"\naction = \"lockdown\"\nthen = \"stop\"\nthen_at = \"5 GiB\"\n"
                         "[[instance]]\nregion = \"cn-shanghai\"\nid = \"i-own\"\nkeep_ports = [22, 3306]\n"
                         "[[instance]]\nregion = \"cn-shanghai\"\nid = \"i-stop\"\naction = \"stop\"\n"
                         "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-self\"\nthreshold = \"10%\"\n"
                         "action = \"lockdown\"\nthen = \"halt\"\nthen_at = \"2%\"\n");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(f->regions[0].guard.action, Action::Lockdown);
  EXPECT_EQ(f->regions[0].guard.keepPorts, std::vector<int>{22});
  EXPECT_EQ(f->regions[0].guard.then, Action::Stop);
  EXPECT_EQ(f->regions[0].guard.thenAt->bytes, int64_t{5} << 30);
  EXPECT_EQ(f->instances[0].guard.keepPorts, (std::vector<int>{22, 3306}));
  EXPECT_EQ(f->instances[0].guard.then, Action::Stop);
  // An instance that is no lockdown keeps nothing of its region's escalation.
  EXPECT_FALSE(f->instances[1].guard.then);
  EXPECT_FALSE(f->instances[1].guard.thenAt);
  EXPECT_EQ(f->instances[2].guard.then, Action::Halt);

  auto instance = [](const std::string& keys) {
    return "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-1\"\nthreshold = \"10 GiB\"\n" + keys;
  };
  const std::string region = "[[region]]\nname = \"cn-shanghai\"\ninstances = \"all\"\nthreshold = \"10 GiB\"\n";
  const ParseCase cases[] = {
      {instance("action = \"lockdown\"\nkeep_ports = []\n"), ""},
      {instance("action = \"stop\"\nkeep_ports = [22]\n"),
       "/etc/tg.toml:8: instance.keep_ports: only goes with action = \"lockdown\""},
      {instance("action = \"lockdown\"\nkeep_ports = 22\n"),
       "/etc/tg.toml:8: instance.keep_ports: must be a list of port numbers, as in [22]"},
      {instance("action = \"lockdown\"\nkeep_ports = [22, 0]\n"),
       "/etc/tg.toml:8: instance.keep_ports: each port must be a number from 1 to 65535"},
      {instance("action = \"lockdown\"\nkeep_ports = [\"ssh\"]\n"),
       "/etc/tg.toml:8: instance.keep_ports: each port must be a number from 1 to 65535"},
      {instance("action = \"lockdown\"\nthen = \"notify\"\nthen_at = \"1 GiB\"\n"),
       "/etc/tg.toml:8: instance.then: must be \"stop\" or \"halt\""},
      {region + "action = \"lockdown\"\nthen = \"halt\"\nthen_at = \"1 GiB\"\n",
       "/etc/tg.toml:8: region.then: \"halt\" stops this machine and cannot apply to a whole "
       "region; use \"stop\""},
      {instance("action = \"lockdown\"\nthen = \"stop\"\n"),
       "/etc/tg.toml:8: instance.then_at: missing: the remainder below the threshold at which "
       "the lockdown gives way to it, as in then_at = \"2 GiB\""},
      {instance("action = \"lockdown\"\nthen_at = \"1 GiB\"\n"),
       "/etc/tg.toml:8: instance.then: missing: what follows the lockdown at then_at, \"stop\" or \"halt\""},
      {instance("action = \"lockdown\"\nthen = \"stop\"\nthen_at = \"10 GiB\"\n"),
       "/etc/tg.toml:9: instance.then_at: must be less than the threshold (10 GiB)"},
      {instance("action = \"lockdown\"\nthen = \"stop\"\nthen_at = 1000\n"),
       "/etc/tg.toml:9: instance.then_at: 1000: a bare number is bytes; below 1 MiB this is "
       "almost surely a mistake: write a unit, e.g. \"10 GiB\""},
      // An instance's own threshold below the then_at it takes from its region.
      {region + "action = \"lockdown\"\nthen = \"stop\"\nthen_at = \"5 GiB\"\n"
           "[[instance]]\nregion = \"cn-shanghai\"\nid = \"i-1\"\nthreshold = \"4 GiB\"\n",
       "/etc/tg.toml:10: instance.then_at: must be less than the threshold (4 GiB)"},
      // then = "halt" is this machine, as action = "halt" is: one instance only.
      {instance("action = \"halt\"\n") +
           "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-2\"\nthreshold = \"10 GiB\"\n"
           "action = \"lockdown\"\nthen = \"halt\"\nthen_at = \"1 GiB\"\n",
       "/etc/tg.toml:13: instance.then: only one instance can halt this machine; the first is at line 3"},
  };
  expectParses(cases);
}

TEST(Parse, EmailTable) {
  Result<File> f = parse(std::string(kKeys) +
                         "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-1\"\n"
                         "threshold = \"10 GiB\"\naction = \"stop\"\n"
                         "[email]\nurl = \"smtp://mail.example.com:587\"\n"
                         "from = \"traffic-guard@example.com\"\n"
                         "to = [\"ops@example.com\", \"a.b+tg@mail.example.org\"]\n"
                         "user = \"traffic-guard@example.com\"\npassword = \"app password\"\n");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  ASSERT_TRUE(f->email);
  EXPECT_EQ(f->email->url, "smtp://mail.example.com:587");
  EXPECT_EQ(f->email->from, "traffic-guard@example.com");
  EXPECT_EQ(f->email->to, (std::vector<std::string>{"ops@example.com", "a.b+tg@mail.example.org"}));
  EXPECT_EQ(f->email->user, "traffic-guard@example.com");
  EXPECT_EQ(f->email->password, "app password");

  // The [email] table from line 3, an instance after it.
  auto table = [](const std::string& keys) {
    return "[email]\n" + keys +
           "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-1\"\nthreshold = \"10 GiB\"\n"
           "action = \"stop\"\n";
  };
  const std::string ok = "url = \"smtps://mail.example.com\"\nfrom = \"tg@example.com\"\n"
                         "to = [\"ops@example.com\"]\n";  // lines 4 to 6
  const std::string url = "must be smtps://HOST[:PORT] (TLS from the start, usually port 465) or "
                          "smtp://HOST[:PORT] (upgraded with STARTTLS, usually port 587)";
  const std::string address = ": not a mail address such as ops@example.com";
  const ParseCase cases[] = {
      {table(ok), ""},
      {table("url = \"smtps://[::1]:465\"\n"), "/etc/tg.toml:4: email.url: " + url},
      {table("url = \"http://mail.example.com\"\n"), "/etc/tg.toml:4: email.url: " + url},
      // Credentials in the URL would show wherever the URL does.
      {table("url = \"smtps://u:p@mail.example.com\"\n"), "/etc/tg.toml:4: email.url: " + url},
      {table("url = \"smtps://mail.example.com/x\"\n"), "/etc/tg.toml:4: email.url: " + url},
      {table("url = \"smtps://mail.example.com:0\"\n"), "/etc/tg.toml:4: email.url: " + url},
      {table("url = \"smtps://mail.example.com:65536\"\n"), "/etc/tg.toml:4: email.url: " + url},
      // Anything that could end a header line or an SMTP command is refused.
      {table("url = \"smtps://m.test\"\nfrom = \"tg@example.com\\r\\nBcc: x@y.z\"\n"),
       "/etc/tg.toml:5: email.from: \"tg@example.com\\r\\nBcc: x@y.z\"" + address},
      {table("url = \"smtps://m.test\"\nfrom = \"TG <tg@example.com>\"\n"),
       "/etc/tg.toml:5: email.from: \"TG <tg@example.com>\"" + address},
      {table("url = \"smtps://m.test\"\nfrom = \"tg@example.com\"\nto = \"ops@example.com\"\n"),
       "/etc/tg.toml:6: email.to: must be a list of addresses, as in [\"ops@example.com\"]"},
      {table("url = \"smtps://m.test\"\nfrom = \"tg@example.com\"\nto = []\n"),
       "/etc/tg.toml:6: email.to: must name at least one address"},
      {table("url = \"smtps://m.test\"\nfrom = \"tg@example.com\"\nto = [\"ops\"]\n"),
       "/etc/tg.toml:6: email.to: \"ops\"" + address},
      {table("url = \"smtps://m.test\"\nfrom = \"tg@example.com\"\n"),
       "/etc/tg.toml:3: email.to: missing"},
      {table(ok + "user = \"tg\"\n"), "/etc/tg.toml:3: email.password: missing (or password_file)"},
      {table(ok + "password = \"pw\"\n"), "/etc/tg.toml:7: email.password: only used with user"},
      {table(ok + "user = \"tg\"\npassword = \"pw\"\npassword_file = \"/etc/pw\"\n"),
       "/etc/tg.toml:9: email.password_file: give password or password_file, not both"},
      {table(ok + "user = \"tg\"\npassword_file = \"pw.txt\"\n"),
       "/etc/tg.toml:8: email.password_file: must be the absolute path of a file"},
      {table(ok + "user = \"tg\"\npassword = \"\"\n"),
       "/etc/tg.toml:8: email.password: must not be empty"},
      {table(ok + "port = 465\n"), "/etc/tg.toml:7: email.port: unknown key"},
  };
  expectParses(cases);
}

// Keys and values outside quotes are ASCII; bytes beyond it there never reach the TOML
// reader, whose white-space check they would take into undefined behaviour.
TEST(Parse, BytesBeyondAsciiOnlyInStringsAndComments) {
  const std::string instance = "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-1\"\n"
                               "threshold = \"10 GiB\"\naction = \"stop\"\n";  // lines 3 to 7
  const std::string outside = "a character beyond ASCII outside quotes or a comment (only "
                              "strings and comments may hold one)";
  const std::string escaped = "a character beyond ASCII after a backslash in a multi-line "
                              "string (write it as \\uXXXX or without the backslash)";
  const ParseCase cases[] = {
      {"a\xff= 1\n", "/etc/tg.toml:3: " + outside},
      {"timeout\xc2\xa1 = 5\n", "/etc/tg.toml:3: " + outside},
      {instance + "start_when_renewed = true\xc3\xa9\n", "/etc/tg.toml:8: " + outside},
      {"[webhook\xc2\xa1]\n", "/etc/tg.toml:3: " + outside},
      {"notify_command = \"\"\"/x\\\n  \xc2\xa1\"\"\"\n" + instance, "/etc/tg.toml:4: " + escaped},
      {"notify_command = \"\"\"/x\\\xc2\xa1\"\"\"\n" + instance, "/etc/tg.toml:3: " + escaped},
      {"notify_command = \"\"\"/x\"\"\"\"\xc2\xa1\n" + instance, "/etc/tg.toml:3: " + outside},
      {"# \"\n" + instance + "\xc2\xa1", "/etc/tg.toml:9: " + outside},
      // A value that does not start with a quote runs on through quotes.
      {"timeout =+\"5\xc2\xa1\"\n" + instance, "/etc/tg.toml:3: " + outside},
      {"timeout = 5=\"\xc2\xa1\"\n" + instance, "/etc/tg.toml:3: " + outside},
      {"timeout = 5 \"\xc2\xa1\"\n" + instance, "/etc/tg.toml:3: " + outside},
      // Accepted: comments, every kind of string, and a byte order mark.
      {"# 流量不足时通知 é\n" + instance, ""},
      {"notify_command = \"/usr/local/bin/通知-é\"  # \"\xc2\xa1\n" + instance, ""},
      {"notify_command = '/usr/local/bin/¡#'\n" + instance, ""},
      {"notify_command = '''\n/usr/local/bin/¡'''\n" + instance, ""},
      {"notify_command = \"\"\"/usr/local/bin/\\\n  x¡\"\"\"\n" + instance, ""},
      {"notify_command=\"/usr/local/bin/通知\"\n" + instance, ""},
      {"[[region]]\nname = \"cn-shanghai\"\ninstances = [ \"¡\", # ¡\n { a.\"¡\" = \"¡\" } ]\n",
       "/etc/tg.toml:5: region.instances: must be a string (in quotes)"},
  };
  expectParses(cases);
  Result<File> marked = parse("\xEF\xBB\xBF" + std::string(kKeys) + instance);
  EXPECT_TRUE(marked.ok()) << marked.error().Text();
}

// Where the TOML reader takes the next character for granted (a debug build asserts it), the
// file is refused before it gets there.
TEST(Parse, WhatTheTomlReaderTakesForGrantedIsCheckedFirst) {
  const std::string header = "a table header must start with a name, as in [webhook] or "
                             "[[instance]]";
  struct Case {
    std::string text;  // after the keys
    std::string error;
  } cases[] = {
      {"[!webhook]\n", "/etc/tg.toml:3: " + header},
      {"[[ \x01instance]]\n", "/etc/tg.toml:3: " + header},
      {"[\n", "/etc/tg.toml:3: " + header},
      {"[]\n", "/etc/tg.toml:3: Error while parsing table header: tables with blank bare keys "
               "are explicitly prohibited"},
      {"timeout = [ 1,\n } ]\n", "/etc/tg.toml:4: \"}\" where the array expects a value or \"]\""},
      {"timeout = 1979-05-27T:32:00\n", "/etc/tg.toml:3: a date and time needs the time right "
                                          "after the \"T\""},
      {"timeout = 1979-05-27T07:32:00\n", "/etc/tg.toml:3: timeout: must be a whole number of seconds"},
      {"timeout = 1979-05-27 1\n", "/etc/tg.toml:3: a date and time needs the time after the "
                                 "space, as in 1979-05-27 07:32:00"},
      {"timeout = 1979-05-27 07:32:00\n", "/etc/tg.toml:3: timeout: must be a whole number of seconds"},
  };
  for (const Case& c : cases) {
    Result<File> f = parse(std::string(kKeys) + c.text);
    ASSERT_FALSE(f.ok()) << c.text;
    EXPECT_EQ(f.error().Text(), c.error) << c.text;
  }
}

// Files on disk, under a directory of this test's own.
// Two accounts may each have servers in one region; an instance takes its defaults from its
// own account's [[region]] table.
TEST(Parse, AccountsNameTheirKeysAndTheirTables) {
  Result<File> f = parse("notify_command = \"/bin/true\"\n"
                         "[[account]]\n"
                         "name = \"prod\"\n"
                         "access_key_id = \"LTAI-prod\"\n"
                         "access_key_secret = \"prod-secret\"\n"
                         "security_token = \"prod-token\"\n"
                         "[[account]]\n"
                         "name = \"dev_2\"\n"
                         "profile = \"dev\"\n"
                         "[[account]]\n"
                         "name = \"ops\"\n"
                         "[[region]]\n"
                         "name = \"cn-hongkong\"\n"
                         "account = \"prod\"\n"
                         "instances = \"all\"\n"
                         "threshold = \"5%\"\n"
                         "action = \"stop\"\n"
                         "[[region]]\n"
                         "name = \"cn-hongkong\"\n"
                         "account = \"dev_2\"\n"
                         "instances = \"all\"\n"
                         "threshold = \"9%\"\n"
                         "action = \"notify\"\n"
                         "[[instance]]\n"
                         "region = \"cn-hongkong\"\n"
                         "account = \"dev_2\"\n"
                         "id = \"i-dev\"\n"
                         "warn_at = \"50%\"\n");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  ASSERT_EQ(f->accounts.size(), 3u);
  const Account& prod = f->accounts[0];
  EXPECT_EQ(prod.name, "prod");
  EXPECT_EQ(prod.spec.account, "prod");
  EXPECT_EQ(prod.spec.id, "LTAI-prod");
  EXPECT_EQ(prod.spec.token, "prod-token");
  EXPECT_EQ(f->accounts[1].spec.profile, "dev");
  EXPECT_FALSE(f->accounts[1].spec.id);
  EXPECT_FALSE(f->accounts[2].spec.id);  // from its systemd credentials, if anywhere
  ASSERT_EQ(f->regions.size(), 2u);
  EXPECT_EQ(f->regions[0].account, 0u);
  EXPECT_EQ(f->regions[1].account, 1u);
  ASSERT_EQ(f->instances.size(), 1u);
  EXPECT_EQ(f->instances[0].account, 1u);
  EXPECT_EQ(f->instances[0].guard.threshold.text, "9%");
  EXPECT_EQ(f->instances[0].guard.action, Action::Notify);
}

TEST(Parse, KeysWhereTheyMayComeFromElsewhere) {
  const std::string instance =
      "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-1\"\nthreshold = \"10 GiB\"\n"
      "action = \"halt\"\n";
  const std::string account = "[[account]]\nname = \"a\"\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {"no key at all: found at run time", instance, ""},
      {"a profile alone", "profile = \"default\"\n" + instance, ""},
      {"one account may be left unnamed", account + instance, ""},
      {"temporary keys", std::string(kKeys) + "security_token = \"t\"\n" + instance, ""},
      {"a token without keys", "security_token = \"t\"\n" + instance,
       "/etc/tg.toml:1: security_token: only goes with access_key_id and access_key_secret "
       "(temporary keys)"},
      {"keys and a profile", std::string(kKeys) + "profile = \"p\"\n" + instance,
       "/etc/tg.toml:3: profile: the keys are written here already: give either the keys or a "
       "profile"},
      {"an id without its secret in an account", account + "access_key_id = \"x\"\n" + instance,
       "/etc/tg.toml:1: account.access_key_secret: missing (access_key_id is given: write both, "
       "or neither to take the key from elsewhere)"},
      {"top-level keys beside accounts", std::string(kKeys) + account + instance,
       "/etc/tg.toml:1: access_key_id: with [[account]] tables, each account's key goes in its "
       "table"},
      {"two accounts, a table naming none", account + "[[account]]\nname = \"b\"\n" + instance,
       "/etc/tg.toml:5: instance.account: missing (the file has 2 [[account]] tables)"},
      {"an account nobody listed", account + instance + "account = \"b\"\n",
       "/etc/tg.toml:8: instance.account: no [[account]] is named \"b\""},
      {"an account without [[account]] tables", instance + "account = \"b\"\n",
       "/etc/tg.toml:6: instance.account: names an account, but the file has no [[account]] table"},
      {"an account listed twice", account + account + instance,
       "/etc/tg.toml:4: account.name: account a is already listed at line 1"},
      {"an account name no credential file can carry", "[[account]]\nname = \"a/b\"\n" + instance,
       "/etc/tg.toml:2: account.name: letters, digits, \"-\" and \"_\" only (it names the "
       "account's systemd credentials, as in a/b.access_key_id)"},
      {"one region twice for one account",
       account + "[[region]]\nname = \"r\"\ninstances = \"all\"\nthreshold = \"5%\"\naction = "
                 "\"stop\"\n[[region]]\nname = \"r\"\ninstances = \"all\"\nthreshold = \"5%\"\n"
                 "action = \"stop\"\n",
       "/etc/tg.toml:9: region.name: region r is already listed at line 3"},
  };
  for (const Case& c : cases) {
    Result<File> f = parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(f.ok()) << c.name << ": " << f.error().Text();
    } else {
      ASSERT_FALSE(f.ok()) << c.name;
      EXPECT_EQ(f.error().Text(), c.error) << c.name;
    }
  }
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tg-config-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, mode_t mode) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << kKeys
                        << "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-1\"\n"
                           "threshold = \"10 GiB\"\naction = \"halt\"\n";
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(LoadTest, ReadsAPrivateFile) {
  const std::string path = write("ok.toml", 0600);
  Result<File> f = Load(path);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(f->instances.at(0).id, "i-1");
  EXPECT_EQ(f->path, path);

  // A link to a private regular file is that file.
  const std::string link = (dir_ / "link.toml").string();
  std::filesystem::create_symlink(path, link);
  EXPECT_TRUE(Load(link).ok());
  EXPECT_TRUE(Load(write("readonly.toml", 0400)).ok());
}

TEST_F(LoadTest, RefusesFilesOthersCanReadOrWrite) {
  for (mode_t mode : {0644, 0640, 0604, 0620, 0602, 0660}) {
    const std::string path = write("open.toml", mode);
    Result<File> f = Load(path);
    ASSERT_FALSE(f.ok()) << std::oct << mode;
    char shown[8];
    std::snprintf(shown, sizeof shown, "%04o", mode);
    EXPECT_EQ(f.error().Text(), path + ": permissions " + shown +
                                    " let other users read or change it, and it holds the "
                                    "access key secret: run chmod 600 " + path);
  }
}

TEST_F(LoadTest, RefusesWhatIsNotARegularFile) {
  const std::string sub = (dir_ / "sub").string();
  std::filesystem::create_directory(sub);
  ::chmod(sub.c_str(), 0700);
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // must not block the open
  const std::string toDir = (dir_ / "to-dir").string();
  std::filesystem::create_directory_symlink(sub, toDir);
  for (const std::string& path : {sub, fifo, toDir}) {
    Result<File> f = Load(path);
    ASSERT_FALSE(f.ok()) << path;
    EXPECT_EQ(f.error().Text(), path + ": not a regular file");
  }
  const std::string missing = (dir_ / "missing.toml").string();
  EXPECT_EQ(Load(missing).error().Text(), missing + ": No such file or directory");
}

// The password may live in a file of its own, as private as the configuration file.
TEST_F(LoadTest, EmailPasswordFile) {
  const std::string secret = (dir_ / "mail-password").string();
  const std::string config = (dir_ / "mail.toml").string();
  auto load = [&](const std::string& content, mode_t mode) {
    std::ofstream(secret, std::ios::trunc) << content;
    ::chmod(secret.c_str(), mode);
    std::ofstream(config, std::ios::trunc)
        << kKeys
        << "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-1\"\nthreshold = \"10 GiB\"\n"
           "action = \"stop\"\n[email]\nurl = \"smtps://mail.example.com\"\n"
           "from = \"tg@example.com\"\nto = [\"ops@example.com\"]\nuser = \"tg\"\n"
           "password_file = \"" << secret << "\"\n";
    ::chmod(config.c_str(), 0600);
    return Load(config);
  };
  const std::string at = config + ":13: email.password_file: " + secret;
  struct Case {
    std::string content;
    mode_t mode;
    std::string password, error;
  } cases[] = {
      {"app password\n", 0600, "app password", ""},
      {"app password\r\n", 0400, "app password", ""},
      {"app password", 0600, "app password", ""},
      {"app password\n", 0640, "",
       at + ": permissions 0640 let other users read or change it, and it holds the mail "
            "password: run chmod 600 " + secret},
      {"\n", 0600, "", at + ": empty"},
      {"one\ntwo\n", 0600, "", at + ": more than one line"},
  };
  for (const Case& c : cases) {
    Result<File> f = load(c.content, c.mode);
    if (c.error.empty()) {
      ASSERT_TRUE(f.ok()) << f.error().Text();
      EXPECT_EQ(f->email->password, c.password);
    } else {
      ASSERT_FALSE(f.ok()) << c.content;
      EXPECT_EQ(f.error().Text(), c.error);
    }
  }
}

TEST_F(LoadTest, RefusesAFileOfAnotherUser) {
  const std::string path = write("theirs.toml", 0600);
  const uid_t other = ::geteuid() == 0 ? 4242 : 0;
  if (::chown(path.c_str(), other, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "cannot give a file away without root";
  }
  if (other == 0) GTEST_SKIP() << "a file of root's is allowed";
  Result<File> f = Load(path);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text(),
            path + ": owned by uid 4242, not by root or the user running traffic-guard (uid 0); "
                   "it holds the access key secret: run chown root " + path);
}

// node-exporter's textfile collector reads *.prom files in its directory and nothing else.
TEST(Parse, MetricsFileIsAnAbsolutePathEndingInProm) {
  const std::string instance =
      "[[instance]]\nregion = \"cn-hongkong\"\nid = \"i-1\"\nthreshold = \"1 GiB\"\naction = \"halt\"\n";
  Result<File> f = parse(std::string(kKeys) + "metrics_file = \"/var/lib/prometheus/node-exporter/tg.prom\"\n" + instance);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(f->metricsFile, "/var/lib/prometheus/node-exporter/tg.prom");
  EXPECT_FALSE(parse(std::string(kKeys) + instance)->metricsFile);
  for (const char* bad : {"tg.prom", "/tmp/tg.txt", ""}) {
    Result<File> refused = parse(std::string(kKeys) + "metrics_file = \"" + bad + "\"\n" + instance);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().Text(),
              "/etc/tg.toml:3: metrics_file: must be an absolute path ending in .prom, e.g. "
              "/var/lib/prometheus/node-exporter/traffic-guard.prom");
  }
}

}  // namespace
}  // namespace tg::config
