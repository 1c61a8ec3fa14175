/*
 * Turns a package's kept readings into a usage rate, the times until the threshold and until
 * empty, and text for them. Remember keeps and thins the history, starting it again on a new
 * package, a drop in used or a changed total. BurnRate takes the larger of the hour's and the
 * day's rate, and ForecastOf divides the bytes still to go by it. Aged, ForecastText and
 * ForecastNote work on the resulting Forecast, and ReadDue uses it to space the readings.
 */
#include "fleet/forecast.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "config/amount.h"

namespace tg::fleet {
namespace {

// Rate between the newest sample and the oldest one at or after `since`, stretching back
// to the one before the window when the window holds only the newest.
std::optional<double> rateSince(const std::vector<Sample>& samples, int64_t since) {
  auto first = std::find_if(samples.begin(), samples.end(),
                            [since](const Sample& s) { return s.at >= since; });
  const Sample& last = samples.back();
  // Needs at least two samples, which BurnRate checks. Example: samples at 0, 3000 and 7200 with
  // since 3600 finds only the newest, so the span falls back to 3000..7200.
  if (first == samples.end() || first == samples.end() - 1) {
    first = samples.end() - 2;
  }
  const int64_t seconds = last.at - first->at;
  if (seconds <= 0) return std::nullopt;
  // A drop in used counts as no use rather than a negative rate.
  return static_cast<double>(std::max<int64_t>(0, last.used - first->used)) /
         static_cast<double>(seconds);
}

std::optional<int64_t> secondsUntil(int64_t bytes, double rate) {
  // Already at or past the mark gives 0, which the texts show as "now"; bytes still to go at rate
  // 0 give none.
  if (bytes <= 0) return 0;
  if (rate <= 0) return std::nullopt;
  const double seconds = std::ceil(static_cast<double>(bytes) / rate);
  // Beyond a century the answer is "never" as far as anyone cares.
  if (seconds > 100.0 * 365 * 86400) return std::nullopt;
  return static_cast<int64_t>(seconds);
}

}  // namespace

void Remember(History& history, const std::string& package, const Sample& sample) {
  const bool renewed = history.package != package ||
                       (!history.samples.empty() && (sample.used < history.samples.back().used ||
                                                     sample.total != history.samples.back().total));
  // Clearing first means a renewal's first reading is kept even if it is not newer than the old
  // history's last.
  if (renewed) {
    history.package = package;
    history.samples.clear();
  }
  if (!history.samples.empty() && sample.at <= history.samples.back().at) return;
  history.samples.push_back(sample);
  ThinSamples(history.samples, kRecentSamples, kThinnedSpacing, kMaxSamples);
}

std::optional<double> BurnRate(const History& history) {
  const std::vector<Sample>& samples = history.samples;
  if (samples.size() < 2) return std::nullopt;
  const int64_t newest = samples.back().at;
  std::optional<double> shortRate = rateSince(samples, newest - kShortWindow);
  std::optional<double> longRate = rateSince(samples, newest - kLongWindow);
  if (!shortRate) return longRate;
  if (!longRate) return shortRate;
  return std::max(*shortRate, *longRate);
}

std::optional<Forecast> ForecastOf(const History& history, int64_t remaining,
                                   int64_t threshold) {
  std::optional<double> rate = BurnRate(history);
  if (!rate) return std::nullopt;
  Forecast f;
  f.rate = *rate;
  // Example: 10 GiB remaining, a 2 GiB threshold and 1 GiB/h give 8 h, that is 28800 s.
  f.toThreshold = secondsUntil(remaining - threshold, *rate);
  f.toEmpty = secondsUntil(remaining, *rate);
  return f;
}

std::string RateText(double bytesPerSecond) {
  const double perHour = bytesPerSecond * 3600;
  // Guards the cast to int64_t, which would overflow beyond that.
  if (perHour >= static_cast<double>(INT64_MAX)) return "more than 8 EiB/h";
  return config::FormatBytes(static_cast<int64_t>(perHour)) + "/h";
}

std::string SpanText(int64_t seconds) {
  if (seconds < 60) return "under 1 min";
  const int64_t minutes = seconds / 60;
  const int64_t hours = minutes / 60;
  const int64_t days = hours / 24;
  auto join = [](int64_t big, const char* bigUnit, int64_t small, const char* smallUnit) {
    std::string text = std::to_string(big) + " " + bigUnit;
    if (small != 0) text += " " + std::to_string(small) + " " + smallUnit;
    return text;
  };
  // Smaller units are dropped: 93784 s gives 1563 min, 26 h and 1 d, so "1 d 2 h".
  if (days > 0) return join(days, "d", hours % 24, "h");
  if (hours > 0) return join(hours, "h", minutes % 60, "min");
  return std::to_string(minutes) + " min";
}

std::string ForecastText(const Forecast& forecast) {
  // toEmpty is unset both for a zero rate and for a span past a century.
  if (!forecast.toEmpty) return "no traffic";
  std::string text = RateText(forecast.rate);
  auto when = [](int64_t seconds) { return seconds == 0 ? std::string("now") : "in " + SpanText(seconds); };
  if (forecast.toThreshold) text += ", threshold " + when(*forecast.toThreshold);
  text += ", empty " + when(*forecast.toEmpty);
  return text;
}

Forecast Aged(Forecast forecast, int64_t seconds) {
  for (std::optional<int64_t>* left : {&forecast.toThreshold, &forecast.toEmpty}) {
    // A negative age counts as 0, so the times never grow.
    if (*left) **left = std::max<int64_t>(0, **left - std::max<int64_t>(0, seconds));
  }
  return forecast;
}

std::string ForecastNote(const Forecast& forecast) {
  if (!forecast.toThreshold) return {};
  const std::string when =
      *forecast.toThreshold == 0 ? std::string("now") : "in " + SpanText(*forecast.toThreshold);
  return "forecast: threshold " + when + " at " + RateText(forecast.rate);
}

bool ReadDue(const std::optional<Forecast>& forecast, int64_t sinceRead, int64_t maxReadInterval,
             std::optional<int64_t> leadTime) {
  if (!forecast || sinceRead >= maxReadInterval) return true;
  if (!forecast->toThreshold) return false;
  const int64_t crossing = *forecast->toThreshold;
  // Example: a crossing 28800 s away is due after 7200 s. A crossing of 0 makes every run due.
  if (sinceRead >= crossing / 4) return true;
  return leadTime && crossing - sinceRead <= *leadTime;
}

}  // namespace tg::fleet
