/*
 * Tests how ReadPackage turns a parsed usage answer into a Reading, and how CheckContract judges
 * that Reading. Each table row is parsed with ParseJson and its top-level Map is passed to
 * ReadPackage with a Leniency. Strict reading rejects an amount that is missing, null or not an
 * integer, and names the field in the error. A Reading that was read can still break the contract,
 * which CheckContract reports as a malformed answer.
 */
#include "swas/usage.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace tg::swas {
namespace {

// A negative remainder is read without error: this table judges only the type of each amount, and
// its sign is left to CheckContract.
TEST(ReadPackage, AcceptsOnlyIntegerAmounts) {
  struct Row {
    const char* usage;
    const char* error;  // nullptr: read
  } rows[] = {
      {R"({"TrafficPackageRemaining":5,"TrafficPackageTotal":10})", nullptr},
      {R"({"TrafficPackageRemaining":-5,"TrafficPackageTotal":10})", nullptr},
      {R"({"TrafficPackageTotal":10})", "\"TrafficPackageRemaining\" is missing"},
      {R"({"TrafficPackageRemaining":null,"TrafficPackageTotal":10})", "\"TrafficPackageRemaining\" is missing"},
      // A text, a fraction, a boolean or a number beyond 64 bits is not an amount the
      // service sends; acting on a guess could stop a healthy instance.
      {R"({"TrafficPackageRemaining":"5","TrafficPackageTotal":10})", "\"TrafficPackageRemaining\" is not an integer: 5"},
      {R"({"TrafficPackageRemaining":1.5,"TrafficPackageTotal":10})", "\"TrafficPackageRemaining\" is not an integer: 1.5"},
      {R"({"TrafficPackageRemaining":true,"TrafficPackageTotal":10})", "\"TrafficPackageRemaining\" is not an integer: true"},
      {R"({"TrafficPackageRemaining":99999999999999999999,"TrafficPackageTotal":10})",
       "\"TrafficPackageRemaining\" is not an integer: 99999999999999999999"},
      {R"({"TrafficPackageRemaining":5})", "\"TrafficPackageTotal\" is missing"},
  };
  for (const Row& row : rows) {
    Result<Value> v = ParseJson(row.usage);
    // ASSERT ends the test when a row's literal is not valid JSON, so a typo in the table cannot
    // pass as an expected reading error.
    ASSERT_TRUE(v.ok());
    Result<Reading> r = ReadPackage(*v->As<Map>(), Leniency::Strict);
    if (row.error == nullptr) {
      EXPECT_TRUE(r.ok()) << row.usage;
    } else {
      ASSERT_FALSE(r.ok()) << row.usage;
      // The text must match exactly: the quoted field name and the value as written in the answer.
      EXPECT_EQ(r.error().Text(), row.error);
    }
  }
}

TEST(ReadPackage, PackageChangesWithItsTimeFields) {
  // The lambda dereferences the Result without checking it, so every answer given to key must read
  // without error.
  auto key = [](const char* json) { return ReadPackage(*ParseJson(json)->As<Map>(), Leniency::Strict)->package; };
  EXPECT_EQ(key(R"({"TrafficPackageRemaining":5,"TrafficPackageTotal":10})"), "total=10");
  // Two answers that differ only in ExpireTime must give different package keys, so a change to
  // that field counts as a new package.
  EXPECT_NE(key(R"({"TrafficPackageRemaining":5,"TrafficPackageTotal":10,"ExpireTime":"2026-12-01"})"),
            key(R"({"TrafficPackageRemaining":5,"TrafficPackageTotal":10,"ExpireTime":"2027-01-01"})"));
}

TEST(CheckContract, HoldsTheAnswerToWhatTheServiceDocuments) {
  struct Row {
    const char* usage;
    const char* error;  // nullptr: within the contract
    bool exhausted, noPackage;
  } rows[] = {
      {R"({"TrafficPackageRemaining":5,"TrafficPackageTotal":10,"TrafficUsed":5})", nullptr, false, false},
      {R"({"TrafficPackageRemaining":0,"TrafficPackageTotal":10})", nullptr, true, false},
      {R"({"TrafficPackageRemaining":0,"TrafficPackageTotal":0})", nullptr, false, true},
      {R"({"TrafficPackageRemaining":-1,"TrafficPackageTotal":10})",
       "malformed answer: a negative remainder (-1)", false, false},
      {R"({"TrafficPackageRemaining":9223372036854775807,"TrafficPackageTotal":10})",
       "malformed answer: more left (9223372036854775807) than the package holds (10)", false, false},
      {R"({"TrafficPackageRemaining":5,"TrafficPackageTotal":10,"TrafficUsed":6})",
       "malformed answer: used (6) and left (5) do not add up to the total (10)", false, false},
      {R"({"TrafficPackageRemaining":5,"TrafficPackageTotal":10,"TrafficOverflow":-1})",
       "malformed answer: a negative overage (-1)", false, false},
  };
  // The flags are checked on every row, including rows whose contract check fails. A remainder of
  // 0 out of 10 is exhausted, while 0 out of 0 means no package.
  for (const Row& row : rows) {
    Result<Reading> r = ReadPackage(*ParseJson(row.usage)->As<Map>(), Leniency::Strict);
    ASSERT_TRUE(r.ok()) << row.usage;
    Status s = CheckContract(*r);
    // An ok status maps to an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(s.ok() ? "" : s.error().Text(), row.error ? row.error : "") << row.usage;
    EXPECT_EQ(r->exhausted, row.exhausted) << row.usage;
    EXPECT_EQ(r->noPackage, row.noPackage) << row.usage;
  }
}

// The lenient reading takes an unreadable remainder as 0: that must read as "no package",
// never as a used-up one that would be acted on.
TEST(CheckContract, AnUnreadableRemainderIsNeverExhausted) {
  Result<Reading> r =
      ReadPackage(*ParseJson(R"({"TrafficPackageRemaining":"x","TrafficPackageTotal":10})")->As<Map>(),
                  Leniency::Lenient);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(CheckContract(*r).ok());
  // With a total of 10 and a remainder taken as 0, a strict reading would be exhausted, as in the
  // second contract row. Here the flag must stay false.
  EXPECT_FALSE(r->exhausted);
}

}  // namespace
}  // namespace tg::swas
