/*
 * Estimates how much of a package is left by subtracting what this server's own interface counter
 * has sent since the instant the service's last figure covers. AddSample keeps one cumulative
 * Counter across restarts, counter resets and interface changes. LearnLag lays the service's
 * readings over that counter at lags up to kMaxLag to learn how late the service meters.
 * FigureCovers and EstimateOf turn the figure and the lag into an Estimate, which Reaches and the
 * notes judge and describe. CountOwn runs these steps in order and records the lag and estimate in
 * the Counter, which SerializeCounter and ParseCounter store and reload.
 */
#include "fleet/estimate.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iterator>
#include <limits>

#include "common/net_counter.h"
#include "config/amount.h"
#include "config/config.h"

namespace tg::fleet {

// Keeps the lags tried here equal to the largest metering lag the configuration allows.
static_assert(kMaxLag == config::kMostMeteringLag.count());

namespace {

// "10:05" in local time, as the log lines beside it are.
std::string clockText(int64_t at) {
  const std::time_t t = static_cast<std::time_t>(at);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::to_string(at);
  char text[8];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

// Bytes sent by `at`, between samples as if sent evenly; none outside the samples.
std::optional<double> sentAt(const std::vector<CounterSample>& samples, double at) {
  if (samples.empty() || at < static_cast<double>(samples.front().at) ||
      at > static_cast<double>(samples.back().at)) {
    return std::nullopt;
  }
  // Finds the first sample later than at; an at equal to the last sample's time gives end, where
  // the last count is exact.
  auto after = std::upper_bound(samples.begin(), samples.end(), at,
                                [](double t, const CounterSample& s) { return t < static_cast<double>(s.at); });
  if (after == samples.end()) return static_cast<double>(samples.back().sent);
  const CounterSample& b = *after;
  const CounterSample& a = *(after - 1);
  // Straight-line share: with samples (100 s, 0) and (200 s, 1000 bytes), at 150 s gives 500.
  const double share = (at - static_cast<double>(a.at)) / static_cast<double>(b.at - a.at);
  return static_cast<double>(a.sent) + share * static_cast<double>(b.sent - a.sent);
}

// The sum of squared residuals of used = a + k * sent over the readings, with the counter
// shifted by `lag`; none when the fit means nothing (no traffic in the counter over those
// instants, or a share billed that no service would bill).
std::optional<double> misfit(const std::vector<Sample>& readings, const Counter& counter,
                             int64_t lag) {
  std::vector<double> x;
  x.reserve(readings.size());
  for (const Sample& r : readings) {
    // One reading outside the shifted counter span voids the whole lag, so every fit that is kept
    // covers all the readings.
    std::optional<double> sent = sentAt(counter.samples, static_cast<double>(r.at - lag));
    if (!sent) return std::nullopt;
    x.push_back(*sent);
  }
  const double n = static_cast<double>(readings.size());
  double mx = 0, my = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    mx += x[i];
    my += static_cast<double>(readings[i].used);
  }
  mx /= n;
  my /= n;
  double sxx = 0, sxy = 0, syy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double dx = x[i] - mx, dy = static_cast<double>(readings[i].used) - my;
    sxx += dx * dx;
    sxy += dx * dy;
    syy += dy * dy;
  }
  // An sxx of 0 means the counter did not move over those instants, so no slope exists.
  if (sxx <= 0) return std::nullopt;
  const double share = sxy / sxx;
  // A little above 1: the service may count headers the interface counted apart.
  if (share <= 0.02 || share > 1.1) return std::nullopt;
  // The residual sum of squares of the least-squares line, clamped at 0 against rounding.
  return std::max(0.0, syy - sxy * sxy / sxx);
}

}  // namespace

