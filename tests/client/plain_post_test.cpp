#include "client/plain_post.h"

#include <gtest/gtest.h>

#include <string>

namespace tg::client {
namespace {

TEST(MaskUrl, KeepsOnlySchemeAndAuthority) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://hooks.example/T0/B1/xyz", "https://hooks.example/..."},
      {"https://user:secret@hooks.example:8443/a?b", "https://hooks.example:8443/..."},
      {"https://hooks.example?token=x", "https://hooks.example/..."},
      {"https://hooks.example#frag", "https://hooks.example/..."},
      {"https://hooks.example", "https://hooks.example"},
      {"hooks.example/T0", "(webhook URL)"},  // no scheme: nothing of it is shown
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrl(c.url), c.want) << c.url;
}

// Every URL here is refused before anything is sent; the hosts are the loopback address so
// that even a regression that let one through would not leave the machine.
TEST(PostJson, RefusesWhatIsNotAPlainHttpsUrl) {
  struct Case {
    const char* url;
    const char* masked;
  } cases[] = {
      {"http://127.0.0.1/x", "http://127.0.0.1/..."},
      {"https://127.0.0.1:0/x", "https://127.0.0.1:0/..."},
      {"https://127.0.0.1:65536/x", "https://127.0.0.1:65536/..."},
      {"https://127.0.0.1:100000/x", "https://127.0.0.1:100000/..."},  // six digits
      {"https://127.0.0.1:+443/x", "https://127.0.0.1:+443/..."},      // a sign is not a digit
      {"https://127.0.0.1:-1/x", "https://127.0.0.1:-1/..."},
      {"https://127.0.0.1:/x", "https://127.0.0.1:/..."},
      {"https://127.0.0.1:44a/x", "https://127.0.0.1:44a/..."},
      {"https://user@127.0.0.1/x", "https://127.0.0.1/..."},           // user information
      {"https:///x", "https:///..."},                                  // no host
  };
  for (const auto& c : cases) {
    const Status s = PostJson(c.url, "{}");
    ASSERT_FALSE(s.ok()) << c.url;
    EXPECT_EQ(s.error().Text(), std::string("POST ") + c.masked + ": not an https URL") << c.url;
  }
}

}  // namespace
}  // namespace tg::client
