/*
 * Builds the status view from the saved state alone, with no call to the service. ViewsOf pairs
 * each instance that KnownInstances reports with a copy of its entry and ends lapsed snoozes on
 * that copy. It resolves the threshold from the matching guard, re-estimates from the byte counter
 * for a halt guard, and shifts the forecast so its times count from now. ActivityText, StatusTable
 * and StatusJson then render those views as a padded text table or a JSON document. The State
 * passed in is only read, because each view works on its own copy.
 */
#include "fleet/status.h"

#include <algorithm>
#include <cstdio>

#include "common/json.h"
#include "common/value.h"
#include "config/amount.h"
#include "fleet/decide.h"
#include "fleet/instance.h"
#include "fleet/snooze.h"

namespace tg::fleet {
namespace {

// An instance's own entry takes precedence over its region's entry. The result points into file,
// so it is valid only while file lives. When neither entry matches, the result is nullptr and
// ViewsOf leaves the threshold and estimate unset.
const config::Guard* guardOf(const config::File& file, const std::string& region,
                             const std::string& id) {
  for (const config::InstanceEntry& e : file.instances) {
    if (e.region == region && e.id == id) return &e.guard;
  }
  for (const config::RegionEntry& r : file.regions) {
    if (r.name == region) return &r.guard;
  }
  return nullptr;
}

// Counted from now: the time since the reading has already gone by.
std::optional<int64_t> fromNow(const std::optional<int64_t>& seconds, int64_t elapsed) {
  if (!seconds) return std::nullopt;
  // For example, a toThreshold of 3600 from a reading taken 600 s ago becomes 3000. A time that
  // has already passed clamps to 0, which span shows as "now".
  return std::max<int64_t>(0, *seconds - elapsed);
}

std::string amount(const std::optional<int64_t>& bytes) {
  return bytes ? config::FormatBytes(*bytes) : std::string("-");
}

// "4.1%", rounded down like the amounts beside it.
std::string percentLeft(const InstanceState& s) {
  if (!s.lastRemaining || !s.lastTotal || *s.lastTotal <= 0) return "-";
  // The product is taken in __int128 so that remaining*1000 cannot overflow int64 on large byte
  // counts. For example, 41 of 1000 gives 41 tenths and "4.1%", while 400 of 1000 gives "40%" with
  // no ".0".
  const int64_t tenths = static_cast<int64_t>(static_cast<__int128>(*s.lastRemaining) * 1000 / *s.lastTotal);
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text + "%";
}

std::string span(const std::optional<int64_t>& seconds) {
  if (!seconds) return "-";
  // A zero comes from fromNow clamping a time already past.
  return *seconds == 0 ? std::string("now") : "in " + SpanText(*seconds);
}

std::string pastTense(const std::string& action) {
  if (action == "stop") return "stopped";
  if (action == "start") return "started";
  if (action == "warn") return "warned";
  if (action == "notify") return "told it is below the threshold";
  if (action == "halt") return "halted";
  // Any other action string is shown as it was stored.
  return action;
}

// The JSON number for a rate: bytes a second, to the byte.
Value rateValue(double rate) {
  char text[32];
  // "%.0f" gives a whole number of bytes with no exponent, and NumberText carries that text as the
  // JSON value.
  std::snprintf(text, sizeof text, "%.0f", rate);
  return NumberText{text};
}

Value optionalNumber(const std::optional<int64_t>& n) { return n ? Value(*n) : Value(); }

// Worked out again from what the state keeps rather than taken as the last run left it, so
// the samples a watch added since count. None until a run has worked out a lag, and none
// on a figure of 0, which may be no package at all.
std::optional<EstimateShown> estimateOf(const InstanceState& s, int64_t now) {
  const Counter& c = s.counter;
  // Nothing is shown until a run has set both lag and lagAt, and only with a positive remaining
  // figure and a real reading time.
  if (!c.lag || !c.lagAt || !s.lastRemaining || *s.lastRemaining <= 0 || s.readAt <= 0) return std::nullopt;
  std::optional<Estimate> e = EstimateOf(c, *s.lastRemaining, s.readAt, *c.lag);
  if (!e) return std::nullopt;
  // Both ages are clamped at 0, so a clock behind the saved times shows no negative age.
  return EstimateShown{.estimate = *e, .lag = {.seconds = *c.lag, .learned = c.lagLearned}, .lagAt = *c.lagAt,
                       .age = std::max<int64_t>(0, now - e->at), .lagAge = std::max<int64_t>(0, now - *c.lagAt)};
}

std::string ago(int64_t seconds) { return SpanText(seconds) + " ago"; }

std::string estimateLine(const InstanceView& v) {
  const EstimateShown& shown = *v.estimate;
  // A lag under one minute is written as "0 min" instead of going through SpanText.
  const std::string lag = shown.lag.seconds < 60 ? "0 min" : SpanText(shown.lag.seconds);
  return v.id + " " + v.region + ": " + EstimateNote(shown.estimate) + "; counter read " + ago(shown.age) +
         "; lag " + lag + (shown.lag.learned ? ", learned " : ", assumed ") + ago(shown.lagAge) + "\n";
}

Value entryJson(const InstanceView& v, int64_t now) {
  const InstanceState& s = v.state;
  Map entry{{"instance", v.id}, {"region", v.region}, {"read", v.Read()},
            {"remaining", optionalNumber(s.lastRemaining)}, {"total", optionalNumber(s.lastTotal)},
            {"threshold", optionalNumber(v.threshold)}, {"activity", ActivityText(v)},
            {"snoozed", Snoozed(s)}};
  if (v.Read()) {
    // The trailing "%" is stripped so the JSON gets a number such as 4.1. The "-" case means there
    // is no figure, and then the key is left out.
    if (const std::string p = percentLeft(s); p != "-") entry["percentLeft"] = NumberText{p.substr(0, p.size() - 1)};
    entry["readAt"] = s.readAt;
    entry["readingAge"] = std::max<int64_t>(0, now - s.readAt);
  }
  if (v.forecast) {
    entry["rate"] = rateValue(v.forecast->rate);
    entry["secondsToThreshold"] = optionalNumber(v.forecast->toThreshold);
    entry["secondsToEmpty"] = optionalNumber(v.forecast->toEmpty);
  }
  if (s.snoozedUntil != 0) entry["snoozedUntil"] = s.snoozedUntil;
  if (s.snoozedPackage) entry["snoozedUntilRenewal"] = true;
  if (s.stopped) {
    entry["stoppedAt"] = s.stopAt;
    entry["stopConfirmed"] = s.confirmed;
  }
  // This uses the same test as ActivityText: a pending start counts only when no stop token is
  // held.
  if (s.startToken && !s.stopToken) entry["startPendingSince"] = s.startAt;
  if (s.lastAction) entry["lastAction"] = Map{{"action", *s.lastAction}, {"at", s.lastActionAt}};
  if (s.errors != 0) entry["runsWithoutDecision"] = s.errors;
  if (v.estimate) entry["estimate"] = EstimateJson(*v.estimate);
  if (s.lockdown) {
    // A lockdown that is opening again is reported as not locked, although its entry is still
    // present.
    entry["locked"] = !s.lockdown->opening;
    entry["rulesClosed"] = s.lockdown->Closed();
    entry["rulesLeft"] = s.lockdown->left;
  }
  return entry;
}

}  // namespace

std::vector<InstanceView> ViewsOf(const config::File& file, const State& state, int64_t now) {
  std::vector<InstanceView> views;
  // An instance with no saved entry keeps a default InstanceState, so it reads as "never read".
  for (const auto& [region, id] : KnownInstances(file, state)) {
    InstanceView v{.region = region, .id = id};
    if (auto it = state.instances.find(StateKey(region, id)); it != state.instances.end()) {
      v.state = it->second;
    }
    InstanceState& s = v.state;
    // The snooze is expired on the copy, so the status shows it as ended while the saved state is
    // untouched.
    ExpireSnooze(s, now);
    const config::Guard* guard = guardOf(file, region, id);
    if (guard) v.threshold = ThresholdFor(*guard, s.lastTotal);
    if (guard && guard->action == config::Action::Halt) v.estimate = estimateOf(s, now);
    // A forecast needs both a reading and a resolved threshold.
    if (v.Read() && v.threshold) {
      v.forecast = ForecastOf(s.history, *s.lastRemaining, *v.threshold);
      if (v.forecast) {
        // Elapsed time is clamped at 0, so a readAt later than now leaves the forecast unchanged.
        const int64_t elapsed = std::max<int64_t>(0, now - s.readAt);
        v.forecast->toThreshold = fromNow(v.forecast->toThreshold, elapsed);
        v.forecast->toEmpty = fromNow(v.forecast->toEmpty, elapsed);
      }
    }
    views.push_back(std::move(v));
  }
  return views;
}

std::vector<std::string> UnlistedRegions(const config::File& file, const State& state) {
  std::vector<std::string> unlisted;
  for (const config::RegionEntry& r : file.regions) {
    auto cache = state.regions.find(ListingKey(file, r));
    // A region counts as unlisted if it has no cache under its listing key, or if its cache has
    // never recorded a listing time.
    if (cache == state.regions.end() || !cache->second.listedAt) unlisted.push_back(r.name);
  }
  return unlisted;
}

std::string ActivityText(const InstanceView& v) {
  const InstanceState& s = v.state;
  std::vector<std::string> parts;
  if (!v.Read()) parts.emplace_back("never read");
  // Only one of these three is shown, in this order: a stop, then a pending start, then the last
  // action.
  if (s.stopped) {
    parts.push_back("stopped " + LocalTimeText(s.stopAt) + (s.confirmed ? "" : ", pending confirmation"));
  } else if (s.startToken && !s.stopToken) {
    parts.push_back("started " + LocalTimeText(s.startAt) + ", pending confirmation");
  } else if (s.lastAction) {
    parts.push_back(pastTense(*s.lastAction) + " " + LocalTimeText(s.lastActionAt));
  }
  if (s.alreadyStopped) parts.emplace_back("stopped by someone else");
  if (s.lockdown) parts.push_back(LockdownText(*s.lockdown));
  // Only owed stop and start notices are mentioned here; owed warnings and owed threshold notices
  // are not.
  if (s.stopOwed || s.startOwed) parts.emplace_back("a notice is owed");
  if (s.errors != 0) parts.push_back("no decision for " + std::to_string(s.errors) + " runs");
  if (Snoozed(s)) parts.push_back(SnoozeText(s));
  if (parts.empty()) return "-";
  std::string text = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) text += "; " + parts[i];
  return text;
}

