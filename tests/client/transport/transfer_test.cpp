/*
 * Tests the response-body decoder and the header-line parser of a transfer. BodyDecoder takes the
 * reads in order through Feed, is closed by Finish, and then gives either Failure or TakeBody.
 * Gzip input may hold several concatenated members, and the decoded size is capped at
 * kMaxResponseBodyBytes whether or not gzip is used. Transfer::onHeaderLine is fed one raw header
 * line at a time and keeps only the last header block.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/transport/transfer.h"
#include "tests/client/transport/gzip_member.h"

namespace tg::transport {
namespace {

using testing::GzipMember;

TEST(BodyDecoder, DecodesMembersAndHoldsTheCap) {
  const std::string cap(kMaxResponseBodyBytes, 'a');
  const std::string overCap = cap + "b";
  const std::string first = GzipMember("{\"a\":");
  const std::string second = GzipMember("1}");
  const std::string overCapPacked = GzipMember(overCap);
  struct Row {
    const char* why;
    bool gzip;
    std::vector<std::string> reads;  // as libcurl hands them over
    std::string body;  // when it succeeds
    std::string failure;  // else
  };
  Row rows[] = {
      {"one member", true, {GzipMember("{\"a\":1}")}, "{\"a\":1}", ""},
      {"two members in one read", true, {first + second}, "{\"a\":1}", ""},
      {"two members, the second split across reads", true,
       {first + second.substr(0, 5), second.substr(5)}, "{\"a\":1}", ""},
      {"a member cut short", true, {first + second.substr(0, second.size() - 4)}, "", "unexpected EOF"},
      {"not gzip at all", true, {"plain"}, "", "gzip: incorrect header check"},
      {"plain body of exactly the cap", false, {cap.substr(0, 1000), cap.substr(1000)}, cap, ""},
      {"plain body one byte over", false, {cap, "b"}, "", "response body exceeds 8 MiB"},
      {"gzip of exactly the cap", true, {GzipMember(cap)}, cap, ""},
      {"gzip that inflates past the cap", true, {overCapPacked}, "", "response body exceeds 8 MiB"},
  };
  // Feeding stops at the first false, and Finish runs only once every read was taken; a member cut
  // short is reported there, so it is the one failure that leaves fed true.
  for (const Row& row : rows) {
    BodyDecoder d(row.gzip);
    bool fed = true;
    for (const std::string& read : row.reads) {
      fed = d.Feed(read);
      if (!fed) break;
    }
    if (fed) d.Finish();
    std::optional<std::string> failure = d.Failure();
    EXPECT_EQ(failure.value_or(""), row.failure) << row.why;
    EXPECT_EQ(fed, row.failure.empty() || row.failure == "unexpected EOF") << row.why;
    if (row.failure.empty()) {
      std::string body = d.TakeBody();
      EXPECT_EQ(body.size(), row.body.size()) << row.why;
      EXPECT_TRUE(body == row.body) << row.why;  // no 8 MiB dumps on failure
    }
  }
}

TEST(Transfer, ReadsTheFinalHeaderBlock) {
  Transfer t;
  t.sentAcceptEncoding = true;
  // The interim 100 block is dropped when the second status line starts over, Content-Encoding is
  // matched without regard to case, a continuation line joins its header with one space, and a
  // blank continuation adds nothing.
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "Content-Encoding: GZIP\r\n",
                           "X-Folded: a\r\n", " \t b \r\n", " \r\n", "X-Empty:\r\n", "\r\n"}) {
    t.onHeaderLine(line);
  }
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.statusText, "200 OK");
  EXPECT_TRUE(t.headersDone);
  ASSERT_TRUE(t.body.has_value());
  EXPECT_TRUE(t.body->Gzip());
  EXPECT_EQ(t.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Encoding", "GZIP"}, {"X-Folded", "a b"}, {"X-Empty", ""}}));
}

}  // namespace
}  // namespace tg::transport
