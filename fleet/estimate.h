// What is left of this server's own package between the service's readings: the service's
// last remainder less what the kernel counted this server sending since the instant that
// figure covers. The service's figure trails by its metering lag, learned here by laying its
// used figures over the counter's curve. Pure: no clock, no I/O.
//
//   std::optional<std::string> say = AddSample(state.counter, {now, txBytes, bootId, "eth0"});
//   Lag lag = LearnLag(state.history, state.counter, meteringLag);
//   std::optional<Estimate> e = EstimateOf(state.counter, remaining, readAt, lag.seconds);
//   if (e && Reaches(*e, threshold, haltTakes)) halt("halt (" + EstimateNote(*e) + ")");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"
#include "fleet/forecast.h"

namespace tg::fleet {

// Bytes sent by `at`, counted from the first sample kept. The count goes on across a reboot
// or a reset of the kernel's counter, so it never goes down.
struct CounterSample {
  int64_t at = 0;    // epoch seconds
  int64_t sent = 0;
};

// One reading of the kernel's counter.
struct CounterReading {
  int64_t at = 0;
  int64_t bytes = 0;      // tx_bytes as read
  std::string boot;       // the boot id it belongs to
  std::string interface;
};

struct Counter {
  std::string interface;
  std::string boot;   // of the newest sample
  int64_t raw = 0;    // tx_bytes at the newest sample: the next reading counts on from it
  std::vector<CounterSample> samples;  // oldest first
  // The counter problem said last (an interface gone, say), so each is said once.
  std::optional<std::string> problem;
  // The lag and the estimate as last worked out, with when, for the views that show them.
  std::optional<int64_t> lag, lagAt, estimate, estimateAt;
  bool lagLearned = false;  // the lag came from the history, not metering_lag
};

// Samples closer than this to the one before are merged into the newest, so a watch that
// reads every second keeps one a minute; past kRecentCounterSamples they thin to one per
// kThinnedCounterSpacing, and never more than kMaxCounterSamples are kept: about 12 hours,
// enough to cover the longest lag allowed and the readings that teach it.
inline constexpr int64_t kCounterSpacing = 60;
inline constexpr size_t kRecentCounterSamples = 90;
inline constexpr int64_t kThinnedCounterSpacing = 600;
inline constexpr size_t kMaxCounterSamples = 160;

// Adds a reading. The first one starts the count at 0: what was sent before it is unknown.
// Another interface starts the count again. A new boot id or a count lower than the last
// goes on from the last sample's count, losing only what was sent between that sample and
// the restart; the sentence returned says so. A reading no newer than the newest is ignored.
std::optional<std::string> AddSample(Counter& counter, const CounterReading& reading);

// A counter that could not be read: the text to say, once while the problem lasts (unset
// when it was said already). Any sample added afterwards ends it.
std::optional<std::string> CounterProblem(Counter& counter, const std::string& problem);

// The longest lag the service may be assumed to have; metering_lag is at most this.
inline constexpr int64_t kMaxLag = 6 * 3600;

struct Lag {
  int64_t seconds = 0;
  bool learned = false;  // false: metering_lag, the history cannot tell yet
};

// Lays the service's used figures over the counter's curve shifted by each lag from 0 to
// kMaxLag, a minute apart, fitting used = a + k * sent (k, the share of the counted bytes
// the service bills, may be below 1). The lag is learned when the fits close to the best one
// lie within an hour of each other, and then it is the longest of them; otherwise (steady
// traffic fits any lag alike, or too few readings overlap the counter) it is metering_lag.
Lag LearnLag(const History& readings, const Counter& counter, int64_t meteringLag);

// The instant the service's figure read at figureAt covers: figureAt less the lag, or, when
// the readings before it gave the same figure, the first of them less the lag: a figure read
// again unchanged has not moved on, as a service that publishes once an hour shows. Never
// further back than the longer of the lag and metering_lag before figureAt, the oldest a
// figure is taken to be: an idle spell, or traffic the service does not bill, leaves the
// figure unchanged too. `readings` ends with the reading at figureAt, or nothing is earlier.
int64_t FigureCovers(const History& readings, int64_t figureAt, int64_t lag, int64_t meteringLag);

struct Estimate {
  int64_t left = 0;      // figure - sent; below 0 once the package is overrun
  int64_t figure = 0;    // the service's remainder
  int64_t figureAt = 0;  // when the service was read
  int64_t covers = 0;    // the instant that figure covers: figureAt - lag (FigureCovers)
  int64_t sent = 0;      // bytes this server sent from covers (or its first sample) on
  int64_t at = 0;        // the newest sample
  double rate = 0;       // bytes a second between the two newest samples
};

// None without a sample. Never above the figure: the count only grows. `lag` is figureAt
// less the instant covered (FigureCovers).
std::optional<Estimate> EstimateOf(const Counter& counter, int64_t figure, int64_t figureAt,
                                   int64_t lag);

// Whether the estimate has reached the threshold, counting what the current rate sends while
// the halt itself takes `haltTakes` seconds.
bool Reaches(const Estimate& estimate, int64_t threshold, int64_t haltTakes);

// "estimate 0.8 GiB left: the service said 9 GiB at 10:05, this server has sent 8.2 GiB
// since", the time in local time.
std::string EstimateNote(const Estimate& estimate);

// "estimate 2.1 GiB left, lag 40 min learned" or "..., lag 1 h assumed", for a reading's line.
std::string EstimateBrief(const Estimate& estimate, const Lag& lag);

// ---- One run's part, for the instance that halts this server ----------------------------

struct OwnCounter {
  std::optional<std::string> interface;  // unset: the default IPv4 route's
  std::string root;                      // where the kernel's files are read: "" is /
  int64_t meteringLag = 3600;
  int64_t haltTakes = 30;
};

// What a run learned from the counter: the estimate when there is one, and what to say.
struct OwnCount {
  std::optional<Estimate> estimate;
  Lag lag;
  std::vector<std::string> said;  // each said once: a restart, a reset, an interface gone
};

// Reads the counter (the only step here that touches a file), adds the sample, and works out
// the lag and the estimate from the service's figure read at figureAt; both are kept in the
// counter, with when, for the views. A counter that cannot be read leaves the estimate to
// what was counted before, or to none.
OwnCount CountOwn(Counter& counter, const History& readings, const OwnCounter& how,
                  int64_t figure, int64_t figureAt, int64_t now);

// {"interface": ..., "boot": ..., "raw": N, "samples": [[at, sent], ...], ...}. Read
// leniently, as the readings are: a malformed counter starts again, costing nothing else.
Value SerializeCounter(const Counter& counter);
Counter ParseCounter(const Value& value);

}  // namespace tg::fleet
