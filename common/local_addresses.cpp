/*
 * Turns the kernel's interface address list into address strings, each appearing once, and drops
 * entries no instance could be listed with. LocalAddresses fetches and frees that list;
 * AddressesOf only walks a list it is given.
 */
#include "common/local_addresses.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/file.h"

namespace tg {

std::vector<std::string> AddressesOf(const struct ifaddrs* list) {
  std::vector<std::string> out;
  for (const struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // Checked by the address as well as by the interface's flag, since ::1 or an fe80:: address
      // can sit on an ordinary interface.
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) continue;
    } else {
      continue;
    }
    // The linear search keeps the first position, so an address reported by two entries appears
    // once, where it first came.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  return out;
}

Result<std::vector<std::string>> LocalAddresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Error("cannot list this machine's addresses: " + SystemErrorText(errno));
  }
  std::vector<std::string> out = AddressesOf(list);
  ::freeifaddrs(list);
  return out;
}

}  // namespace tg
