// This server's own count of what it has sent, as the kernel keeps it: the transmitted
// bytes of one network interface, the boot that count belongs to, and the interface of
// the default IPv4 route. Every path is read below a root, so tests and benchmarks lay out
// a tree of their own and the same code reads the real files under "".
//
//   Result<std::string> iface = DefaultRouteInterface("");          // "eth0"
//   Result<int64_t> sent = ReadSentBytes("", *iface);              // 184467329
//   Result<std::string> boot = ReadBootId("");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tg {

// A name the kernel could have given an interface: 1 to 15 bytes, none of them "/", white
// space or a control character, and not "." or "..", so it can only name a file in
// /sys/class/net and never one elsewhere.
bool IsInterfaceName(std::string_view name);

// The interface of the up default route (destination and mask 0) with the lowest metric in
// ROOT/proc/net/route. Error: "no default IPv4 route in /proc/net/route: name the interface
// to count in the configuration (interface = \"eth0\")", or the file's own problem.
Result<std::string> DefaultRouteInterface(std::string_view root);

// ROOT/sys/class/net/IFACE/statistics/tx_bytes. Error for an interface that is not there:
// "interface IFACE not found (/sys/class/net/IFACE is missing)".
Result<int64_t> ReadSentBytes(std::string_view root, std::string_view interface);

// ROOT/proc/sys/kernel/random/boot_id without its line end: it changes at every boot, so a
// count that came from another boot is never compared with this one's.
Result<std::string> ReadBootId(std::string_view root);

}  // namespace tg
