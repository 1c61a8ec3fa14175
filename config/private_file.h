// Files that hold secrets, read only when no other user can read or change them (as ssh
// does for private keys): the configuration file and a mail password file.
//
//   Result<std::string> text = ReadPrivateFile("/etc/traffic-guard.toml", "the access key secret");
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace tg::config {

// The whole file, when it is a regular file owned by root or the effective user with no
// group or other permission bits and at most 1 MiB. `holds` names the secret in the
// errors, which say what to run: "PATH: permissions 0644 let other users read or change
// it, and it holds HOLDS: run chmod 600 PATH".
Result<std::string> ReadPrivateFile(const std::string& path, std::string_view holds);

}  // namespace tg::config
