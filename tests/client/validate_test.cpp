/*
 * Tests the rule-driven validator. A record type declares a static kValidation array of field
 * rules, each built with validation::Field from a member pointer, a key and its limits; Validate
 * walks those rules in declared order, descends into nested records and lists of them, and returns
 * the first failure's text. completeParams gives a Params that passes, and each case changes one
 * thing.
 */
#include "client/validate.h"

#include <gtest/gtest.h>

#include "client/models.h"

namespace tg::client {
namespace {

Params completeParams() {
  return Params{.Action = "ListInstancesTrafficPackages",
                .Version = "2020-06-01",
                .Protocol = "HTTPS",
                .Pathname = "/",
                .Method = "POST",
                .AuthType = "AK",
                .BodyType = "json",
                .ReqBodyType = "json"};
}

// Maps a status to its error text, or to "<ok>" so a pass sits in the same string column as the
// expected failures.
std::string errorText(const Status& s) { return s.ok() ? "<ok>" : s.error().Text(); }

TEST(ValidateParams, RequiresTheFirstEightFields) {
  struct Case {
    const char* name;
    void (*change)(Params&);
    const char* want;
  } cases[] = {
      {"complete", [](Params&) {}, "<ok>"},
      {"unset style is fine", [](Params& p) { p.Style.reset(); }, "<ok>"},
      {"empty action is set", [](Params& p) { p.Action = ""; }, "<ok>"},
      {"unset action", [](Params& p) { p.Action.reset(); }, "action should be setted"},
      {"first failing field wins",
       [](Params& p) {
         // Both fields are unset, but only action, checked first, is reported.
         p.Action.reset();
         p.Version.reset();
       },
       "action should be setted"},
      {"key lower-cases only the first letter", [](Params& p) { p.ReqBodyType.reset(); },
       "reqBodyType should be setted"},
  };
  for (const auto& c : cases) {
    Params p = completeParams();
    c.change(p);
    // Only presence is checked, so an empty Action passes; the key in the text is the field name
    // with only its first letter lower-cased, so ReqBodyType reads reqBodyType.
    Status s = Validate(p);
    EXPECT_EQ(errorText(s), c.want) << c.name;
    if (!s.ok()) {
      // A validation failure is a plain error: it carries no SDK error.
      EXPECT_EQ(s.error().Sdk(), nullptr) << c.name;
    }
  }
}

TEST(ValidateParams, RecordsWithoutRulesPass) {
  // Default-built request and runtime option records pass with nothing set.
  EXPECT_TRUE(Validate(OpenApiRequest{}).ok());
  EXPECT_TRUE(Validate(RuntimeOptions{}).ok());
}

// A record carrying every rule kind, and a nested record to show the walk goes inside.
struct Inner {
  OptString Code;
  // One rule: Code must be set, and an empty string counts as set.
  static const std::array<validation::FieldRule<Inner>, 1> kValidation;
};
inline const std::array<validation::FieldRule<Inner>, 1> Inner::kValidation{
    validation::Field<&Inner::Code>("Code", {.require = true})};

struct Sample {
  OptString Name;
  OptString Id;
  OptInt Size;
  std::optional<double> Ratio;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<OptString>> Codes;
  std::shared_ptr<Inner> Nested;
  std::optional<std::vector<Inner>> Nesteds;
  std::optional<StringMap> Labels;
  Value Extra;
  // Ten rules, one per field in declaration order; that order decides which failure is reported
  // first.
  static const std::array<validation::FieldRule<Sample>, 10> kValidation;
};
inline const std::array<validation::FieldRule<Sample>, 10> Sample::kValidation{
    validation::Field<&Sample::Name>("Name", {.require = true, .maxLength = 5, .minLength = 2}),
    validation::Field<&Sample::Id>("Id", {.pattern = "i-[a-z0-9]+"}),
    validation::Field<&Sample::Size>("Size", {.maximum = 10, .minimum = -1.5}),
    validation::Field<&Sample::Ratio>("Ratio", {.maximum = 0.25}),
    validation::Field<&Sample::Tags>("Tags", {.maxLength = 3, .maxItems = 2, .minItems = 1}),
    validation::Field<&Sample::Codes>("Codes", {.pattern = "[A-Z]+"}),
    validation::Field<&Sample::Nested>("Nested"),
    validation::Field<&Sample::Nesteds>("Nesteds"),
    // Maps and any-values are not examined, whatever they hold.
    validation::Field<&Sample::Labels>("Labels", {.maxItems = 0}),
    validation::Field<&Sample::Extra>("Extra", {.pattern = "never"}),
};

// Numbers print with six decimals, so a limit of 10 reads 10.000000; lengths count code points, so
// a two-byte sequence counts once, and each byte that starts no valid sequence counts once: ab,
// two such bytes and cd make 6.
TEST(Validate, EachRuleKindAndItsText) {
  struct Case {
    const char* name;
    void (*change)(Sample&);
    const char* want;
  } cases[] = {
      {"all rules hold", [](Sample&) {}, "<ok>"},
      {"require", [](Sample& s) { s.Name.reset(); }, "name should be setted"},
      {"pattern", [](Sample& s) { s.Id = "xi-12"; }, "xi-12 is not matched i-[a-z0-9]+"},
      {"pattern is anchored at the end", [](Sample& s) { s.Id = "i-12 "; },
       "i-12  is not matched i-[a-z0-9]+"},
      {"pattern passes the empty text", [](Sample& s) { s.Id = ""; }, "<ok>"},
      {"maxLength", [](Sample& s) { s.Name = "abcdef"; },
       "The length of Name is 6 which is more than 5"},
      {"maxLength counts code points, not bytes", [](Sample& s) { s.Name = "h\xC3\xA9llo"; },
       "<ok>"},
      {"an invalid byte counts as one character", [](Sample& s) { s.Name = "ab\xFF\xFE" "cd"; },
       "The length of Name is 6 which is more than 5"},
      {"minLength", [](Sample& s) { s.Name = "\xE4\xB8\xAD"; },
       "The length of Name is 1 which is less than 2"},
      {"minLength sees the empty text as 0", [](Sample& s) { s.Name = ""; },
       "The length of Name is 0 which is less than 2"},
      {"maximum", [](Sample& s) { s.Size = 11; },
       "The size of Size is 11.000000 which is greater than 10.000000"},
      {"minimum", [](Sample& s) { s.Size = -2; },
       "The size of Size is -2.000000 which is less than -1.500000"},
      {"maximum on a fraction", [](Sample& s) { s.Ratio = 0.3; },
       "The size of Ratio is 0.300000 which is greater than 0.250000"},
      {"maxItems", [](Sample& s) { s.Tags = std::vector<std::string>{"a", "b", "c"}; },
       "The length of Tags is 3 which is more than 2"},
      {"minItems", [](Sample& s) { s.Tags = std::vector<std::string>{}; },
       "The length of Tags is 0 which is less than 1"},
      {"list elements meet the field's value rules",
       [](Sample& s) { s.Tags = std::vector<std::string>{"ab", "abcd"}; },
       "The length of Tags is 4 which is more than 3"},
      {"unset list elements pass",
       [](Sample& s) { s.Codes = std::vector<OptString>{"AB", std::nullopt, "x"}; },
       "x is not matched [A-Z]+"},
      {"nested record is walked", [](Sample& s) { s.Nested = std::make_shared<Inner>(); },
       "code should be setted"},
      {"records inside a list are walked",
       [](Sample& s) { s.Nesteds = std::vector<Inner>{Inner{.Code = "x"}, Inner{}}; },
       "code should be setted"},
      {"maps and any-values are not examined",
       [](Sample& s) {
         s.Labels = StringMap{{"a", "b"}};
         s.Extra = "anything";
       },
       "<ok>"},
  };
  for (const auto& c : cases) {
    // The base sample passes each rule at or near its edge: Name has 3 code points within 2 to 5,
    // Size equals the maximum 10, Ratio equals 0.25, one one-character tag, and Nested holds an
    // empty but set Code.
    Sample s{.Name = "abc", .Id = "i-9z", .Size = 10, .Ratio = 0.25,
             .Tags = std::vector<std::string>{"x"}, .Nested = std::make_shared<Inner>(Inner{.Code = ""})};
    c.change(s);
    // A pattern must match the whole text, so a prefix (xi-12) or a trailing space (i-12 ) fails
    // while the empty text passes; in a list, unset elements are skipped and set ones meet the
    // field's pattern or length.
    EXPECT_EQ(errorText(Validate(s)), c.want) << c.name;
  }
}

TEST(Validate, RulesAreTriedInOrderAndTheFirstFailureWins) {
  // Name breaks maxLength and Id breaks its pattern: the earlier field reports.
  Sample s{.Name = "toolongname", .Id = "bad"};
  EXPECT_EQ(errorText(Validate(s)), "The length of Name is 11 which is more than 5");
}

}  // namespace
}  // namespace tg::client
