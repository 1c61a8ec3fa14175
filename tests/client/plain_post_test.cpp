#include "client/plain_post.h"

#include <gtest/gtest.h>

#include <string>

namespace tg::client {
namespace {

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
    const Result<HttpAnswer> s = PostJson(c.url, "{}");
    ASSERT_FALSE(s.ok()) << c.url;
    EXPECT_EQ(s.error().Text(), std::string("POST ") + c.masked + ": not an https URL") << c.url;
  }
}

}  // namespace
}  // namespace tg::client