std::optional<std::string> AddSample(Counter& counter, const CounterReading& reading) {
  std::vector<CounterSample>& samples = counter.samples;
  // A new interface restarts the counter from this reading at 0 sent, with a note; the very first
  // sample says nothing.
  if (samples.empty() || counter.interface != reading.interface) {
    std::optional<std::string> note;
    if (!samples.empty()) {
      note = "counting the bytes sent on " + reading.interface + " instead of " +
             counter.interface + " from now on";
    }
    counter = Counter{.interface = reading.interface, .boot = reading.boot, .raw = reading.bytes,
                      .samples = {{reading.at, 0}}};
    return note;
  }
  // A reading no newer than the last sample changes nothing, not even the stored problem.
  if (reading.at <= samples.back().at) return std::nullopt;
  int64_t added = reading.bytes - counter.raw;
  std::optional<std::string> note;
  // After a restart the kernel counts from 0 again: all it counted since belongs after the
  // last sample, and what went between that sample and the restart is lost, never guessed.
  if (reading.boot != counter.boot) {
    // The kernel counts from 0 again after a restart, so all of this reading is added: a raw
    // 5,000,000 before and 1,200 now adds 1,200.
    added = reading.bytes;
    note = "this server restarted after " + clockText(samples.back().at) +
           ": what it sent between then and the restart is not counted";
  } else if (reading.bytes < counter.raw) {
    added = reading.bytes;
    note = "the byte counter of " + reading.interface + " went back (from " +
           std::to_string(counter.raw) + " to " + std::to_string(reading.bytes) +
           "): what was sent between " + clockText(samples.back().at) +
           " and the reset is not counted";
  }
  const CounterSample next{reading.at, samples.back().sent + added};
  // When the last two samples lie closer than kCounterSpacing, the new one replaces the last
  // instead of being appended.
  if (samples.size() >= 2 && samples.back().at - samples[samples.size() - 2].at < kCounterSpacing) {
    samples.back() = next;
  } else {
    samples.push_back(next);
    ThinSamples(samples, kRecentCounterSamples, kThinnedCounterSpacing, kMaxCounterSamples);
  }
  // Raw and boot are kept for the next difference; a sample taken clears the stored problem.
  counter.raw = reading.bytes;
  counter.boot = reading.boot;
  counter.problem.reset();
  return note;
}

std::optional<std::string> CounterProblem(Counter& counter, const std::string& problem) {
  // A problem is returned only when it differs from the stored one, so a failure that repeats
  // every run is said once.
  if (counter.problem == problem) return std::nullopt;
  counter.problem = problem;
  return problem;
}

Lag LearnLag(const History& history, const Counter& counter, int64_t meteringLag) {
  const Lag assumed{.seconds = meteringLag, .learned = false};
  if (counter.samples.size() < 2) return assumed;
  // The readings the counter covers at every lag tried, so every fit is over the same ones.
  // A figure read again unchanged tells nothing of when it was metered: only its first
  // reading is laid over the counter, or an hourly figure would fit an hour's lag.
  std::vector<Sample> readings;
  const Sample* before = nullptr;
  for (const Sample& r : history.samples) {
    const bool again = before != nullptr && before->used == r.used;
    before = &r;
    // A reading is kept only if its time less kMaxLag still falls within the counter, so every lag
    // from 0 to kMaxLag is tried on the same set.
    if (!again && r.at - kMaxLag >= counter.samples.front().at && r.at <= counter.samples.back().at) {
      readings.push_back(r);
    }
  }
  constexpr size_t kLeastReadings = 6;
  // At least six readings with a change in used are needed, since a flat figure fits any lag.
  if (readings.size() < kLeastReadings || readings.back().used == readings.front().used) {
    return assumed;
  }
  constexpr int64_t kStep = 60;
  std::vector<std::optional<double>> fits;
  fits.reserve(kMaxLag / kStep + 1);
  double best = std::numeric_limits<double>::infinity();
  // Lags are tried every 60 s from 0 to kMaxLag; a lag whose fit means nothing stays empty.
  for (int64_t lag = 0; lag <= kMaxLag; lag += kStep) {
    fits.push_back(misfit(readings, counter, lag));
    if (fits.back()) best = std::min(best, *fits.back());
  }
  if (!std::isfinite(best)) return assumed;
  // Close to the best: within half again, or within 64 MiB a reading, which is as near as
  // the service's own rounding lets a fit come.
  constexpr double kSlack = 64.0 * 1024 * 1024;
  // Example: a best fit of 0 over 10 readings gives near = 10 × (64 MiB)², an average squared
  // residual of (64 MiB)² per reading.
  const double near = best * 1.5 + static_cast<double>(readings.size()) * kSlack * kSlack;
  int64_t shortest = -1, longest = -1;
  for (size_t i = 0; i < fits.size(); ++i) {
    if (!fits[i] || *fits[i] > near) continue;
    const int64_t lag = static_cast<int64_t>(i) * kStep;
    if (shortest < 0) shortest = lag;
    longest = lag;
  }
  // Close fits spread over more than an hour leave the lag assumed. Otherwise the longest close
  // lag is taken, which counts the most bytes as sent since the figure.
  if (longest - shortest > 3600) return assumed;
  return Lag{.seconds = longest, .learned = true};
}

