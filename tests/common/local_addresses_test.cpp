/*
 * Builds a getifaddrs-style linked list by hand and checks that AddressesOf returns only the
 * addresses an instance can have. Each address appears once, in the order of the list.
 */
#include "common/local_addresses.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace tg {
namespace {

// Loopback and IPv6 link-local addresses name no instance; an address on two interfaces is
// one address.
TEST(AddressesOf, KeepsTheAddressesAnInstanceCanHave) {
  sockaddr_in lo{.sin_family = AF_INET}, inner{.sin_family = AF_INET};
  ::inet_pton(AF_INET, "127.0.0.1", &lo.sin_addr);
  ::inet_pton(AF_INET, "172.16.0.5", &inner.sin_addr);
  sockaddr_in6 link{.sin6_family = AF_INET6}, global{.sin6_family = AF_INET6};
  ::inet_pton(AF_INET6, "fe80::1", &link.sin6_addr);
  ::inet_pton(AF_INET6, "2001:db8::5", &global.sin6_addr);
  // A link-layer entry has no IP address and must be skipped.
  sockaddr other{.sa_family = AF_PACKET};
  ifaddrs list[] = {
      {.ifa_name = const_cast<char*>("lo"), .ifa_flags = IFF_UP | IFF_LOOPBACK, .ifa_addr = reinterpret_cast<sockaddr*>(&lo)},
      {.ifa_name = const_cast<char*>("eth0"), .ifa_flags = IFF_UP, .ifa_addr = &other},
      {.ifa_name = const_cast<char*>("eth0"), .ifa_flags = IFF_UP, .ifa_addr = reinterpret_cast<sockaddr*>(&inner)},
      {.ifa_name = const_cast<char*>("eth0"), .ifa_flags = IFF_UP, .ifa_addr = reinterpret_cast<sockaddr*>(&link)},
      {.ifa_name = const_cast<char*>("eth0"), .ifa_flags = IFF_UP, .ifa_addr = reinterpret_cast<sockaddr*>(&global)},
      {.ifa_name = const_cast<char*>("eth1"), .ifa_flags = IFF_UP, .ifa_addr = reinterpret_cast<sockaddr*>(&inner)},
      {.ifa_name = const_cast<char*>("tun0"), .ifa_flags = IFF_UP, .ifa_addr = nullptr},
  };
  // Chains the entries; the last one keeps the null ifa_next from its initializer, which ends the
  // list.
  for (size_t i = 0; i + 1 < std::size(list); ++i) list[i].ifa_next = &list[i + 1];
  EXPECT_EQ(AddressesOf(list), (std::vector<std::string>{"172.16.0.5", "2001:db8::5"}));
}

}  // namespace
}  // namespace tg
