// Notifications of what the fleet guard saw or did: each event's line, a run's events told
// in one message that fits the reader's limit, and the notify command run with one event in
// its environment.
//
//   Event e{.kind = EventKind::Stop, .instance = "i-1", .region = "cn-hongkong", .remaining = 5};
//   std::string text = Summary(events, TextLimit{.size = 2048});   // one chat message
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
// whose action is notify; "test" is the notice --test-notify sends.
enum class EventKind { Warn, Below, Stop, Start, Halt, Error, Test, Lockdown, Unlock };

// "warn", "below", "stop", "start", "halt", "error", "test", "lockdown" or "unlock".
std::string_view EventName(EventKind kind);

// The instance name under which a region's own trouble (its instances could not be
// listed) is counted and told.
inline constexpr char kRegionItself[] = "*";

struct Event {
  EventKind kind = EventKind::Error;
  std::string instance, region;
  std::optional<int64_t> remaining, total, threshold;  // bytes
  std::optional<int64_t> overflow;                     // overage already billed, bytes
  // The error, for kind "error"; the whole text, for kind "test"; why, for one acted on early.
  std::string detail;
  std::optional<Forecast> forecast;  // from two readings or more
};

// One human line: "traffic-guard stop: i-1 (cn-hongkong) has 9.5 GiB left of 1 TiB,
// threshold 10 GiB", then ", 11.3 GiB/h, threshold in 2 h 40 min, empty in 3 h 45 min"
// with a forecast.
std::string EventMessage(const Event& event);

// The events in the order a reader should see them: halt, stop, error, below, warn,
// start, test; events of one kind keep their order.
std::vector<Event> MostSevereFirst(std::vector<Event> events);

// How long a message may be, and what the reader counts: bytes, or UTF-16 code units (what
// services that say "characters" count). A size of 0 is no limit.
struct TextLimit {
  size_t size = 0;
  bool utf16 = false;
};

// One message for all of a run's events. One event is its EventMessage alone; more start
// with a count per kind ("traffic-guard: 1 halt, 2 stop") and give one EventMessage a
// line, most severe first. What does not fit the limit is cut at a line, ending the text
// with "… and N more"; a single line too long for it is cut short with "…".
std::string Summary(const std::vector<Event>& events, TextLimit limit);

// A subject line for the same events: their count per kind, "traffic-guard: 1 halt, 2 stop".
std::string SummarySubject(const std::vector<Event>& events);

// TG_EVENT, TG_INSTANCE, TG_REGION, TG_REMAINING, TG_TOTAL, TG_THRESHOLD, TG_MESSAGE and
// TG_DETAIL as NAME=value; amounts in bytes, empty when unknown.
std::vector<std::string> CommandEnvironment(const Event& event);

// Runs the program by its absolute path, without a shell and without arguments: PATH,
// LANG and TZ from the caller's environment (never its proxies, keys or tokens) plus
// `extra`, standard input from the null device, standard output
// onto standard error (standard output may carry the run's JSON document). Killed, with
// its process group, once `limit` has passed. Failure texts as for the halt program:
// "fork/exec PATH: reason", "exit status N", "signal: NAME", and "timed out after Ns".
Status RunNotifyCommand(const std::string& path, const std::vector<std::string>& extra,
                        std::chrono::milliseconds limit);

}  // namespace tg::fleet
