/*
 * Checks default-route lookup, sent-byte counts, boot id reading and interface-name checks. Most
 * tests use FakeRoot, a temporary directory laid out like /proc and /sys whose path is passed as
 * the root prefix. One test passes an empty root to read the running system's own files. Failures
 * are checked by their exact message texts.
 */
#include "common/net_counter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace tg {
namespace {

// A root laid out as the kernel's files are, holding only what a case writes.
struct FakeRoot {
  // The relative path is appended to the directory, so it must start with "/". Parent directories
  // are created first, so any depth of /proc or /sys path can be written.
  void Write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path file = dir.path + relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  test_support::TempDir dir;
};

// The real /proc/net/route begins with this header line, so each case puts it before its route
// lines.
constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(DefaultRouteInterface, TakesTheUpDefaultRouteWithTheLowestMetric) {
  struct Case {
    const char* name;
    std::string routes;
    const char* expected;  // nullptr: an error
  };
  // Columns are tab-separated, with the destination, gateway and mask in hex. Flags 0003 means up
  // and gateway, while 0002 lacks the up bit. The seventh column is the metric: 100 beats 600
  // whatever the order.
  const Case cases[] = {
      {"one default route",
       "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       "eth0"},
      {"the lower metric wins whatever the order",
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "ens3\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "ens3"},
      {"a route that is down does not count",
       "eth1\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t010200C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       "eth0"},
      {"a destination of 0 with a mask is not the default route",
       "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", nullptr},
      {"no routes at all", "", nullptr},
  };
  for (const Case& c : cases) {
    FakeRoot root;
    root.Write("/proc/net/route", kRouteHeader + c.routes);
    Result<std::string> got = DefaultRouteInterface(root.dir.path);
    if (c.expected == nullptr) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text(),
                "no default IPv4 route in /proc/net/route: name the interface to count in the "
                "configuration (interface = \"eth0\")")
          << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.expected) << c.name;
    }
  }
}

TEST(ReadSentBytes, ReadsTheCountOrSaysWhatIsWrong) {
  FakeRoot root;
  // A decimal count with a trailing newline, as the kernel writes it, must be accepted.
  root.Write("/sys/class/net/eth0/statistics/tx_bytes", "18446744\n");
  root.Write("/sys/class/net/bad0/statistics/tx_bytes", "lots\n");
  // The interface exists but has no statistics file, so the open error is reported instead of "not
  // found".
  std::filesystem::create_directories(root.dir.path + "/sys/class/net/nostat0");

  Result<int64_t> sent = ReadSentBytes(root.dir.path, "eth0");
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  EXPECT_EQ(*sent, 18446744);

  struct Case {
    const char* interface;
    std::string error;
  };
  const Case cases[] = {
      {"eth9", "interface eth9 not found (/sys/class/net/eth9 is missing)"},
      {"bad0", root.dir.path + "/sys/class/net/bad0/statistics/tx_bytes: not a byte count"},
      {"nostat0", root.dir.path + "/sys/class/net/nostat0/statistics/tx_bytes: No such file or directory"},
      // Never a path outside the interfaces' directory.
      {"../../../etc", "\"../../../etc\" is not an interface name"},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = ReadSentBytes(root.dir.path, c.interface);
    ASSERT_FALSE(got.ok()) << c.interface;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(ReadSentBytes, ReadsTheRealLoopback) {
  // The same code under the real root: every Linux has lo.
  Result<int64_t> sent = ReadSentBytes("", "lo");
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  EXPECT_GE(*sent, 0);
  Result<std::string> boot = ReadBootId("");
  ASSERT_TRUE(boot.ok()) << boot.error().Text();
  // The boot id is a UUID in text form, 8-4-4-4-12 hex digits with hyphens, 36 characters.
  EXPECT_EQ(boot->size(), 36u);
}

TEST(IsInterfaceName, RefusesWhatCouldNameAnotherFile) {
  // Fifteen characters is the longest name accepted, since the kernel's name buffer holds 16 bytes
  // including the terminating NUL.
  for (const char* good : {"eth0", "lo", "enp0s31f6", "wg-vpn.5", "abcdefghijklmno"}) {
    EXPECT_TRUE(IsInterfaceName(good)) << good;
  }
  // Sixteen characters, path separators, "." and "..", spaces and a newline are all refused.
  for (const char* bad : {"", ".", "..", "a/b", "eth 0", "abcdefghijklmnop", "eth0\n"}) {
    EXPECT_FALSE(IsInterfaceName(bad)) << bad;
  }
}

}  // namespace
}  // namespace tg
