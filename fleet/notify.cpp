/*
 * Turns events into the words notices carry. EventMessage gives one line per event, and
 * MostSevereFirst orders events by kind. Summary builds the chat and mail text: a line counting
 * each kind, then one message per event, most severe first. It stays within a TextLimit measured
 * in UTF-8 bytes or UTF-16 units, cutting a line or ending with "… and N more". SummarySubject is
 * that counts line alone. CommandEnvironment and RunNotifyCommand hand a single event to the
 * notify command as TG_ variables.
 */
#include "fleet/notify.h"

#include <algorithm>

#include "common/process.h"
#include "fleet/report.h"

namespace tg::fleet {
namespace {

// An unknown amount is shown as "?".
std::string amount(const std::optional<int64_t>& bytes) {
  return bytes ? config::FormatBytes(*bytes) : std::string("?");
}

// The order a reader takes events in; a larger number comes first.
int severity(EventKind kind) {
  switch (kind) {
    case EventKind::Halt: return 8;
    case EventKind::Stop: return 7;
    case EventKind::Lockdown: return 6;
    case EventKind::Error: return 5;
    case EventKind::Below: return 4;
    case EventKind::Warn: return 3;
    case EventKind::Start: return 2;
    case EventKind::Unlock: return 1;
    case EventKind::Test: return 0;
  }
  // Reached only for a value outside the enumerators.
  return 0;
}

// UTF-8 continuation bytes have the form 10xxxxxx.
bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// In UTF-16 mode, each lead byte is one unit, and a lead byte of 0xF0 or more adds a second unit.
// For example, "é" (2 bytes) is 1 unit and a 4-byte emoji is 2 units. Otherwise the length is
// simply the number of bytes.
size_t measure(std::string_view text, TextLimit limit) {
  if (!limit.utf16) return text.size();
  size_t units = 0;
  for (char c : text) {
    if (!continuationByte(c)) ++units;
    if (static_cast<unsigned char>(c) >= 0xF0) ++units;  // outside the BMP: a surrogate pair
  }
  return units;
}

bool fits(std::string_view text, TextLimit limit) {
  // A size of 0 means no limit.
  return limit.size == 0 || measure(text, limit) <= limit.size;
}

// This is 3 bytes in UTF-8 but 1 UTF-16 unit.
constexpr std::string_view kEllipsis = "…";

// The longest start of `line` that, with "…" after it, takes at most `room`; cut between
// characters.
std::string cutToFit(std::string_view line, size_t room, TextLimit limit) {
  const size_t ellipsis = measure(kEllipsis, limit);
  if (room < ellipsis) return {};
  size_t used = 0, end = 0;
  for (size_t i = 0; i < line.size();) {
    size_t length = 1;
    while (i + length < line.size() && continuationByte(line[i + length])) ++length;
    const size_t units = measure(line.substr(i, length), limit);
    if (used + units + ellipsis > room) break;
    used += units;
    i += length;
    end = i;
  }
  return std::string(line.substr(0, end)) + std::string(kEllipsis);
}

std::string countsLine(const std::vector<Event>& sorted) {
  std::string text = "traffic-guard:";
  // This counts runs of the same kind, so it depends on the events being sorted. For example,
  // Stop, Stop, Warn gives "traffic-guard: 2 stop, 1 warn".
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i;
    while (j < sorted.size() && sorted[j].kind == sorted[i].kind) ++j;
    text += (i == 0 ? " " : ", ") + std::to_string(j - i) + " " + std::string(EventName(sorted[i].kind));
    i = j;
  }
  return text;
}

std::string andMore(size_t n) { return "\n… and " + std::to_string(n) + " more"; }

}  // namespace

std::string_view EventName(EventKind kind) {
  switch (kind) {
    case EventKind::Warn: return "warn";
    case EventKind::Below: return "below";
    case EventKind::Stop: return "stop";
    case EventKind::Start: return "start";
    case EventKind::Halt: return "halt";
    case EventKind::Error: return "error";
    case EventKind::Test: return "test";
    case EventKind::Lockdown: return "lockdown";
    case EventKind::Unlock: return "unlock";
  }
  // Reached only for a value outside the enumerators.
  return "error";
}

