#include "swas/usage.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace tg::swas {
namespace {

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
    ASSERT_TRUE(v.ok());
    Result<Reading> r = ReadPackage(*v->As<Map>(), Leniency::Strict);
    if (row.error == nullptr) {
      EXPECT_TRUE(r.ok()) << row.usage;
    } else {
      ASSERT_FALSE(r.ok()) << row.usage;
      EXPECT_EQ(r.error().Text(), row.error);
    }
  }
}

TEST(ReadPackage, PackageChangesWithItsTimeFields) {
  auto key = [](const char* json) { return ReadPackage(*ParseJson(json)->As<Map>(), Leniency::Strict)->package; };
  EXPECT_EQ(key(R"({"TrafficPackageRemaining":5,"TrafficPackageTotal":10})"), "total=10");
  EXPECT_NE(key(R"({"TrafficPackageRemaining":5,"TrafficPackageTotal":10,"ExpireTime":"2026-12-01"})"),
            key(R"({"TrafficPackageRemaining":5,"TrafficPackageTotal":10,"ExpireTime":"2027-01-01"})"));
}

}  // namespace
}  // namespace tg::swas