int64_t FigureCovers(const History& readings, int64_t figureAt, int64_t lag, int64_t meteringLag) {
  const std::vector<Sample>& r = readings.samples;
  int64_t firstSeen = figureAt;
  if (!r.empty() && r.back().at == figureAt) {
    // Walks back over earlier readings with the same used value to find when the figure was first
    // seen.
    auto first = r.end() - 1;
    while (first != r.begin() && (first - 1)->used == first->used) --first;
    firstSeen = first->at;
  }
  // Example: a figure at 1000 s, first seen at 400 s, with lag 300 s and metering lag 600 s gives
  // max(100, 400) = 400, so covers is never earlier than figureAt less the larger lag.
  return std::max(firstSeen - lag, figureAt - std::max(lag, meteringLag));
}

std::optional<Estimate> EstimateOf(const Counter& counter, int64_t figure, int64_t figureAt,
                                   int64_t lag) {
  const std::vector<CounterSample>& samples = counter.samples;
  if (samples.empty()) return std::nullopt;
  Estimate e{.figure = figure, .figureAt = figureAt, .covers = figureAt - lag, .at = samples.back().at};
  // From the last sample at or before the instant covered: between two samples the bytes
  // may have gone at either end, and counting too many is the safe side.
  auto from = std::upper_bound(samples.begin(), samples.end(), e.covers,
                               [](int64_t t, const CounterSample& s) { return t < s.at; });
  // A covered instant before the first sample counts from the first sample.
  const int64_t sentBefore = from == samples.begin() ? samples.front().sent : (from - 1)->sent;
  // Left goes negative once more has been sent than the figure held, and the notes then say
  // "over".
  e.sent = samples.back().sent - sentBefore;
  e.left = figure - e.sent;
  // The rate is bytes per second over the last two samples; with one sample it is left as Estimate
  // holds it.
  if (samples.size() >= 2) {
    const CounterSample& a = samples[samples.size() - 2];
    e.rate = static_cast<double>(samples.back().sent - a.sent) /
             static_cast<double>(samples.back().at - a.at);
  }
  return e;
}

bool Reaches(const Estimate& estimate, int64_t threshold, int64_t haltTakes) {
  // A negative haltTakes counts as 0. Example: at 1 MiB/s and 30 s to halt, 30 MiB is added to the
  // threshold.
  const double margin = estimate.rate * static_cast<double>(std::max<int64_t>(0, haltTakes));
  return static_cast<double>(estimate.left) <= static_cast<double>(threshold) + margin;
}

std::string EstimateNote(const Estimate& e) {
  const std::string left = e.left >= 0 ? config::FormatBytes(e.left) + " left"
                                       : config::FormatBytes(-e.left) + " over";
  return "estimate " + left + ": the service said " + config::FormatBytes(e.figure) + " at " +
         clockText(e.figureAt) + ", this server has sent " + config::FormatBytes(e.sent) + " since";
}

