/*
 * Tests Summary, which turns a run's events into one text headed by a count per kind, lists the
 * events most severe first, one per line, and cuts it to a TextLimit counted in bytes or UTF-16
 * code units. When whole lines are dropped it ends with how many were left out; when not even one
 * line fits, that line is shortened with an ellipsis between whole characters.
 */
#include "fleet/notify.h"

#include <gtest/gtest.h>

namespace tg::fleet {
namespace {

Event event(EventKind kind, const char* instance) { return Event{.kind = kind, .instance = instance, .region = "r"}; }

// What a limit counts: bytes, or UTF-16 code units.
size_t units(const std::string& text, bool utf16) {
  if (!utf16) return text.size();
  size_t n = 0;
  // A byte that is not a continuation byte starts a character; a lead byte of 0xF0 or above starts
  // a four-byte one, which takes two UTF-16 units, so 😀 counts 4 bytes but 2 units.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? (c >= 0xF0 ? 2 : 1) : 0;
  return n;
}

// Given in no particular order; kHead shows the order Summary uses: halt, stop, warn, start.
const std::vector<Event> kRun = {event(EventKind::Start, "i-2"), event(EventKind::Warn, "i-3"),
                                 event(EventKind::Stop, "i-1"), event(EventKind::Halt, "i-4"),
                                 event(EventKind::Stop, "i-5")};
const std::string kHead = "traffic-guard: 1 halt, 2 stop, 1 warn, 1 start";
const std::string kHalt = "\ntraffic-guard halt: i-4 (r)";
const std::string kStop1 = "\ntraffic-guard stop: i-1 (r)";
const std::string kStop5 = "\ntraffic-guard stop: i-5 (r)";
const std::string kWarn = "\ntraffic-guard warn: i-3 (r)";
const std::string kStart = "\ntraffic-guard start: i-2 (r)";

TEST(Summary, MostSevereFirstCountedAndCutAtALine) {
  const std::string whole = kHead + kHalt + kStop1 + kStop5 + kWarn + kStart;
  // Two event lines and a count of the three left out.
  const std::string two = kHead + kHalt + kStop1 + "\n… and 3 more";
  struct Row {
    size_t limit;
    std::string want;
  } rows[] = {
      {0, whole},
      {whole.size(), whole},
      {whole.size() - 1, kHead + kHalt + kStop1 + kStop5 + kWarn + "\n… and 1 more"},
      {two.size(), two},
      {two.size() - 1, kHead + kHalt + "\n… and 4 more"},
      // Not even one line fits whole: the first is shortened rather than left out.
      {kHead.size() + 20 + 15, kHead + "\ntraffic-guard ha…\n… and 4 more"},
  };
  // A size of 0 means no limit. One byte short of whole drops the start line, since the shorter "…
  // and 1 more" then fits; one byte short of two drops a stop line and counts four.
  for (const Row& row : rows) EXPECT_EQ(Summary(kRun, {.size = row.limit}), row.want) << row.limit;
}

TEST(Summary, OneEventIsItsLineAloneAndCutBetweenCharacters) {
  // A single event gets its line alone, with no counting head.
  const std::vector<Event> one = {Event{.kind = EventKind::Test, .detail = "😀😀😀😀"}};
  const std::string line = "traffic-guard test: 😀😀😀😀";  // 36 bytes, 28 UTF-16 units
  struct Row {
    TextLimit limit;
    std::string want;
  } rows[] = {
      {{.size = 36}, line},
      {{.size = 28, .utf16 = true}, line},
      {{.size = 27, .utf16 = true}, "traffic-guard test: 😀😀😀…"},
      {{.size = 28}, "traffic-guard test: 😀…"},
  };
  // At 28 bytes the prefix takes 20, one emoji 4 and the ellipsis 3, making 27; a second emoji
  // would make 31. At 27 units the prefix takes 20, three emoji 6 and the ellipsis 1.
  for (const Row& row : rows) {
    EXPECT_EQ(Summary(one, row.limit), row.want) << row.limit.size << (row.limit.utf16 ? " units" : " bytes");
  }
}

// Whatever the limit, the text keeps to it and says how much it left out.
TEST(Summary, NeverExceedsTheLimit) {
  std::vector<Event> many;
  for (int i = 0; i < 40; ++i) {
    // Every third event, from i = 0, is an error, giving 14 errors and 26 stops; the CJK id and
    // the trailing emoji put multibyte characters where cuts fall.
    Event e = event(i % 3 ? EventKind::Stop : EventKind::Error, "i-中文");
    e.detail = std::string(static_cast<size_t>(i * 7), 'd') + "😀";
    many.push_back(e);
  }
  for (bool utf16 : {false, true}) {
    // Limits from 120 in steps of 37, each too small for all 40 lines.
    for (size_t limit = 120; limit < 3000; limit += 37) {
      const std::string text = Summary(many, {.size = limit, .utf16 = utf16});
      EXPECT_LE(units(text, utf16), limit) << limit;
      EXPECT_NE(text.find(" more"), std::string::npos) << limit;
      // The head lists stop before error, and a stop line always comes first.
      EXPECT_EQ(text.rfind("traffic-guard: 26 stop, 14 error\ntraffic-guard stop: ", 0), 0u) << text;
    }
  }
}

}  // namespace
}  // namespace tg::fleet
