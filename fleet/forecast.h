// How fast an instance's package is being used, and when it will reach the threshold and
// run out, from the readings the runs have kept. Pure: no clock, no I/O.
//
//   Remember(state.history, reading, now);              // after every reading
//   std::optional<Forecast> f = ForecastOf(state.history, remaining, threshold);
//   if (f && f->toThreshold && *f->toThreshold <= leadTime) act early;
//   ForecastText(*f)   // "11.3 GiB/h, threshold in 2 h 40 min, empty in 3 h 45 min"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tg::fleet {

struct Sample {
  int64_t at = 0;    // epoch seconds of the reading
  int64_t used = 0;  // bytes of the package used by then
  int64_t total = 0;
};

// The readings of one package, oldest first.
struct History {
  std::string package;
  std::vector<Sample> samples;
};

// The newest readings are kept as read (one per run); older ones are thinned to one an
// hour, so a month's history stays a few KiB however often the runs come.
inline constexpr size_t kRecentSamples = 24;
inline constexpr size_t kMaxSamples = 72;
inline constexpr int64_t kThinnedSpacing = 3600;

// Keeps the newest `recent` samples as they are and, before them, at most one per `spacing`
// seconds, dropping the oldest once more than `most` remain. Readings and this server's
// byte counter thin alike; only their spacings differ.
template <class S>
void ThinSamples(std::vector<S>& samples, size_t recent, int64_t spacing, size_t most) {
  if (samples.size() <= recent) return;
  const size_t older = samples.size() - recent;
  std::vector<S> kept;
  kept.reserve(samples.size());
  for (size_t i = 0; i < older; ++i) {
    if (kept.empty() || samples[i].at - kept.back().at >= spacing) kept.push_back(samples[i]);
  }
  kept.insert(kept.end(), samples.end() - static_cast<std::ptrdiff_t>(recent), samples.end());
  if (kept.size() > most) {
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - most));
  }
  samples = std::move(kept);
}

// Adds a reading. A new package, or less used than before (the package was renewed under the
// same name), starts the history again; a reading no newer than the last one is ignored.
void Remember(History& history, const std::string& package, const Sample& sample);

// Bytes a second over the last hour and over the last day, each from at least two readings
// (the short window stretches back to the reading before it when the hour holds only one);
// the larger of the two, so a quiet hour cannot hide a day's burst nor a day's average a
// burst now. None with fewer than two readings or when no time has passed between them.
inline constexpr int64_t kShortWindow = 3600;
inline constexpr int64_t kLongWindow = 86400;
std::optional<double> BurnRate(const History& history);

struct Forecast {
  double rate = 0;  // bytes a second; 0: nothing is being used
  // Seconds from the last reading until the remainder reaches the threshold, and zero;
  // unset when nothing is being used. 0 when already there.
  std::optional<int64_t> toThreshold, toEmpty;
};

// None without a rate: a forecast is never invented from a single reading.
std::optional<Forecast> ForecastOf(const History& history, int64_t remaining,
                                   int64_t threshold);

// "11.3 GiB/h, threshold in 2 h 40 min, empty in 3 h 45 min"; "no traffic" when idle.
std::string ForecastText(const Forecast& forecast);
// The forecast `seconds` after the reading it was made from: the times shorten, down to 0.
Forecast Aged(Forecast forecast, int64_t seconds);

// Why an instance was acted on before reaching its threshold:
// "forecast: threshold in 4 min at 85 GiB/h". Empty without a crossing.
std::string ForecastNote(const Forecast& forecast);

// Whether an instance is worth a reading this run, `sinceRead` seconds after its last one.
// Always without a forecast (fewer than two readings, or none that can be trusted); else
// once max_read_interval has passed, once a quarter of the time to the threshold forecast
// at the last reading has passed (so the readings come closer together as the crossing
// nears, and every run once it is near), and once the crossing may be within lead_time.
// An idle instance (no crossing at all) is read every max_read_interval.
bool ReadDue(const std::optional<Forecast>& forecast, int64_t sinceRead, int64_t maxReadInterval,
             std::optional<int64_t> leadTime);

// "85 GiB/h"
std::string RateText(double bytesPerSecond);
// "2 h 40 min", "4 min", "under 1 min", "3 d 2 h".
std::string SpanText(int64_t seconds);

}  // namespace tg::fleet
