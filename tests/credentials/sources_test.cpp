/*
 * Tests Resolve, which finds the access keys for a KeySpec by trying sources in a fixed order:
 * keys written in the configuration file, a CLI profile the file names, systemd credentials, the
 * environment, and the aliyun CLI's current or ALIBABA_CLOUD_PROFILE profile. Each case describes
 * a World; resolve writes that world's files under a temporary directory, points HOME and
 * CREDENTIALS_DIRECTORY there, and gives Resolve a lookup over the case's own variables instead of
 * the process environment. Expected texts mark the per-run directories as {home} and {creds},
 * which filled replaces before comparing, and a successful result also names the source it came
 * from.
 */
#include "credentials/sources.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tg::credentials {
namespace {

using test_support::TempDir;

// The CLI's file with three profiles; "current" names the first.
constexpr char kCli[] = R"({"current":"default","profiles":[
  {"name":"default","mode":"AK","access_key_id":"cli-id","access_key_secret":"cli-secret","region_id":"cn-hongkong"},
  {"name":"prod","mode":"StsToken","access_key_id":"STS.prod","access_key_secret":"prod-secret","sts_token":"prod-token"},
  {"name":"role","mode":"RamRoleArn","access_key_id":"x","access_key_secret":"y","ram_role_arn":"acs:ram::1:role/r"}]})";

// Everything a resolution may look at, each source filled only where a case asks for it.
struct World {
  // These are the only variables the lookup answers; resolve adds HOME, and adds
  // CREDENTIALS_DIRECTORY when systemd is non-empty.
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> systemd;  // file name -> content
  std::string cli;                             // config.json's text; empty: no file
  // Applied to config.json with chmod after the file is written; 0600 is accepted, while 0644
  // makes Resolve refuse the file as readable by others.
  mode_t cliMode = 0600;
};

// Clean values; one case appends a space to the id to reach Resolve's white-space refusal.
const std::map<std::string, std::string> kEnvKeys = {{"ALIBABA_CLOUD_ACCESS_KEY_ID", "env-id"},
                                                     {"ALIBABA_CLOUD_ACCESS_KEY_SECRET", "env-secret"}};
// Each content ends in a newline, which must not reach the result: the first test expects "sd-id"
// and checks that the secret has no newline character.
const std::map<std::string, std::string> kSystemdKeys = {{"access_key_id", "sd-id\n"},
                                                         {"access_key_secret", "sd-secret\n"}};

// The temporary paths are only known inside resolve, so they come back with the result for filled
// to use.
struct Resolution {
  Result<AccessKeys> keys;
  std::string home, creds;  // where the case's files were, for the expected texts
};

// Takes World by value, so the variables it adds stay out of the case's own copy; each call builds
// its files under its own TempDir.
Resolution resolve(const KeySpec& spec, World world) {
  TempDir dir;
  const std::string home = dir.path + "/home", creds = dir.path + "/creds";
  std::filesystem::create_directories(home + "/.aliyun");
  std::filesystem::create_directories(creds);
  // emplace keeps any HOME a case sets itself; none of the cases sets one, so config.json is
  // looked for under the temporary home.
  world.env.emplace("HOME", home);
  if (!world.systemd.empty()) world.env.emplace("CREDENTIALS_DIRECTORY", creds);
  // Writes one file per entry, named by its key and holding its content unchanged, trailing
  // newline included.
  for (const auto& [name, content] : world.systemd) std::ofstream(creds + "/" + name) << content;
  if (!world.cli.empty()) {
    const std::string path = home + "/.aliyun/config.json";
    // The stream is a temporary, so it is destroyed, flushing and closing the file, at the end of
    // this statement, before chmod runs and before Resolve reads it.
    std::ofstream(path) << world.cli;
    ::chmod(path.c_str(), world.cliMode);
  }
  // Answers nullopt for a name that is not in the map, so an unset variable and one set to empty
  // stay distinct.
  const Lookup env = [&world](const std::string& name) -> std::optional<std::string> {
    auto it = world.env.find(name);
    return it == world.env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  return Resolution{Resolve(spec, env), home, creds};
}

// Replaces every {home} and {creds} in text, restarting the search after each replacement; with
// r.home "/t/home", "{home}/.aliyun/config.json" becomes "/t/home/.aliyun/config.json".
std::string filled(std::string text, const Resolution& r) {
  for (auto [mark, value] : {std::pair{"{home}", &r.home}, std::pair{"{creds}", &r.creds}}) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;) {
      text.replace(at, std::string_view(mark).size(), *value);
    }
  }
  return text;
}