std::string EventMessage(const Event& e) {
  // A test notice carries only its detail.
  if (e.kind == EventKind::Test) return "traffic-guard test: " + e.detail;
  // A region's own trouble (its instances could not be listed) names no instance.
  std::string text = "traffic-guard " + std::string(EventName(e.kind)) + ": " +
                     (e.instance == kRegionItself ? "region " + e.region : e.instance + " (" + e.region + ")");
  // Amounts appear only when the remainder is known. The total or threshold can still show as "?".
  if (e.remaining) {
    text += " has " + amount(e.remaining) + " left of " + amount(e.total) + ", threshold " +
            amount(e.threshold);
    if (const std::string overage = OverageText(e.overflow); !overage.empty()) text += ", " + overage;
    if (e.forecast) text += ", " + ForecastText(*e.forecast);
  }
  if (!e.detail.empty()) text += ": " + e.detail;
  return text;
}

std::vector<Event> MostSevereFirst(std::vector<Event> events) {
  // The sort is stable, so events of the same kind keep the order they came in.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return severity(a.kind) > severity(b.kind); });
  return events;
}

std::string Summary(const std::vector<Event>& events, TextLimit limit) {
  if (events.empty()) return {};
  const std::vector<Event> sorted = MostSevereFirst(events);
  // A single event is sent without the counts line.
  if (sorted.size() == 1) {
    std::string only = EventMessage(sorted[0]);
    return fits(only, limit) ? only : cutToFit(only, limit.size, limit);
  }
  std::string text = countsLine(sorted);
  for (size_t i = 0; i < sorted.size(); ++i) {
    const std::string line = "\n" + EventMessage(sorted[i]);
    const size_t after = sorted.size() - i - 1;
    // Room is kept for the "… and N more" line that would follow, so adding this line cannot push
    // that one out.
    if (fits(text + line + (after ? andMore(after) : ""), limit)) {
      text += line;
      continue;
    }
    // Rather a shortened first line than none at all.
    if (i == 0) {
      const size_t used = measure(text + "\n" + (after ? andMore(after) : ""), limit);
      // This check also keeps limit.size - used from wrapping below zero.
      if (used < limit.size) {
        std::string cut = cutToFit(line.substr(1), limit.size - used, limit);
        if (!cut.empty()) {
          text += "\n" + cut;
          return after ? text + andMore(after) : text;
        }
      }
    }
    // The count includes the line that did not fit. For example, with 5 events of which 2 fit, the
    // text ends "… and 3 more".
    return text + andMore(sorted.size() - i);
  }
  return text;
}

std::string SummarySubject(const std::vector<Event>& events) {
  // No limit applies here; the subject is the counts line alone.
  return countsLine(MostSevereFirst(events));
}

std::vector<std::string> CommandEnvironment(const Event& e) {
  // An unknown number gives an empty value, for example "TG_REMAINING=".
  auto n = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string(); };
  return {"TG_EVENT=" + std::string(EventName(e.kind)),          "TG_INSTANCE=" + e.instance,
          "TG_REGION=" + e.region,       "TG_REMAINING=" + n(e.remaining),
          "TG_TOTAL=" + n(e.total),      "TG_THRESHOLD=" + n(e.threshold),
          "TG_MESSAGE=" + EventMessage(e), "TG_DETAIL=" + e.detail};
}

Status RunNotifyCommand(const std::string& path, const std::vector<std::string>& extra,
                        std::chrono::milliseconds limit) {
  // Standard output may carry the run's JSON document. The environment is the least a
  // program needs: ours may hold a proxy's password or a key, and TG_ names are ours
  // alone, never inherited half-set.
  return RunProcess({.program = path,
                     .standardInput = StreamPlan::kNullDevice,
                     .standardOutput = StreamPlan::kOntoStandardError,
                     .standardError = StreamPlan::kInherit,
                     .inheritOnly = std::vector<std::string>{"PATH", "LANG", "TZ"},
                     .extraEnvironment = extra,
                     .ownProcessGroup = true,
                     .limit = limit});
}

}  // namespace tg::fleet