std::string StatusTable(const std::vector<InstanceView>& views, int64_t now) {
  // The header row fixes the column count that the width pass uses.
  std::vector<std::vector<std::string>> rows{{"INSTANCE", "REGION", "LEFT", "TOTAL", "LEFT%", "RATE",
                                              "THRESHOLD", "EMPTY", "READ", "ACTIVITY"}};
  for (const InstanceView& v : views) {
    const InstanceState& s = v.state;
    const bool read = v.Read();
    const std::optional<Forecast>& f = v.forecast;
    rows.push_back({v.id, v.region, read ? amount(s.lastRemaining) : "-", read ? amount(s.lastTotal) : "-",
                    read ? percentLeft(s) : "-", f ? RateText(f->rate) : "-",
                    f ? span(f->toThreshold) : "-", f ? span(f->toEmpty) : "-",
                    read ? SpanText(std::max<int64_t>(0, now - s.readAt)) + " ago" : "never",
                    ActivityText(v)});
  }
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // Each column is padded to two spaces past its widest cell, and nothing is added after the
      // last column.
      if (i + 1 < row.size()) out += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out += "\n";
  }
  // Estimate lines follow the whole table, one for each view that has one.
  for (const InstanceView& v : views) {
    if (v.estimate) out += estimateLine(v);
  }
  return out;
}

std::string StatusJson(const std::vector<InstanceView>& views, int64_t now, bool runInProgress,
                       const std::vector<std::string>& unlisted) {
  List instances;
  for (const InstanceView& v : views) instances.push_back(entryJson(v, now));
  Map doc{{"schema", int64_t{1}}, {"now", now}, {"runInProgress", runInProgress},
          {"instances", std::move(instances)}, {"unlistedRegions", List(unlisted.begin(), unlisted.end())}};
  return WriteJson(doc).value() + "\n";
}

}  // namespace tg::fleet
