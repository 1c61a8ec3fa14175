// The configuration file: TOML, read after a permission check (as ssh does for private
// keys, since it holds the access key secret), parsed in full into plain records. Every
// default is applied here, so consumers read final values only.
//
//   Result<File> f = Load("/etc/traffic-guard.toml");
//   if (!f.ok()) fail(f.error().Text());   // "FILE:LINE: key: problem"
//   for (const InstanceEntry& e : f->instances) Guard(e);
//
// Schema (unknown keys, missing keys and wrong types are refused):
//   access_key_id, access_key_secret   texts, not empty, both or neither (see below)
//   security_token                     with the keys: they are temporary (STS) keys
//   profile                            a profile of the aliyun CLI's config.json instead
//   endpoint                           host name for every region (default per region)
//   timeout                            whole-run deadline in seconds, default 120
//   api_calls_per_minute               the service's quota per action and account, default 10
//   discover_every                     how often instances = "all" lists again, default "1h"
//   max_read_interval                  longest an instance goes unread, default "1h"
//   warn_at, start_when_renewed,       defaults for every [[instance]] and [[region]]
//   lead_time                          (lead_time: a duration, unset by default)
//   notify_command                     absolute path of a program run on events
//   metrics_file                       absolute path ending in .prom, rewritten after each run
//   interface, metering_lag,           the halt instance's byte count: the interface (default
//   halt_takes                         the default route's), the service's lag until learned
//                                      (default "1h", at most "6h"), the halt's duration ("30s")
//   [webhook]        url (https), format (generic), chat_id (telegram only), timeout (10),
//                    secret (the robot's signing secret; dingtalk and feishu only)
//   [email]          url (smtps://host[:port], or smtp://host[:port] upgraded with STARTTLS),
//                    from, to (a list of addresses), user, and with user exactly one of
//                    password and password_file (read at load, as private as this file)
//   [[instance]]     region, id, threshold, action = "halt" | "stop" | "notify" | "lockdown",
//                    warn_at, start_when_renewed, lead_time, account, and for a lockdown
//                    keep_ports, then = "stop" | "halt", then_at
//   [[region]]       name, instances = "all", threshold, action = "stop" | "notify" |
//                    "lockdown", warn_at, start_when_renewed, lead_time, endpoint, account,
//                    and for a lockdown keep_ports, then = "stop", then_at
//   [[account]]      name, and access_key_id, access_key_secret, security_token or profile
// Without [[account]] tables the top level's keys are the one account, and may be left out
// for a key found elsewhere (credentials/sources.h). With them, the top level holds no key,
// and with two or more every [[region]] and [[instance]] names its account.
// An [[instance]] in a region that has a [[region]] table may leave out threshold and
// action: it overrides that region's defaults for one instance.
// Refused as mistakes: a threshold or warn_at written as a bare number below 1 MiB (a unit
// left out), action = "notify" with none of [webhook], [email] and notify_command, and bytes
// beyond ASCII outside quoted strings and comments.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/amount.h"
#include "credentials/sources.h"

namespace tg::config {

enum class Action { Halt, Stop, Notify, Lockdown };

// "halt", "stop", "notify" or "lockdown".
std::string_view ActionName(Action action);
std::optional<Action> ActionNamed(std::string_view name);

// The chat service a webhook's body is shaped for.
enum class WebhookFormat { Generic, Slack, DingTalk, Feishu, WeCom, Telegram };

// "generic", "slack", "dingtalk", "feishu", "wecom" or "telegram".
std::string_view WebhookFormatName(WebhookFormat format);
std::optional<WebhookFormat> WebhookFormatNamed(std::string_view name);

// What to do for one instance, or for every instance of a region.
struct Guard {
  Amount threshold;
  Action action = Action::Halt;
  std::optional<Amount> warnAt;
  bool startWhenRenewed = false;
  // Act once the burn rate says the threshold will be reached within this long; unset: only
  // at the threshold.
  std::optional<std::chrono::seconds> leadTime;
  // A lockdown closes every inbound firewall rule but those for these ports.
  std::vector<int> keepPorts{22};
  // A lockdown does not stop traffic the server starts itself: this action (Stop or Halt)
  // follows once the remainder falls to thenAt, which is below the threshold.
  std::optional<Action> then;
  std::optional<Amount> thenAt;
};

// One account's key as the file gives it, and the key itself once resolved.
struct Account {
  std::string name;  // empty for the top level's one account
  credentials::KeySpec spec;
  credentials::AccessKeys keys;  // empty until the command resolves spec
  int line = 0;
};

struct InstanceEntry {
  std::string region, id;
  size_t account = 0;  // in File::accounts
  Guard guard;   // the table's own keys, else its [[region]]'s, else the top level's
  int line = 0;  // of the [[instance]] header, for messages
};

// instances = "all": every instance of the region, discovered on each run.
struct RegionEntry {
  std::string name;
  size_t account = 0;  // in File::accounts
  Guard guard;  // action is Stop or Notify, never Halt
  std::optional<std::string> endpoint;
  int line = 0;
};

struct Webhook {
  std::string url;     // https://...
  WebhookFormat format = WebhookFormat::Generic;
  std::optional<std::string> chatId;  // set exactly when format is Telegram
  std::optional<std::string> secret;  // signs every message; DingTalk or Feishu only
  std::chrono::seconds timeout{10};
};

// Notices by mail. TLS is never optional: smtp:// must be upgraded with STARTTLS.
struct Email {
  std::string url;                     // smtps://host[:port] or smtp://host[:port]
  std::string from;                    // local@domain, ASCII
  std::vector<std::string> to;         // at least one, each like from
  std::optional<std::string> user;
  std::optional<std::string> password; // set exactly when user is; never shown
};

struct File {
  std::string path;
  std::optional<std::string> endpoint;
  std::chrono::seconds timeout{120};
  // The service allows each action this many calls a minute per account.
  int64_t apiCallsPerMinute = 10;
  // instances = "all" lists a region again after this long, or when this file changes.
  std::chrono::seconds discoverEvery{3600};
  // No instance goes longer than this without a reading, however far its forecast crossing.
  std::chrono::seconds maxReadInterval{3600};
  std::vector<InstanceEntry> instances;  // file order; no two share region and id
  std::vector<RegionEntry> regions;      // file order; unique by name and account
  std::vector<Account> accounts;         // at least one; the top level's when no [[account]]
  std::optional<Webhook> webhook;
  std::optional<Email> email;
  std::optional<std::string> notifyCommand;  // absolute path
  std::optional<std::string> metricsFile;    // absolute path ending in ".prom"
  // The halt instance's estimate counts what this server sends on this interface; unset: the
  // default IPv4 route's.
  std::optional<std::string> interface;
  // How late the service's figure may be until the readings show how late it is.
  std::chrono::seconds meteringLag{3600};
  // How long halting takes, while traffic goes on: the watch halts that much earlier.
  std::chrono::seconds haltTakes{30};
};

inline constexpr std::chrono::seconds kMostMeteringLag{6 * 3600};

// Checks the file is a regular file owned by root or the effective user with no group or
// other permission bits, then reads and parses it.
Result<File> Load(const std::string& path);

// Parses text as the file at path (path only names the file in messages).
Result<File> Parse(std::string_view text, const std::string& path);

}  // namespace tg::config
