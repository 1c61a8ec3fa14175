/*
 * Turns the state and the views of each instance into Prometheus text, and keeps the action and
 * failure counters that text reads. Each gauge is a row in a table of families: a name, help text
 * and a function from an InstanceView to an optional value. MetricsText writes each family's HELP
 * and TYPE lines, then one sample per instance whose function gives a value, labelled with its
 * instance_id and region. The action and failure counters come from state.actions and
 * state.failures, which CountResult raises once per result; it must run on a run's results before
 * MetricsText reads the state, or that run's actions are missing from the file.
 */
#include "fleet/metrics.h"


#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>

#include "common/file.h"
#include "fleet/instance.h"
#include "fleet/snooze.h"

namespace tg::fleet {
namespace {

// Every kind is written from the first run on, at 0 until it happens, so an alert on an
// increase sees the first one.
constexpr const char* kActionKinds[] = {"warn", "notify", "stop", "start", "halt"};
// "region" and "notify" are not among failureOf's answers. They are still written, at 0 unless
// state.failures already holds a count under those names.
constexpr const char* kFailureKinds[] = {"read", "region", "stop", "start", "notify"};

// Only the five acting decisions have a kind. Every other decision gives none, so CountResult then
// tries failureOf.
std::optional<const char*> actionOf(Decision d) {
  switch (d) {
    case Decision::Warn: return "warn";
    case Decision::Notify: return "notify";
    case Decision::Stop: return "stop";
    case Decision::Start: return "start";
    case Decision::Halt: return "halt";
    default: return std::nullopt;
  }
}

// A failed reading (Decision::Error) is counted as "read". Any decision not listed here counts as
// no failure.
std::optional<const char*> failureOf(Decision d) {
  switch (d) {
    case Decision::StopFailed: return "stop";
    case Decision::StartFailed: return "start";
    case Decision::Error: return "read";
    default: return std::nullopt;
  }
}

// Formats a sample value. For example, 1.8e9 gives "1800000000", 0.25 gives "0.25" through
// to_chars' shortest form, and INFINITY gives "+Inf". The 9e15 bound is below 2^53, so every whole
// double that passes it is exact and fits in int64_t.
std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  // Whole numbers (bytes, times) as such: the shortest form of a time would be "1.8e+09".
  if (v == std::floor(v) && std::fabs(v) < 9e15) return std::to_string(static_cast<int64_t>(v));
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return ec == std::errc() ? std::string(text, end) : std::string("NaN");
}

// Escapes backslash, double quote and line feed, in that order of checks. For example, a"b becomes
// a\"b. Other bytes are copied as they are.
std::string labelValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// One gauge family. Every family is written with the type "gauge".
struct Family {
  const char* name;
  const char* help;
  // The instance's value; none when unknown, and then no sample is written.
  std::function<std::optional<double>(const InstanceView&)> value;
};

// An unknown byte count stays unknown, so the family writes no sample for it.
std::optional<double> bytes(const std::optional<int64_t>& n) {
  return n ? std::optional<double>(static_cast<double>(*n)) : std::nullopt;
}

// Always gives a value. It is used only after the caller has checked that the estimate exists.
std::optional<double> whole(int64_t n) { return static_cast<double>(n); }

// Built once, on the first call. The vector's order is the order in which families appear in the
// file.
const std::vector<Family>& instanceFamilies() {
  static const std::vector<Family> kFamilies{
      {"traffic_guard_remaining_bytes", "Traffic left in the package at the last reading.",
       [](const InstanceView& v) { return v.Read() ? bytes(v.state.lastRemaining) : std::nullopt; }},
      {"traffic_guard_total_bytes", "The package's total traffic at the last reading.",
       [](const InstanceView& v) { return v.Read() ? bytes(v.state.lastTotal) : std::nullopt; }},
      {"traffic_guard_threshold_bytes", "The remainder at or below which the instance is acted on.",
       [](const InstanceView& v) { return bytes(v.threshold); }},
      {"traffic_guard_burn_rate_bytes_per_second",
       "How fast the package is being used, from the readings kept.",
       [](const InstanceView& v) {
         // No forecast means no sample, not a rate of 0.
         return v.forecast ? std::optional<double>(v.forecast->rate) : std::nullopt;
       }},
      {"traffic_guard_threshold_eta_seconds",
       "Seconds from the metrics' time until the remainder reaches the threshold at the burn "
       "rate; +Inf when nothing is being used.",
       [](const InstanceView& v) -> std::optional<double> {
         if (!v.forecast) return std::nullopt;
         // There is a forecast but no time to the threshold, so the value is +Inf, which number
         // writes as "+Inf".
         if (!v.forecast->toThreshold) return INFINITY;
         return static_cast<double>(*v.forecast->toThreshold);
       }},
      {"traffic_guard_last_reading_timestamp_seconds", "When the package was last read, unix time.",
       [](const InstanceView& v) {
         return v.Read() ? std::optional<double>(static_cast<double>(v.state.readAt)) : std::nullopt;
       }},
      {"traffic_guard_snoozed", "1 while a snooze keeps the instance from being stopped or halted.",
       [](const InstanceView& v) { return std::optional<double>(Snoozed(v.state) ? 1 : 0); }},
      {"traffic_guard_locked", "1 while a lockdown keeps the instance's inbound firewall rules closed.",
       [](const InstanceView& v) {
         // No lockdown means no sample. A lockdown that is opening at renewal reads 0, and one
         // still closing or holding reads 1.
         if (!v.state.lockdown) return std::optional<double>();
         return std::optional<double>(v.state.lockdown->opening ? 0 : 1);
       }},
      {"traffic_guard_rules_closed", "Inbound firewall rules the lockdown has closed.",
       [](const InstanceView& v) {
         return v.state.lockdown ? std::optional<double>(v.state.lockdown->Closed()) : std::nullopt;
       }},
      {"traffic_guard_rules_left", "Inbound firewall rules the lockdown has still to close, for want of calls.",
       [](const InstanceView& v) {
         return v.state.lockdown ? std::optional<double>(v.state.lockdown->left) : std::nullopt;
       }},
      // Times rather than ages, as for the reading: the file is written once a run, and
      // time() minus a time stays right between runs where an age would stand still.
      {"traffic_guard_estimate_remaining_bytes",
       "This server's traffic left by its own estimate: the service's last remainder less what "
       "its byte counter saw sent since; below 0 once overrun.",
       [](const InstanceView& v) {
         // This can be negative once overrun. whole keeps the sign.
         return v.estimate ? whole(v.estimate->estimate.left) : std::nullopt;
       }},
      {"traffic_guard_estimate_timestamp_seconds", "When the byte counter behind the estimate was read, unix time.",
       [](const InstanceView& v) {
         return v.estimate ? whole(v.estimate->estimate.at) : std::nullopt;
       }},
      {"traffic_guard_metering_lag_seconds", "How far the service's figures trail this server's byte counter.",
       [](const InstanceView& v) {
         return v.estimate ? whole(v.estimate->lag.seconds) : std::nullopt;
       }},
      {"traffic_guard_metering_lag_learned",
       "1 when the lag was learned from the readings, 0 while metering_lag is assumed.",
       [](const InstanceView& v) {
         return v.estimate ? std::optional<double>(v.estimate->lag.learned ? 1 : 0) : std::nullopt;
       }},
      {"traffic_guard_metering_lag_timestamp_seconds", "When the lag was last worked out, unix time.",
       [](const InstanceView& v) {
         return v.estimate ? whole(v.estimate->lagAt) : std::nullopt;
       }},
  };
  return kFamilies;
}

// The help text is written without escaping, so it must not contain a line feed.
void head(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Writes one counter family, with a sample for each kind. The samples come in the std::map's
// alphabetical order, not the order of the kinds list.
void counters(std::string& out, const char* name, const char* help, const auto& kinds,
              const std::map<std::string, int64_t>& counted) {
  head(out, name, "counter", help);
  // This is a copy, so the zeros below never enter the state.
  std::map<std::string, int64_t> all(counted);
  // emplace adds only kinds that are missing and never overwrites a count. For example, counted
  // {stop: 2} with kActionKinds gives halt 0, notify 0, start 0, stop 2, warn 0. Kinds counted but
  // not in the list are still written.
  for (const char* kind : kinds) all.emplace(kind, 0);
  for (const auto& [kind, n] : all) {
    out += std::string(name) + "{kind=\"" + labelValue(kind) + "\"} " + std::to_string(n) + "\n";
  }
}

}  // namespace

// A dry run counts nothing. A decision that is neither an action nor a failure, such as a
// deferral, also leaves both the counters and the entry untouched.
void CountResult(const InstanceResult& r, InstanceState& entry, State& state, int64_t now) {
  if (r.dryRun) return;
  if (auto action = actionOf(r.decision)) {
    ++state.actions[*action];
    // Only actions are recorded on the entry, with the time now; failures are not.
    Acted(entry, *action, now);
  } else if (auto failure = failureOf(r.decision)) {
    ++state.failures[*failure];
  }
}

// Every family's header is written even when no instance has a value. Samples follow the order of
// views.
std::string MetricsText(const std::vector<InstanceView>& views, const State& state,
                        const RunSummary& run) {
  std::string out;
  for (const Family& f : instanceFamilies()) {
    head(out, f.name, "gauge", f.help);
    for (const InstanceView& v : views) {
      std::optional<double> value = f.value(v);
      // An unknown value is left out, not written as 0.
      if (!value) continue;
      out += std::string(f.name) + "{instance_id=\"" + labelValue(v.id) + "\",region=\"" +
             labelValue(v.region) + "\"} " + number(*value) + "\n";
    }
  }
  counters(out, "traffic_guard_actions_total", "Actions taken, by kind, over every run.",
           kActionKinds, state.actions);
  counters(out, "traffic_guard_failures_total",
           "Readings, regions, stops, starts and notices that failed, by kind, over every run.",
           kFailureKinds, state.failures);
  head(out, "traffic_guard_last_run_success", "gauge", "1 when the last run decided and did everything.");
  // The run-wide gauges carry no labels.
  out += "traffic_guard_last_run_success " + std::string(run.success ? "1" : "0") + "\n";
  head(out, "traffic_guard_last_run_duration_seconds", "gauge", "How long the last run took.");
  out += "traffic_guard_last_run_duration_seconds " + number(run.durationSeconds) + "\n";
  head(out, "traffic_guard_last_run_timestamp_seconds", "gauge", "When the last run ended, unix time.");
  // The end time is written as an integer directly, not through number.
  out += "traffic_guard_last_run_timestamp_seconds " + std::to_string(run.at) + "\n";
  return out;
}

Status WriteMetricsFile(const std::string& path, const std::string& text) {
  // Replaced rather than rewritten, so a scraper never reads half a file.
  Status written = ReplaceFile(path, text, 0644);
  // The error is prefixed so the log names which file failed.
  if (!written.ok()) return Error("metrics file: " + written.error().Text());
  return written;
}

}  // namespace tg::fleet
