/*
 * Turns a run's instance results into its three views (a log line per instance, a column-aligned
 * table and the JSON document), and reduces the run to an exit status and each line to a journal
 * priority. decisionName gives each Decision its word. wouldBeDone picks the decisions a dry run
 * prefixes with "would". decisionText adds the detail. LogMessage, Table and JsonDocument all read
 * decisions through these, so a decision reads the same in every view. Unknown amounts read "?" in
 * text and an empty Value in JSON.
 */
#include "fleet/report.h"

#include <algorithm>
#include <cmath>

#include "common/json.h"
#include "common/value.h"

namespace tg::fleet {
namespace {

std::string amount(const std::optional<int64_t>& bytes) {
  return bytes ? config::FormatBytes(*bytes) : std::string("?");
}

std::string_view decisionName(Decision decision) {
  switch (decision) {
    case Decision::Ok: return "ok";
    case Decision::Warn: return "warn";
    case Decision::Notify: return "notify";
    case Decision::Stop: return "stop";
    case Decision::Stopped: return "stopped";
    case Decision::Start: return "start";
    case Decision::Halt: return "halt";
    case Decision::AlreadyStopped: return "already stopped";
    case Decision::StopFailed: return "stop failed";
    case Decision::StartFailed: return "start failed";
    case Decision::Deferred: return "deferred";
    case Decision::Snoozed: return "snoozed";
    case Decision::Lockdown: return "lockdown";
    case Decision::Locked: return "locked";
    case Decision::Unlock: return "unlock";
    case Decision::LockdownFailed: return "lockdown failed";
    case Decision::UnlockFailed: return "unlock failed";
    case Decision::Error: return "error";
  }
  // Reached only for a value outside the enumerators, such as a cast integer; it reads as an error
  // rather than as nothing.
  return "error";
}

// Only what the run itself would have done: a failure or an earlier stop is a fact.
bool wouldBeDone(Decision decision) {
  switch (decision) {
    case Decision::Warn:
    case Decision::Notify:
    case Decision::Stop:
    case Decision::Start:
    case Decision::Halt:
    case Decision::Lockdown:
    case Decision::Unlock:
      return true;
    case Decision::Ok:
    case Decision::Stopped:
    case Decision::AlreadyStopped:
    case Decision::StopFailed:
    case Decision::StartFailed:
    case Decision::Deferred:
    case Decision::Snoozed:
    case Decision::Locked:
    case Decision::LockdownFailed:
    case Decision::UnlockFailed:
    case Decision::Error:
      return false;
  }
  return false;
}

// Every other decision puts its detail in parentheses: StopFailed with detail "x" reads "stop
// failed (x)", and a dry run's Stop with a detail reads "would stop (x)".
std::string decisionText(const InstanceResult& r) {
  const std::string text = DecisionText(r.decision, r.dryRun);
  if (r.detail.empty()) return text;
  // "deferred: API quota": the reason is what a deferral is.
  return r.decision == Decision::Deferred ? text + ": " + r.detail : text + " (" + r.detail + ")";
}

Value optionalNumber(const std::optional<int64_t>& n) { return n ? Value(*n) : Value(); }

}  // namespace

std::string DecisionText(Decision decision, bool dryRun) {
  const std::string name(decisionName(decision));
  // In a dry run, Stop reads "would stop", but StopFailed stays "stop failed", since wouldBeDone
  // counts it as a fact rather than something the run would do.
  return dryRun && wouldBeDone(decision) ? "would " + name : name;
}

Value EstimateJson(const EstimateShown& shown) {
  const Estimate& e = shown.estimate;
  return Map{{"remaining", e.left},          {"sent", e.sent},       {"since", e.covers},
             {"at", e.at},                   {"age", shown.age},     {"lag", shown.lag.seconds},
             {"lagLearned", shown.lag.learned}, {"lagAt", shown.lagAt}, {"lagAge", shown.lagAge}};
}

// A run fails on any failed region, any logged problem or any instance marked failed; a Deferred
// instance counts only if its failed flag is set.
bool RunResult::Failed() const {
  return !regions.empty() || !problems.empty() ||
         std::any_of(instances.begin(), instances.end(), [](const InstanceResult& r) { return r.failed; });
}

int ExitStatus(const RunResult& run) {
  if (!run.Failed()) return kExitDone;
  // A stop that failed was still decided; an instance left to the next run was not.
  const bool decided = std::any_of(run.instances.begin(), run.instances.end(), [](const InstanceResult& r) {
    // One instance Ok and one Error makes the run partly decided (3). Only Error and Deferred
    // instances, or no instances at all beside a failed region, make it undecided (2).
    return r.decision != Decision::Error && r.decision != Decision::Deferred;
  });
  return decided ? kExitPartly : kExitUndecided;
}

Priority PriorityOf(const InstanceResult& result) {
  if (result.failed) return Priority::Error;
  // Whatever a dry run would do is only shown, so it stays Info unless the result is marked
  // failed.
  return !result.dryRun && wouldBeDone(result.decision) ? Priority::Warning : Priority::Info;
}

// Splits on CR or LF, trims spaces at both ends and joins the non-empty lines with "; ". For
// "a\r\n  b \n", the CR LF pair yields an empty piece that is skipped, so the result is "a; b".
std::string OneLine(std::string_view text) {
  std::string out;
  size_t start = 0;
  // Using <= lets text after the last break, or an empty text, be looked at once; the loop stops
  // on the piece that has no break after it.
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (!line.empty()) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string OverageText(const std::optional<int64_t>& overflow) {
  // An unset, zero or negative overage gives the empty text that callers test for.
  if (!overflow || *overflow <= 0) return {};
  return "overage already billed: " + config::FormatBytes(*overflow);
}

std::string LogMessage(const InstanceResult& r) {
  std::string line = r.instance + " " + r.region + ": ";
  // The amounts clause appears only when a reading gave a remaining amount; otherwise the line is
  // just "instance region: " followed by the decision.
  if (r.remaining) {
    line += "left " + amount(r.remaining) + " of " + amount(r.total) + ", threshold " +
            amount(r.threshold);
    if (const std::string overage = OverageText(r.overflow); !overage.empty()) {
      line += ", " + overage;
    }
    if (r.forecast) line += ", " + ForecastText(*r.forecast);
    line += ": ";
  }
  return line + decisionText(r);
}

std::string Table(const std::vector<InstanceResult>& instances) {
  // The column is there only when it says something, so the usual table stays as it was.
  const bool overage = std::any_of(instances.begin(), instances.end(), [](const InstanceResult& r) {
    return !OverageText(r.overflow).empty();
  });
  std::vector<std::vector<std::string>> rows{
      {"INSTANCE", "REGION", "LEFT", "TOTAL", "THRESHOLD", "DECISION"}};
  const bool forecast = std::any_of(instances.begin(), instances.end(),
                                    [](const InstanceResult& r) { return r.forecast.has_value(); });
  // Inserting before the last header keeps DECISION last. OVERAGE goes in first, so FORECAST lands
  // between it and DECISION, and each row's cells are inserted in the same order.
  if (overage) rows[0].insert(rows[0].end() - 1, "OVERAGE");
  if (forecast) rows[0].insert(rows[0].end() - 1, "FORECAST");
  for (const InstanceResult& r : instances) {
    rows.push_back({r.instance, r.region, amount(r.remaining), amount(r.total), amount(r.threshold),
                    decisionText(r)});
    if (overage) {
      // An unset optional compares below 0, so no overage and no reported overage both show "-".
      rows.back().insert(rows.back().end() - 1, r.overflow > 0 ? amount(r.overflow) : "-");
    }
    if (forecast) rows.back().insert(rows.back().end() - 1, r.forecast ? ForecastText(*r.forecast) : "-");
  }
  // Widths cover the header too, so a heading longer than every value still sets its column's
  // width.
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Two spaces follow each column but the last, so lines carry no trailing padding.
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string JsonDocument(const RunResult& run) {
  List instances;
  for (const InstanceResult& r : run.instances) {
    Map entry{{"instance", r.instance},
              {"region", r.region},
              {"action", std::string(config::ActionName(r.action))},
              {"remaining", optionalNumber(r.remaining)},
              {"total", optionalNumber(r.total)},
              {"threshold", optionalNumber(r.threshold)},
              {"decision", DecisionText(r.decision, r.dryRun)},
              {"ok", !r.failed}};
    if (!r.detail.empty()) entry["detail"] = r.detail;
    // As in Table, an unset or non-positive overflow leaves the field out.
    if (r.overflow > 0) entry["overflow"] = *r.overflow;
    if (!r.thresholdText.empty()) entry["thresholdText"] = r.thresholdText;
    if (r.warnAt) entry["warnAt"] = *r.warnAt;
    if (r.readingAge) entry["readingAge"] = *r.readingAge;
    if (!r.status.empty()) entry["status"] = r.status;
    if (r.rulesClosed) {
      entry["locked"] = r.locked;
      entry["rulesClosed"] = *r.rulesClosed;
      // The lockdown fields appear together, only when rulesClosed is known; an unknown rulesLeft
      // is written as 0.
      entry["rulesLeft"] = r.rulesLeft.value_or(0);
    }
    if (r.early) entry["early"] = true;
    if (r.estimate) entry["estimate"] = EstimateJson(*r.estimate);
    if (r.forecast) {
      // The rate is clamped before rounding so that a huge or infinite rate still fits in an int64
      // (it becomes 9e18) instead of overflowing llround.
      entry["rate"] = static_cast<int64_t>(std::llround(std::min(r.forecast->rate, 9e18)));
      if (r.forecast->toThreshold) entry["thresholdIn"] = *r.forecast->toThreshold;
      if (r.forecast->toEmpty) entry["emptyIn"] = *r.forecast->toEmpty;
    }
    instances.push_back(std::move(entry));
  }
  List regions;
  for (const RegionFailure& f : run.regions) regions.push_back(Map{{"region", f.region}, {"error", f.error}});
  List problems(run.problems.begin(), run.problems.end());
  // The document's shape is an interface: fields are only ever added within a schema.
  Map doc{{"schema", int64_t{1}},
          {"dryRun", run.dryRun},
          {"ok", !run.Failed()},
          {"instances", std::move(instances)},
          {"failedRegions", std::move(regions)},
          {"deferredRegions", List(run.deferred.begin(), run.deferred.end())},
          {"problems", std::move(problems)}};
  return WriteJson(doc).value() + "\n";
}

}  // namespace tg::fleet
