// This machine's own network addresses, as text: what the service lists as an instance's
// inner or public address is compared with them to find which instance this machine is.
//
//   Result<std::vector<std::string>> mine = LocalAddresses();   // {"172.16.0.5", "fd00::5"}
#pragma once

#include <ifaddrs.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace tg {

// Every IPv4 and IPv6 address of every interface, in the kernel's order and each once,
// except loopback and IPv6 link-local ones: no instance is listed with those.
Result<std::vector<std::string>> LocalAddresses();

// The same from a list getifaddrs made (or a test built).
std::vector<std::string> AddressesOf(const struct ifaddrs* list);

}  // namespace tg
