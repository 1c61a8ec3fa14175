// Notifications of what the fleet guard saw or did: the webhook bodies for each supported
// chat service, and the notify command run with the event in its environment.
//
//   Event e{.kind = EventKind::Stop, .instance = "i-1", .region = "cn-hongkong", .remaining = 5};
//   std::string body = WebhookBody(webhook, e);     // then client::PostJson(url, body)
//   Status s = RunNotifyCommand("/usr/local/bin/page-me", CommandEnvironment(e), 10s);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "fleet/forecast.h"

namespace tg::fleet {

// What a notice is about. Each name is also the notice's own word in messages, webhook
// bodies and TG_EVENT, which receivers filter on: "below" is the notice of an instance
// whose action is notify.
enum class EventKind { Warn, Below, Stop, Start, Halt, Error };

// "warn", "below", "stop", "start", "halt" or "error".
std::string_view EventName(EventKind kind);

// The instance name under which a region's own trouble (its instances could not be
// listed) is counted and told.
inline constexpr char kRegionItself[] = "*";

struct Event {
  EventKind kind = EventKind::Error;
  std::string instance, region;
  std::optional<int64_t> remaining, total, threshold;  // bytes
  std::optional<int64_t> overflow;                     // overage already billed, bytes
  std::string detail;  // the error, for kind "error"; why, for one acted on early
  std::optional<Forecast> forecast;  // from two readings or more
};

// One human line: "traffic-guard stop: i-1 (cn-hongkong) has 9.5 GiB left of 1 TiB,
// threshold 10 GiB", then ", 11.3 GiB/h, threshold in 2 h 40 min, empty in 3 h 45 min"
// with a forecast.
std::string EventMessage(const Event& event);

// The JSON body for the webhook's format: generic is the event as an object; slack,
// dingtalk, feishu, wecom and telegram carry EventMessage in their text message shape.
std::string WebhookBody(const config::Webhook& webhook, const Event& event);

// TG_EVENT, TG_INSTANCE, TG_REGION, TG_REMAINING, TG_TOTAL, TG_THRESHOLD, TG_MESSAGE and
// TG_DETAIL as NAME=value; amounts in bytes, empty when unknown.
std::vector<std::string> CommandEnvironment(const Event& event);

// Runs the program by its absolute path, without a shell and without arguments: the
// caller's environment plus `extra`, standard input from the null device, standard output
// onto standard error (standard output may carry the run's JSON document). Killed, with
// its process group, once `limit` has passed. Failure texts as for the halt program:
// "fork/exec PATH: reason", "exit status N", "signal: NAME", and "timed out after Ns".
Status RunNotifyCommand(const std::string& path, const std::vector<std::string>& extra,
                        std::chrono::milliseconds limit);

}  // namespace tg::fleet
