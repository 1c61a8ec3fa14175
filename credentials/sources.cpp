#include "credentials/sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/json.h"
#include "common/private_file.h"
#include "common/value.h"

namespace tg::credentials {
namespace {

constexpr char kEnvId[] = "ALIBABA_CLOUD_ACCESS_KEY_ID";
constexpr char kEnvSecret[] = "ALIBABA_CLOUD_ACCESS_KEY_SECRET";
constexpr char kEnvToken[] = "ALIBABA_CLOUD_SECURITY_TOKEN";
constexpr char kEnvProfile[] = "ALIBABA_CLOUD_PROFILE";
// A credential is a line of text; anything larger is a wrong file.
constexpr size_t kMaxCredentialSize = 64 * 1024;

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// An unset or empty variable counts as absent: "export X=" is how shells clear one.
std::optional<std::string> variable(const Lookup& env, const std::string& name) {
  std::optional<std::string> value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Keys are pasted from the console or written by echo; white space around one would only
// show as a signature mismatch much later.
Status clean(const std::string& value, const std::string& what) {
  if (value.empty()) return Error(what + " is empty");
  if (value.find_first_of(" \t\r\n") == 0 || value.find_last_of(" \t\r\n") == value.size() - 1) {
    return Error(what + " has white space at its start or end");
  }
  return Status::Ok();
}

// Id and secret, and the token when there is one, each clean; `names` says how the source
// names each of the three in messages.
Result<AccessKeys> complete(std::optional<std::string> id, std::optional<std::string> secret,
                            std::optional<std::string> token, const std::string names[3],
                            std::string source) {
  if (!id && !secret && token) {
    return Error(names[2] + " is set but " + names[0] + " and " + names[1] + " are not");
  }
  if (!id && !secret) return Error(names[0] + " and " + names[1] + " are missing");
  if (!id || !secret) {
    const std::string& missing = id ? names[1] : names[0];
    const std::string& present = id ? names[0] : names[1];
    return Error(present + " is set but " + missing + " is not: give both, or neither");
  }
  for (auto [value, name] : {std::pair{&id, &names[0]}, std::pair{&secret, &names[1]},
                             std::pair{&token, &names[2]}}) {
    if (!*value) continue;
    if (Status s = clean(**value, *name); !s.ok()) return s.error();
  }
  if (token) source += " with a security token";
  return AccessKeys{.id = std::move(*id), .secret = std::move(*secret), .token = std::move(token),
                    .source = std::move(source)};
}

// One systemd credential: nullopt when the file is not there. The trailing newline an editor
// or echo leaves is not part of it.
Result<std::optional<std::string>> credentialFile(const std::string& path) {
  Result<std::optional<std::string>> read = ReadFileIfPresent(path, kMaxCredentialSize, "a credential");
  if (!read.ok() || !*read) return read;
  std::string text = std::move(**read);
  if (text.ends_with("\n")) text.pop_back();
  if (text.ends_with("\r")) text.pop_back();
  return std::optional<std::string>(std::move(text));
}

// Step 3: nullopt when the directory holds none of the account's credentials.
Result<std::optional<AccessKeys>> systemdCredentials(const KeySpec& spec, const Lookup& env) {
  const std::optional<std::string> directory = variable(env, "CREDENTIALS_DIRECTORY");
  if (!directory) return std::optional<AccessKeys>();
  const std::string prefix = spec.account.empty() ? "" : spec.account + ".";
  std::string names[3];
  std::optional<std::string> values[3];
  bool any = false;
  const char* files[3] = {"access_key_id", "access_key_secret", "security_token"};
  for (int i = 0; i < 3; ++i) {
    names[i] = "systemd credential " + prefix + files[i] + " (" + *directory + ")";
    auto value = credentialFile(*directory + "/" + prefix + files[i]);
    if (!value.ok()) return value.error();
    values[i] = std::move(*value);
    any = any || values[i].has_value();
  }
  if (!any) return std::optional<AccessKeys>();
  Result<AccessKeys> keys = complete(values[0], values[1], values[2], names,
                                     "systemd credentials " + prefix + "access_key_* in " + *directory);
  if (!keys.ok()) return keys.error();
  return std::optional<AccessKeys>(std::move(*keys));
}

// Step 4: nullopt when none of the variables is set.
Result<std::optional<AccessKeys>> environmentKeys(const Lookup& env) {
  std::optional<std::string> id = variable(env, kEnvId), secret = variable(env, kEnvSecret),
                             token = variable(env, kEnvToken);
  if (!id && !secret && !token) return std::optional<AccessKeys>();
  const std::string names[3] = {kEnvId, kEnvSecret, kEnvToken};
  Result<AccessKeys> keys = complete(std::move(id), std::move(secret), std::move(token), names,
                                     std::string("environment variables ") + kEnvId + " and " + kEnvSecret);
  if (!keys.ok()) return keys.error();
  return std::optional<AccessKeys>(std::move(*keys));
}

const std::string* textField(const Map& profile, const std::string& key) {
  auto it = profile.find(key);
  if (it == profile.end()) return nullptr;
  const std::string* text = it->second.As<std::string>();
  return text != nullptr && !text->empty() ? text : nullptr;
}

std::optional<std::string> optionalText(const Map& profile, const std::string& key) {
  const std::string* text = textField(profile, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The keys of one profile of the CLI's file, by its mode.
Result<AccessKeys> profileKeys(const Map& profile, const std::string& where) {
  const std::string* mode = textField(profile, "mode");
  if (mode == nullptr || (*mode != "AK" && *mode != "StsToken")) {
    return Error(where + ": mode " + (mode ? quoted(*mode) : std::string("(none)")) +
                 " is not supported; use a profile of mode \"AK\" or \"StsToken\", or write the "
                 "keys in the configuration file");
  }
  const bool sts = *mode == "StsToken";
  const std::string names[3] = {"access_key_id", "access_key_secret", "sts_token"};
  std::optional<std::string> token = optionalText(profile, "sts_token");
  if (sts && !token) return Error(where + ": sts_token is missing (mode \"StsToken\" needs it)");
  Result<AccessKeys> keys =
      complete(optionalText(profile, "access_key_id"), optionalText(profile, "access_key_secret"),
               sts ? std::move(token) : std::nullopt, names, where);
  if (!keys.ok()) return Error(where + ": " + keys.error().Text());
  return keys;
}

// Steps 2 and 5. `named` is the profile asked for by name (the file's, or the variable's);
// without one, the file's current profile. Nothing when no profile is asked for by name and
// the CLI's file does not exist.
Result<std::optional<AccessKeys>> cliProfile(const std::optional<std::string>& named,
                                             const std::string& askedBy, const Lookup& env) {
  const std::string path = CliConfigPath(env);
  struct stat st {};
  if (!named && (path.empty() || (::stat(path.c_str(), &st) != 0 && errno == ENOENT))) {
    return std::optional<AccessKeys>();
  }
  if (path.empty()) return Error("profile " + quoted(*named) + askedBy + ": no home directory to find .aliyun/config.json in");
  Result<std::string> text = ReadPrivateFile(path);
  if (!text.ok()) return text.error();
  Result<Value> json = ParseJson(*text);
  const Map* top = json.ok() ? json->As<Map>() : nullptr;
  // The reader's message may quote a character of the file, which holds secrets.
  if (top == nullptr) {
    return Error(path + ": not the aliyun CLI's configuration (" +
                 (json.ok() ? "not a JSON object" : "not valid JSON") + ")");
  }
  std::string name;
  if (named) {
    name = *named;
  } else if (const std::string* current = textField(*top, "current")) {
    name = *current;
  } else {
    return Error(path + ": names no current profile; run aliyun configure, or set " + kEnvProfile);
  }
  const List* profiles = top->count("profiles") ? top->at("profiles").As<List>() : nullptr;
  std::vector<std::string> known;
  for (size_t i = 0; profiles != nullptr && i < profiles->size(); ++i) {
    const Map* p = (*profiles)[i].As<Map>();
    const std::string* pname = p ? textField(*p, "name") : nullptr;
    if (pname == nullptr) continue;
    if (*pname == name) {
      Result<AccessKeys> keys = profileKeys(*p, "CLI profile " + quoted(name) + " in " + path);
      if (!keys.ok()) return keys.error();
      return std::optional<AccessKeys>(std::move(*keys));
    }
    known.push_back(*pname);
  }
  std::string list;
  for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
  return Error(path + ": no profile " + quoted(name) + (named ? askedBy : " (its current profile)") +
               (known.empty() ? "; it has none" : "; it has " + list));
}

Result<AccessKeys> found(Result<std::optional<AccessKeys>> step) {
  if (!step.ok()) return step.error();
  return std::move(**step);
}

}  // namespace

Lookup ProcessLookup() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
}

std::string CliConfigPath(const Lookup& env) {
  std::optional<std::string> home = variable(env, "HOME");
  if (!home) {
    // A system service runs without HOME unless its unit gives User=, and then it runs as
    // root, whose home is /root on every distribution the service offers. The user database
    // is not asked: the portable build has no NSS modules to ask it with.
    if (::geteuid() == 0) home = "/root";
  }
  if (!home) return {};
  if (home->size() > 1 && home->ends_with("/")) home->pop_back();
  return (*home == "/" ? "" : *home) + "/.aliyun/config.json";
}

Result<AccessKeys> Resolve(const KeySpec& spec, const Lookup& env) {
  const std::string inFile = spec.account.empty()
                                 ? spec.file
                                 : "account " + quoted(spec.account) + " in " + spec.file;
  if (spec.id || spec.secret || spec.token) {
    const std::string names[3] = {"access_key_id in " + inFile, "access_key_secret in " + inFile,
                                  "security_token in " + inFile};
    return complete(spec.id, spec.secret, spec.token, names, "keys written in " + inFile);
  }
  if (spec.profile) return found(cliProfile(spec.profile, " (named in " + inFile + ")", env));
  auto systemd = systemdCredentials(spec, env);
  if (!systemd.ok() || *systemd) return found(std::move(systemd));
  if (!spec.account.empty()) {
    return Error(inFile + ": no access key: write access_key_id and access_key_secret or "
                 "profile = \"NAME\" in its [[account]] table, or load " + spec.account +
                 ".access_key_id and " + spec.account +
                 ".access_key_secret as systemd credentials (LoadCredential=)");
  }
  auto environment = environmentKeys(env);
  if (!environment.ok() || *environment) return found(std::move(environment));
  const std::optional<std::string> profile = variable(env, kEnvProfile);
  auto cli = cliProfile(profile, std::string(" (named by ") + kEnvProfile + ")", env);
  if (!cli.ok() || *cli) return found(std::move(cli));
  return Error(spec.file + ": no access key: write access_key_id and access_key_secret (or "
               "profile = \"NAME\") in it, load them as systemd credentials (LoadCredential=), "
               "set " + kEnvId + " and " + kEnvSecret + ", or run aliyun configure (" +
               (CliConfigPath(env).empty() ? std::string("~/.aliyun/config.json")
                                           : CliConfigPath(env)) + ")");
}

}  // namespace tg::credentials
