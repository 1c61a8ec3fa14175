#include <gtest/gtest.h>

#include "client/transport/failure.h"
#include "client/transport/request_form.h"

namespace tg::transport {
namespace {


TEST(BuildQueryString, SortsAndFormEscapes) {
  StringMap q{{"RegionId", "cn x"}, {"InstanceIds", "[\"i-1\"]"}, {"Empty", std::nullopt}, {"k~", "a-_.~/+"}};
  EXPECT_EQ(buildQueryString(q), "Empty=&InstanceIds=%5B%22i-1%22%5D&RegionId=cn+x&k~=a-_.~%2F%2B");
  EXPECT_EQ(buildQueryString({}), "");
}

TEST(BuildUrl, AppendsQueryWithQuestionMarkOrAmpersand) {
  EXPECT_EQ(buildUrl("https", "h", "/", {{"a", "1"}}), "https://h/?a=1");
  EXPECT_EQ(buildUrl("https", "h", "/p?x=1", {{"a", "1"}}), "https://h/p?x=1&a=1");
  EXPECT_EQ(buildUrl("http", "h:8", "", {}), "http://h:8");
}

TEST(CheckHeader, RefusesBrokenNamesAndValuesNamingOnlyTheHeader) {
  EXPECT_FALSE(checkHeader("x-acs-date", "2024").has_value());
  EXPECT_FALSE(checkHeader("x", "").has_value());
  EXPECT_EQ(checkHeader("bad name", "v"), "invalid header field name \"bad name\"");
  EXPECT_EQ(checkHeader("a\r\nb", "v"), "invalid header field name \"a\\x0d\\x0ab\"");
  EXPECT_EQ(checkHeader("", "v"), "invalid header field name \"\"");
  EXPECT_EQ(checkHeader("x", "secret\r\nInjected: 1"), "invalid header field value for \"x\"");
  EXPECT_EQ(checkHeader("x", std::string("a\0b", 3)), "invalid header field value for \"x\"");
}

TEST(ExchangeError, TitleCasesTheMethod) {
  EXPECT_EQ(exchangeError("POST", "https://h/", "boom").Text(), "Post \"https://h/\": boom");
  EXPECT_EQ(exchangeError("get", "u", "c").Text(), "Get \"u\": c");
}

TEST(WireHeaders, OrdersHostAgentLengthSortedRestThenEncoding) {
  StringMap h{{"user-agent", "UA"}, {"x-b", "2"}, {"host", "h"}, {"Authorization", "A"},
              {"x-a", ""}, {"content-length", "99"}, {"x-unset", std::nullopt}, {"HOST", "evil"}};
  bool ae = false;
  EXPECT_EQ(wireHeaders("POST", h, "h", 0, false, &ae),
            (std::vector<std::string>{"Host: h", "User-Agent: UA", "Content-Length: 0", "Authorization: A",
                                      "x-a;", "x-b: 2", "Accept-Encoding: gzip"}));
  EXPECT_TRUE(ae);
}

TEST(WireHeaders, LengthAndEncodingRules) {
  struct Row {
    const char* why;
    std::string method;
    StringMap headers;
    std::optional<size_t> body;
    std::vector<std::string> want;
  };
  Row rows[] = {
      {"GET without body sends no length", "GET", {}, std::nullopt, {"Host: h", "Accept-Encoding: gzip"}},
      {"HEAD sends neither", "HEAD", {}, std::nullopt, {"Host: h"}},
      {"DELETE without body sends 0", "DELETE", {}, std::nullopt, {"Host: h", "Content-Length: 0", "Accept-Encoding: gzip"}},
      {"body length", "PUT", {}, 5, {"Host: h", "Content-Length: 5", "Accept-Encoding: gzip"}},
      {"own Accept-Encoding", "GET", {{"Accept-Encoding", "br"}}, std::nullopt, {"Host: h", "Accept-Encoding: br"}},
      {"Range stops gzip", "GET", {{"Range", "bytes=0-1"}}, std::nullopt, {"Host: h", "Range: bytes=0-1"}},
      {"other case does not", "GET", {{"accept-encoding", "br"}}, std::nullopt,
       {"Host: h", "accept-encoding: br", "Accept-Encoding: gzip"}},
  };
  for (const Row& row : rows) {
    bool ae = false;
    EXPECT_EQ(wireHeaders(row.method, row.headers, "h", row.body.value_or(0), row.body.has_value(), &ae), row.want)
        << row.why;
  }
}

}  // namespace
}  // namespace tg::transport
