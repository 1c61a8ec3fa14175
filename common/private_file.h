// Files that hold a secret (our configuration, the provider CLI's profiles, a mail password)
// are read only
// when no other user could have read or changed them, as ssh treats a private key.
//
//   Result<std::string> text = ReadPrivateFile("/etc/traffic-guard.toml");
//   if (!text.ok()) fail(text.error().Text());   // "PATH: permissions 0644 let other users ..."
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tg {

// Larger than any sensible configuration file; stops a mistaken path from being read whole.
inline constexpr size_t kMaxPrivateFileSize = 1 << 20;

// Opens first and checks through the descriptor, so the file read is the file checked: a
// regular file owned by root or the effective user, without group or other permission bits,
// at most kMaxPrivateFileSize bytes. Every message starts with the path; `holds` names the
// secret in those that say what to run: "PATH: permissions 0644 let other users read or
// change it, and it holds HOLDS: run chmod 600 PATH".
Result<std::string> ReadPrivateFile(const std::string& path,
                                    std::string_view holds = "the access key secret");

// The same reading without the owner and permission checks, for a file another program has
// kept private already (a systemd credential): a regular file of at most maxSize bytes
// ("PATH: too large for WHAT" beyond), nullopt when there is none.
Result<std::optional<std::string>> ReadFileIfPresent(const std::string& path, size_t maxSize,
                                                     std::string_view what);

}  // namespace tg
