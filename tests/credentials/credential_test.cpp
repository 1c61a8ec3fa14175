/*
 * Tests NewCredential: incomplete or mistyped Config material is refused with an exact message,
 * and complete access_key or sts material gives a credential whose getters and per-call snapshots
 * carry what was given.
 */
#include "credentials/credential.h"

#include <gtest/gtest.h>

namespace tg::credentials {
namespace {

TEST(NewCredential, RefusesIncompleteMaterialInOrder) {
  // Every case whose Type is unset, empty or differs only in letter case expects this same
  // message, so Type must match a listed name exactly.
  const std::string invalidType =
      "Invalid type option, support: access_key, sts, ecs_ram_role, ram_role_arn, rsa_key_pair";
  struct Case {
    const char* name;
    Config config;
    // Compared whole against Text(), so any change in a message's wording fails here.
    std::string error;
  } cases[] = {
      {"key id checked first", {.Type = "access_key", .AccessKeyId = "", .AccessKeySecret = ""},
       "AccessKeyId cannot be empty"},
      {"unset secret", {.Type = "access_key", .AccessKeyId = "id"},
       "AccessKeySecret cannot be empty"},
      {"sts without token",
       {.Type = "sts", .AccessKeyId = "id", .AccessKeySecret = "s", .SecurityToken = ""},
       "SecurityToken cannot be empty"},
      {"sts without key id", {.Type = "sts", .SecurityToken = "t"}, "AccessKeyId cannot be empty"},
      {"unset type", {.AccessKeyId = "id", .AccessKeySecret = "s"}, invalidType},
      {"type differs in case", {.Type = "Access_Key", .AccessKeyId = "id", .AccessKeySecret = "s"},
       invalidType},
      {"empty type", {.Type = "", .AccessKeyId = "id", .AccessKeySecret = "s"}, invalidType},
  };
  // The first case leaves both key id and secret empty and expects the key id's message, so the
  // key id is checked before the secret.
  for (const auto& c : cases) {
    auto got = NewCredential(c.config);
    // ASSERT ends the test at the first accepted case, so error() is never read from a success.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
}

TEST(NewCredential, AccessKeyAnswersWithoutToken) {
  auto got = NewCredential({.Type = "access_key", .AccessKeyId = "id", .AccessKeySecret = "s"});
  ASSERT_TRUE(got.ok());
  const auto& credential = *got;

  EXPECT_EQ(credential->GetAccessKeyId().value(), "id");
  EXPECT_EQ(credential->GetAccessKeySecret().value(), "s");
  // Present but empty: "no token", as opposed to "unknown".
  EXPECT_EQ(credential->GetSecurityToken().value(), std::optional<std::string>(""));

  auto first = credential->GetCredential();
  auto second = credential->GetCredential();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->get(), second->get());  // distinct snapshots...
  for (const auto& snapshot : {*first, *second}) {  // ...with equal contents
    EXPECT_EQ(snapshot->AccessKeyId, "id");
    EXPECT_EQ(snapshot->AccessKeySecret, "s");
    EXPECT_EQ(snapshot->Type, "access_key");
    EXPECT_FALSE(snapshot->SecurityToken.has_value());  // so the signer adds no token headers
    EXPECT_FALSE(snapshot->BearerToken.has_value());
  }
}

TEST(NewCredential, StsCarriesTheToken) {
  auto got = NewCredential(
      {.Type = "sts", .AccessKeyId = "id", .AccessKeySecret = "s", .SecurityToken = "tok"});
  ASSERT_TRUE(got.ok());
  // For sts the token shows both in the snapshot and through GetSecurityToken, unlike access_key,
  // where the getter gives an empty string and the snapshot holds none.
  auto snapshot = (*got)->GetCredential();
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ((*snapshot)->SecurityToken, "tok");
  EXPECT_EQ((*snapshot)->Type, "sts");
  EXPECT_EQ((*got)->GetSecurityToken().value(), "tok");
}

}  // namespace
}  // namespace tg::credentials