// Every spec names /etc/tg.toml, which appears in source and error texts; what the file holds
// comes from the spec's own fields: keys, a profile, an account, or nothing.
KeySpec fileKeys() { return {.file = "/etc/tg.toml", .id = "file-id", .secret = "file-secret"}; }
KeySpec profileNamed(std::string name) { return {.file = "/etc/tg.toml", .profile = std::move(name)}; }
KeySpec nothingWritten() { return {.file = "/etc/tg.toml"}; }
KeySpec account(std::string name) { return {.file = "/etc/tg.toml", .account = std::move(name)}; }

// Copies base and lays more over it, with more winning on a shared key: with(kEnvKeys,
// {{"ALIBABA_CLOUD_ACCESS_KEY_ID", "env-id "}}) changes only the id.
template <class M>
M with(M base, const M& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

TEST(Resolve, TakesTheFirstSourceThatHoldsAKey) {
  // Holds a key in every source, so each row that uses it shows the earlier source winning; later
  // rows drop sources to reach the next one.
  const World everywhere{.env = with(kEnvKeys, {{"ALIBABA_CLOUD_PROFILE", "prod"}}),
                         .systemd = kSystemdKeys, .cli = kCli};
  struct Case {
    const char* name;
    KeySpec spec;
    World world;
    std::string id;
    std::optional<std::string> token;
    // Expected description of the chosen source, with {home} and {creds} marks.
    std::string source;
  } cases[] = {
      {"keys in the file first", fileKeys(), everywhere, "file-id", {},
       "keys written in /etc/tg.toml"},
      {"then a profile the file names", profileNamed("default"), everywhere, "cli-id", {},
       "CLI profile \"default\" in {home}/.aliyun/config.json"},
      {"then systemd credentials, without their newline", nothingWritten(), everywhere, "sd-id", {},
       "systemd credentials access_key_* in {creds}"},
      {"then the environment", nothingWritten(), {.env = kEnvKeys, .cli = kCli}, "env-id", {},
       "environment variables ALIBABA_CLOUD_ACCESS_KEY_ID and ALIBABA_CLOUD_ACCESS_KEY_SECRET"},
      {"a token in the environment",
       nothingWritten(), {.env = with(kEnvKeys, {{"ALIBABA_CLOUD_SECURITY_TOKEN", "env-token"}})},
       "env-id", "env-token",
       "environment variables ALIBABA_CLOUD_ACCESS_KEY_ID and ALIBABA_CLOUD_ACCESS_KEY_SECRET "
       "with a security token"},
      {"then the CLI's current profile", nothingWritten(), {.cli = kCli}, "cli-id", {},
       "CLI profile \"default\" in {home}/.aliyun/config.json"},
      {"the profile ALIBABA_CLOUD_PROFILE names, of mode StsToken", nothingWritten(),
       {.env = {{"ALIBABA_CLOUD_PROFILE", "prod"}}, .cli = kCli}, "STS.prod", "prod-token",
       "CLI profile \"prod\" in {home}/.aliyun/config.json with a security token"},
      {"an account's own systemd credentials", account("prod"),
       {.env = kEnvKeys,
        .systemd = with(kSystemdKeys, {{"prod.access_key_id", "p-id"}, {"prod.access_key_secret", "p-s"}}),
        .cli = kCli},
       "p-id", {}, "systemd credentials prod.access_key_* in {creds}"},
  };
  for (const Case& c : cases) {
    Resolution r = resolve(c.spec, c.world);
    ASSERT_TRUE(r.keys.ok()) << c.name << ": " << r.keys.error().Text();
    EXPECT_EQ(r.keys->id, c.id) << c.name;
    // The secret is not compared to a value; it only has to be non-empty and free of the newline
    // the systemd files end with.
    EXPECT_FALSE(r.keys->secret.empty()) << c.name;
    EXPECT_EQ(r.keys->secret.find('\n'), std::string::npos) << c.name;
    EXPECT_EQ(r.keys->token, c.token) << c.name;
    EXPECT_EQ(r.keys->source, filled(c.source, r)) << c.name;
  }
}

TEST(Resolve, RefusesPartialKeysUnsupportedModesAndOpenFiles) {
  struct Case {
    const char* name;
    KeySpec spec;
    World world;
    // Expected refusal, with {home} and {creds} marks; the first case shows that a half-given
    // source is refused even when a later source is complete.
    std::string error;
  } cases[] = {
      {"a systemd id without its secret, though the environment has a key", nothingWritten(),
       {.env = kEnvKeys, .systemd = {{"access_key_id", "sd-id"}}},
       "systemd credential access_key_id ({creds}) is set but systemd credential access_key_secret "
       "({creds}) is not: give both, or neither"},
      {"a secret in the environment without its id", nothingWritten(),
       {.env = {{"ALIBABA_CLOUD_ACCESS_KEY_SECRET", "s"}}, .cli = kCli},
       "ALIBABA_CLOUD_ACCESS_KEY_SECRET is set but ALIBABA_CLOUD_ACCESS_KEY_ID is not: give both, "
       "or neither"},
      {"a token alone in the environment", nothingWritten(),
       {.env = {{"ALIBABA_CLOUD_SECURITY_TOKEN", "t"}}},
       "ALIBABA_CLOUD_SECURITY_TOKEN is set but ALIBABA_CLOUD_ACCESS_KEY_ID and "
       "ALIBABA_CLOUD_ACCESS_KEY_SECRET are not"},
      {"white space around an environment key", nothingWritten(),
       {.env = with(kEnvKeys, {{"ALIBABA_CLOUD_ACCESS_KEY_ID", "env-id "}})},
       "ALIBABA_CLOUD_ACCESS_KEY_ID has white space at its start or end"},
      {"an AK profile without its secret", nothingWritten(),
       {.cli = R"({"current":"a","profiles":[{"name":"a","mode":"AK","access_key_id":"i"}]})"},
       "CLI profile \"a\" in {home}/.aliyun/config.json: access_key_id is set but "
       "access_key_secret is not: give both, or neither"},
      {"an AK profile without keys", nothingWritten(),
       {.cli = R"({"current":"a","profiles":[{"name":"a","mode":"AK"}]})"},
       "CLI profile \"a\" in {home}/.aliyun/config.json: access_key_id and access_key_secret are "
       "missing"},
      {"a StsToken profile without its token", nothingWritten(),
       {.cli = R"({"current":"s","profiles":[{"name":"s","mode":"StsToken","access_key_id":"i","access_key_secret":"k"}]})"},
       "CLI profile \"s\" in {home}/.aliyun/config.json: sts_token is missing (mode \"StsToken\" "
       "needs it)"},
      {"a mode we cannot use", profileNamed("role"), {.cli = kCli},
       "CLI profile \"role\" in {home}/.aliyun/config.json: mode \"RamRoleArn\" is not supported; "
       "use a profile of mode \"AK\" or \"StsToken\", or write the keys in the configuration file"},
      {"a profile the file names, missing", profileNamed("staging"), {.cli = kCli},
       "{home}/.aliyun/config.json: no profile \"staging\" (named in /etc/tg.toml); it has "
       "default, prod, role"},
      {"a profile the file names, without the CLI's file", profileNamed("prod"), {},
       "{home}/.aliyun/config.json: No such file or directory"},
      {"the CLI's file readable by others", nothingWritten(), {.cli = kCli, .cliMode = 0644},
       "{home}/.aliyun/config.json: permissions 0644 let other users read or change it, and it "
       "holds the access key secret: run chmod 600 {home}/.aliyun/config.json"},
      {"the CLI's file broken", nothingWritten(), {.cli = "{\"current\":"},
       "{home}/.aliyun/config.json: not the aliyun CLI's configuration (not valid JSON)"},
      {"a named account never takes the machine's environment or CLI profile", account("dev"),
       {.env = kEnvKeys, .cli = kCli},
       "account \"dev\" in /etc/tg.toml: no access key: write access_key_id and access_key_secret "
       "or profile = \"NAME\" in its [[account]] table, or load dev.access_key_id and "
       "dev.access_key_secret as systemd credentials (LoadCredential=)"},
      {"no source at all", nothingWritten(), {},
       "/etc/tg.toml: no access key: write access_key_id and access_key_secret (or profile = "
       "\"NAME\") in it, load them as systemd credentials (LoadCredential=), set "
       "ALIBABA_CLOUD_ACCESS_KEY_ID and ALIBABA_CLOUD_ACCESS_KEY_SECRET, or run aliyun configure "
       "({home}/.aliyun/config.json)"},
  };
  for (const Case& c : cases) {
    Resolution r = resolve(c.spec, c.world);
    // Every row must be refused; a row that resolves stops the test before error() is read.
    ASSERT_FALSE(r.keys.ok()) << c.name;
    EXPECT_EQ(r.keys.error().Text(), filled(c.error, r)) << c.name;
  }
}

}  // namespace
}  // namespace tg::credentials
