// Where an account's access key comes from: users already keep theirs somewhere (a systemd
// credential, the environment, the aliyun CLI's profiles), and should not have to copy a
// long-lived secret into one more file. The first source that holds a key wins:
//
//   1. access_key_id / access_key_secret (+ security_token) written in the file
//   2. profile = "NAME" written in the file: that profile of the CLI's config.json
//   3. systemd credentials: PREFIXaccess_key_id, PREFIXaccess_key_secret and optionally
//      PREFIXsecurity_token in $CREDENTIALS_DIRECTORY
//   4. ALIBABA_CLOUD_ACCESS_KEY_ID, ALIBABA_CLOUD_ACCESS_KEY_SECRET and optionally
//      ALIBABA_CLOUD_SECURITY_TOKEN
//   5. the CLI's profile named by ALIBABA_CLOUD_PROFILE, else its current profile
//
// Steps 4 and 5 hold one key for the whole machine, so only a file with a single, unnamed
// account takes them. A source holding part of a key (an id without its secret) is an error
// naming it, never skipped: the key it was meant to give would silently be another.
//
//   Result<AccessKeys> k = Resolve(KeySpec{.file = "/etc/traffic-guard.toml"}, ProcessLookup());
//   if (k.ok()) log("credentials: " + k->source);   // never the secret
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tg::credentials {

struct AccessKeys {
  std::string id, secret;
  std::optional<std::string> token;  // set for temporary (STS) keys
  std::string source;  // where they came from, for people: never holds the secret
};

// What a configuration file says about one account's key.
struct KeySpec {
  std::string file;  // the configuration file, for messages
  std::optional<std::string> id, secret, token;  // written in it
  std::optional<std::string> profile;            // profile = "NAME"
  // The [[account]] table's name; empty for the file's top level, the machine's one account.
  std::string account;
};

// Reads an environment variable; nullopt when unset.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment.
Lookup ProcessLookup();

// The first source that holds a key, as above. Errors name the source and what to do.
Result<AccessKeys> Resolve(const KeySpec& spec, const Lookup& env);

// The CLI's config.json: $HOME/.aliyun/config.json; when HOME is unset or empty, root's
// /root/.aliyun/config.json for a process running as root, and none otherwise.
std::string CliConfigPath(const Lookup& env);

}  // namespace tg::credentials
