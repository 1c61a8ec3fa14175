#include "common/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tg {
namespace {

using Opt = std::optional<std::string_view>;

TEST(SplitUrl, SplitsByPunctuationAlone) {
  struct Row {
    std::string_view url;
    Opt scheme;
    Opt userInfo;
    std::string_view host;
    Opt port;
    std::string_view rest;
  } rows[] = {
      {"https://user:pw@[::1]:8443/hook?x=1#f", "https", "user:pw", "[::1]", "8443", "/hook?x=1#f"},
      {"https://h", "https", {}, "h", {}, ""},
      {"https://", "https", {}, "", {}, ""},
      {"HTTPS://H:?q", "HTTPS", {}, "H", "", "?q"},
      {"https://h#frag", "https", {}, "h", {}, "#frag"},
      // The user-info runs to the authority's last "@"; one in the path is the path's.
      {"http://a@b:p@w@h:1/p@x", "http", "a@b:p@w", "h", "1", "/p@x"},
      {"http://h/p@x", "http", {}, "h", {}, "/p@x"},
      // Ports are not judged; a plain host splits at its last ":".
      {"http://h:port:80", "http", {}, "h:port", "80", ""},
      {"http://[::1]", "http", {}, "[::1]", {}, ""},
      {"http://[::1]x:80", "http", {}, "[::1]x:80", {}, ""},
      {"http://[::1:80/", "http", {}, "[::1", "80", "/"},
      // Without "://" the text starts at the authority; the first "://" ends the scheme.
      {"u:p@proxy:3128", {}, "u:p", "proxy", "3128", ""},
      {"", {}, {}, "", {}, ""},
      {"a/b://c", "a/b", {}, "c", {}, ""},
  };
  for (const Row& row : rows) {
    UrlSplit u = SplitUrl(row.url);
    EXPECT_EQ(u.Scheme, row.scheme) << row.url;
    EXPECT_EQ(u.UserInfo, row.userInfo) << row.url;
    EXPECT_EQ(u.Host, row.host) << row.url;
    EXPECT_EQ(u.Port, row.port) << row.url;
    EXPECT_EQ(u.Rest, row.rest) << row.url;
    // Nothing is lost: the parts give the text back.
    std::string authority = u.UserInfo ? std::string(*u.UserInfo) + "@" : "";
    authority += std::string(u.Host) + (u.Port ? ":" + std::string(*u.Port) : "");
    EXPECT_EQ(authority, u.Authority) << row.url;
    std::string whole = u.Scheme ? std::string(*u.Scheme) + "://" : "";
    EXPECT_EQ(whole + authority + std::string(u.Rest), row.url);
  }
}

TEST(MaskedUrl, KeepsOnlySchemeAndAuthority) {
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
  for (const auto& c : cases) EXPECT_EQ(MaskedUrl(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace tg