OwnCount CountOwn(Counter& counter, const History& readings, const OwnCounter& how,
                  int64_t figure, int64_t figureAt, int64_t now) {
  OwnCount out;
  auto problem = [&](const std::string& text) {
    if (std::optional<std::string> say = CounterProblem(counter, text)) {
      out.said.push_back(*say + "; the estimate counts only what was read before");
    }
  };
  // Without a configured interface, the default route's interface is used.
  Result<std::string> interface = how.interface ? Result<std::string>(*how.interface)
                                                : DefaultRouteInterface(how.root);
  Result<std::string> boot = ReadBootId(how.root);
  // The first failing read is reported through problem and no sample is taken; the lag and
  // estimate still come from earlier samples.
  if (!interface.ok()) {
    problem(interface.error().Text());
  } else if (!boot.ok()) {
    problem(boot.error().Text());
  } else if (Result<int64_t> sent = ReadSentBytes(how.root, *interface); !sent.ok()) {
    problem(sent.error().Text());
  } else if (std::optional<std::string> say = AddSample(counter, {now, *sent, *boot, *interface})) {
    out.said.push_back(*say);
  }
  out.lag = LearnLag(readings, counter, how.meteringLag);
  counter.lag = out.lag.seconds;
  counter.lagLearned = out.lag.learned;
  counter.lagAt = now;
  const int64_t covers = FigureCovers(readings, figureAt, out.lag.seconds, how.meteringLag);
  // Passing figureAt - covers as the lag makes e.covers equal covers.
  out.estimate = EstimateOf(counter, figure, figureAt, figureAt - covers);
  if (out.estimate) {
    counter.estimate = out.estimate->left;
    counter.estimateAt = now;
  }
  return out;
}

std::string EstimateBrief(const Estimate& e, const Lag& lag) {
  const std::string left = e.left >= 0 ? config::FormatBytes(e.left) + " left"
                                       : config::FormatBytes(-e.left) + " over";
  const std::string span = lag.seconds < 60 ? "0 min" : SpanText(lag.seconds);
  return "estimate " + left + ", lag " + span + (lag.learned ? " learned" : " assumed");
}

Value SerializeCounter(const Counter& c) {
  List samples;
  samples.reserve(c.samples.size());
  for (const CounterSample& s : c.samples) samples.push_back(List{s.at, s.sent});
  Map m{{"interface", c.interface}, {"boot", c.boot}, {"raw", c.raw}, {"samples", std::move(samples)},
        {"problem", c.problem}, {"lag", c.lag}, {"lagAt", c.lagAt}, {"estimate", c.estimate},
        {"estimateAt", c.estimateAt}};
  if (c.lagLearned) m["lagLearned"] = true;
  // Fields that hold no value are left out of the stored map.
  std::erase_if(m, [](const auto& field) { return field.second.IsAbsent(); });
  return m;
}

Counter ParseCounter(const Value& value) {
  const Map* m = value.As<Map>();
  if (m == nullptr) return {};
  auto text = [m](const char* key) -> const std::string* {
    auto it = m->find(key);
    return it == m->end() ? nullptr : it->second.As<std::string>();
  };
  auto number = [m](const char* key) -> std::optional<int64_t> {
    auto it = m->find(key);
    return it == m->end() ? std::nullopt : WholeNumber(it->second);
  };
  const std::string* interface = text("interface");
  const std::string* boot = text("boot");
  const std::optional<int64_t> raw = number("raw");
  auto samples = m->find("samples");
  const List* list = samples == m->end() ? nullptr : samples->second.As<List>();
  // Any field missing or out of range yields an empty Counter, so counting starts over. Sample
  // times must rise strictly, and sent must never fall.
  if (interface == nullptr || boot == nullptr || !raw || *raw < 0 || list == nullptr ||
      list->size() > kMaxCounterSamples) {
    return {};
  }
  Counter c{.interface = *interface, .boot = *boot, .raw = *raw};
  for (const Value& v : *list) {
    const List* pair = v.As<List>();
    if (pair == nullptr || pair->size() != 2) return {};
    const std::optional<int64_t> at = WholeNumber((*pair)[0]), sent = WholeNumber((*pair)[1]);
    if (!at || !sent || *sent < 0) return {};
    if (!c.samples.empty() && (*at <= c.samples.back().at || *sent < c.samples.back().sent)) return {};
    c.samples.push_back({*at, *sent});
  }
  if (const std::string* problem = text("problem")) c.problem = *problem;
  c.lag = number("lag");
  c.lagAt = number("lagAt");
  c.estimate = number("estimate");
  c.estimateAt = number("estimateAt");
  auto learned = m->find("lagLearned");
  // Only a stored true sets lagLearned.
  c.lagLearned = learned != m->end() && learned->second == Value(true);
  return c;
}

}  // namespace tg::fleet
