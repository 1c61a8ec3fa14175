/*
 * Checks how HandleResponse turns an exchange result into a map of body, headers and statusCode,
 * or into an error. Statuses from 400 to 599 take an error path that builds an SDKError from the
 * parsed body, while other statuses decode the body according to the Params body type. Failures in
 * the exchange, in reading and in parsing come back as plain errors. ReadAsBytes and AssertAsBytes
 * are checked alongside.
 */
#include "client/response.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/sdk_error.h"

namespace tg::client {
namespace {

// The exact content-type spelling that makes an error body be read as XML; the same type with a
// space after the semicolon is read as JSON instead.
constexpr const char* kXml = "text/xml;charset=utf-8";

// Returns a Result so it can be passed straight to HandleResponse, just like a real exchange
// outcome.
Result<transport::Response> reply(int64_t status, std::string body, StringMap headers = {}) {
  return transport::Response{.Body = std::make_shared<StringStream>(std::move(body)),
                             .StatusCode = status,
                             .Headers = std::move(headers)};
}

Params bodyType(OptString type) { return Params{.BodyType = std::move(type)}; }

// The body type defaults to "json", which most cases need.
Result<Map> handle(int64_t status, std::string body, OptString type = "json",
                   StringMap headers = {}) {
  return HandleResponse(reply(status, std::move(body), std::move(headers)), bodyType(type));
}

// When the SDKError is missing, this records a failure and returns a static empty record. The
// caller's field checks then fail instead of dereferencing null.
const SDKError& sdkOf(const Result<Map>& r) {
  static const SDKError none;
  if (r.ok() || r.error().Sdk() == nullptr) {
    ADD_FAILURE() << "expected an SDKError";
    return none;
  }
  return *r.error().Sdk();
}

// The bounds are inclusive: 399 and 600 succeed, while 400 and 599 take the error path.
TEST(HandleResponse, ErrorPathIsStatus400To599Only) {
  for (int64_t status : {0, 100, 200, 302, 399, 600, 999}) {
    auto r = handle(status, "{}");
    EXPECT_TRUE(r.ok()) << status;
  }
  for (int64_t status : {400, 404, 499, 500, 599}) {
    auto r = handle(status, "{}");
    EXPECT_EQ(sdkOf(r).StatusCode, status) << status;
  }
}

// Numbers keep their source text as NumberText, so 1.50 keeps its trailing zero and an integer
// beyond the int64 range survives. statusCode is also NumberText "200".
TEST(HandleResponse, JsonBodyKeepsNumberTextAndHeaders) {
  auto r = handle(200, R"({"Data":{"TrafficPackageRemaining":1.50,"Big":123456789012345678901}})",
                  "json",
                  StringMap{{"content-type", "application/json;charset=utf-8"},
                            {"x-acs-request-id", "R1"}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const Map want{
      {"body", Map{{"Data", Map{{"TrafficPackageRemaining", NumberText{"1.50"}},
                                {"Big", NumberText{"123456789012345678901"}}}}}},
      {"headers", Map{{"content-type", "application/json;charset=utf-8"},
                      {"x-acs-request-id", "R1"}}},
      {"statusCode", NumberText{"200"}},
  };
  EXPECT_EQ(Value(*r), Value(want));
}

// "byte" gives base64 text. "string", an unset type and upper-case "JSON" all give the body
// verbatim. "array" parses to a List, or to null for an empty body, and "json" stops after the
// first value and ignores trailing text.
TEST(HandleResponse, SuccessBodyByBodyType) {
  const struct {
    OptString type;
    std::string body;
    Value want;
  } cases[] = {
      {"byte", "hi\x01", "aGkB"},
      {"string", R"({"a":1})", R"({"a":1})"},
      {std::nullopt, "plain", "plain"},
      {"JSON", R"({"a":1})", R"({"a":1})"},  // the body type is matched case-sensitively
      {"array", R"([1,"a"])", List{NumberText{"1"}, "a"}},
      {"array", "", Value()},
      {"json", R"({"a":1} trailing text)", Map{{"a", NumberText{"1"}}}},
  };
  for (const auto& c : cases) {
    auto r = handle(200, c.body, c.type);
    ASSERT_TRUE(r.ok()) << c.type.value_or("unset") << ": " << r.error().Text();
    EXPECT_EQ(r->at("body"), c.want) << c.type.value_or("unset") << " " << c.body;
    EXPECT_EQ(r->at("statusCode"), Value(NumberText{"200"}));
  }
}

// Unlike the other body types, binary keeps the stream itself and reports a plain int64
// statusCode.
TEST(HandleResponse, BinaryHandsTheStreamOverUnread) {
  auto stream = std::make_shared<StringStream>("payload");
  auto r = HandleResponse(
      transport::Response{.Body = stream, .StatusCode = 200, .Headers = {{"etag", "e1"}}},
      bodyType("binary"));
  ASSERT_TRUE(r.ok());
  const auto* body = r->at("body").As<StreamPtr>();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->get(), stream.get());
  EXPECT_EQ(r->at("statusCode"), Value(int64_t{200}));
  EXPECT_EQ(r->at("headers"), Value(Map{{"etag", "e1"}}));
  // The stream can still be read in full, so HandleResponse did not consume it.
  EXPECT_EQ(*stream->ReadAll(), "payload");
}

// Empty or null JSON bodies fail as not a map, a blank body fails as EOF and a cut-off one as
// unexpected EOF. On 4xx and 5xx statuses these are still plain errors, not SDKErrors.
TEST(HandleResponse, BodyFailuresAreNotSdkErrors) {
  const struct {
    int64_t status;
    std::string body;
    OptString type;
    StringMap headers;
    std::string want;
  } cases[] = {
      {200, "", "json", {}, "<nil> is not a map"},
      {200, "null", "json", {}, "<nil> is not a map"},
      {200, R"([1,"a"])", "json", {}, "[1 a] is not a map"},
      {200, " \r\n\t ", "json", {}, "EOF"},
      {200, " \n", "array", {}, "EOF"},
      {200, R"({"a":)", "json", {}, "unexpected EOF"},
      {500, "", "json", {}, "<nil> is not a map"},
      {403, R"([1,"a"])", "json", {}, "[1 a] is not a map"},
      // Another spelling of the XML content type is read as JSON.
      {500, "<Error><Code>X</Code></Error>", "json",
       {{"content-type", "text/xml; charset=utf-8"}},
       "invalid character '<' looking for beginning of value"},
      {500, "<Error><Code>X</Code>", "json", {{"content-type", kXml}}, "<nil> is not a map"},
      {500, "<Other><Code>X</Code></Other>", "json", {{"content-type", kXml}},
       "<nil> is not a map"},
  };
  for (const auto& c : cases) {
    auto r = handle(c.status, c.body, c.type, c.headers);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Text(), c.want) << c.status << " " << c.body;
    EXPECT_EQ(r.error().Sdk(), nullptr) << c.body;
  }
}

class FailingStream final : public ByteStream {
 public:
  // Fails on every read, standing in for a connection dropped partway through the body.
  Result<std::string> ReadAll() override { return Error("read tcp: connection reset by peer"); }
};

// Both an exchange error and a read error keep their text, for every body type and for both
// success and error statuses.
TEST(HandleResponse, ExchangeAndReadErrorsPassUpUnchanged) {
  auto r = HandleResponse(Error("Get \"https://127.0.0.1/\": timeout"), bodyType("json"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Get \"https://127.0.0.1/\": timeout");

  for (int64_t status : {200, 500}) {
    for (const char* type : {"json", "string", "byte", "array"}) {
      auto failed = HandleResponse(
          transport::Response{.Body = std::make_shared<FailingStream>(), .StatusCode = status},
          bodyType(type));
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().Text(), "read tcp: connection reset by peer") << status << type;
    }
  }
}

// Expected SDKError fields. "<nil>" marks an absent value, and data is the body as JSON with the
// HTTP status added.
struct ErrorCase {
  const char* name;
  int64_t status;
  std::string body;
  StringMap headers;
  std::string code;
  std::string message;
  std::string description;
  std::string data;
};

// Code comes from "Code" and falls back to "code" when "Code" is empty or null in JSON; in XML an
// empty element counts as sent, so Code stays "". The server's own statusCode is overwritten by
// the HTTP one, a numeric code prints as text, and Data lists its keys in sorted order.
TEST(HandleResponse, ErrorBodyBecomesSdkError) {
  const ErrorCase cases[] = {
      {"capitalised keys", 403, R"({"Code":"Forbidden","Message":"denied","RequestId":"R1"})", {},
       "Forbidden", "code: 403, denied request id: R1", "<nil>",
       R"({"Code":"Forbidden","Message":"denied","RequestId":"R1","statusCode":403})"},
      {"lower-case keys", 403, R"({"code":"Forbidden","message":"denied","requestId":"R1"})", {},
       "Forbidden", "code: 403, denied request id: R1", "<nil>",
       R"({"code":"Forbidden","message":"denied","requestId":"R1","statusCode":403})"},
      {"empty Code falls back to code", 403, R"({"Code":"","code":"Forbidden"})", {},
       "Forbidden", "code: 403, <nil> request id: <nil>", "<nil>",
       R"({"Code":"","code":"Forbidden","statusCode":403})"},
      {"empty Code alone", 403, R"({"Code":""})", {}, "<nil>",
       "code: 403, <nil> request id: <nil>", "<nil>", R"({"Code":"","statusCode":403})"},
      {"null Code falls back", 400, R"({"Code":null,"code":"Bad","Description":"d"})", {}, "Bad",
       "code: 400, <nil> request id: <nil>", "d",
       R"({"Code":null,"Description":"d","code":"Bad","statusCode":400})"},
      {"empty object", 404, "{}", {}, "<nil>", "code: 404, <nil> request id: <nil>", "<nil>",
       R"({"statusCode":404})"},
      {"server statusCode is replaced", 404, R"({"statusCode":999})", {}, "<nil>",
       "code: 404, <nil> request id: <nil>", "<nil>", R"({"statusCode":404})"},
      {"numeric code", 400, R"({"Code":1001,"Message":"x"})", {}, "1001",
       "code: 400, x request id: <nil>", "<nil>", R"({"Code":1001,"Message":"x","statusCode":400})"},
      {"xml body", 500,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>Forbidden</Code>\n"
       "  <Message>denied</Message>\n  <RequestId>R1</RequestId>\n</Error>\n",
       {{"content-type", kXml}}, "Forbidden", "code: 500, denied request id: R1", "<nil>",
       R"({"Code":"Forbidden","Message":"denied","RequestId":"R1","statusCode":500})"},
      {"empty xml element counts as sent", 500,
       "<Error><Code/><code>Other</code><Message></Message></Error>", {{"content-type", kXml}},
       "", "code: 500,  request id: <nil>", "<nil>",
       R"({"Code":"","Message":"","code":"Other","statusCode":500})"},
  };
  for (const auto& c : cases) {
    auto r = handle(c.status, c.body, "json", c.headers);
    const SDKError& e = sdkOf(r);
    EXPECT_EQ(e.StatusCode, c.status) << c.name;
    EXPECT_EQ(e.Code, c.code) << c.name;
    EXPECT_EQ(e.Message, c.message) << c.name;
    EXPECT_EQ(e.Description, c.description) << c.name;
    EXPECT_EQ(e.Data, c.data) << c.name;
    EXPECT_FALSE(e.AccessDeniedDetail.has_value()) << c.name;
    // The parts a log line shows are those the provider's wording holds.
    ASSERT_TRUE(e.ServiceMessage.has_value()) << c.name;
    // Message is rebuilt from the status, ServiceMessage and RequestId, for example "code: 403,
    // denied request id: R1".
    EXPECT_EQ(e.Message, "code: " + std::to_string(c.status) + ", " + *e.ServiceMessage +
                             " request id: " + e.RequestId.value_or("<nil>"))
        << c.name;
  }
}

// Only an object counts as detail. An empty string under the capitalised key falls back to the
// lower-case key, and a plain string gives no detail.
TEST(HandleResponse, AccessDeniedDetailOnlyFromAnObject) {
  auto withMap = handle(403, R"({"AccessDeniedDetail":{"AuthAction":"swas:List","N":1}})");
  const SDKError& e = sdkOf(withMap);
  ASSERT_TRUE(e.AccessDeniedDetail.has_value());
  EXPECT_EQ(Value(*e.AccessDeniedDetail),
            Value(Map{{"AuthAction", "swas:List"}, {"N", NumberText{"1"}}}));

  auto lower = handle(403, R"({"AccessDeniedDetail":"","accessDeniedDetail":{"a":"b"}})");
  ASSERT_TRUE(sdkOf(lower).AccessDeniedDetail.has_value());
  EXPECT_EQ(Value(*sdkOf(lower).AccessDeniedDetail), Value(Map{{"a", "b"}}));

  auto withText = handle(403, R"({"AccessDeniedDetail":"denied"})");
  EXPECT_FALSE(sdkOf(withText).AccessDeniedDetail.has_value());
}

// The text "a<b" appears unescaped both in Message and in the JSON Data.
TEST(HandleResponse, ErrorTextOfAForbiddenResponse) {
  auto r = handle(403, R"({"RequestId":"R1","Message":"a<b","Code":"Forbidden"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "SDKError:\n"
            "   StatusCode: 403\n"
            "   Code: Forbidden\n"
            "   Message: code: 403, a<b request id: R1\n"
            "   Data: {\"Code\":\"Forbidden\",\"Message\":\"a<b\",\"RequestId\":\"R1\","
            "\"statusCode\":403}\n");
}

// ReadAll hands the data over once, and Close only records that it ran.
class ClosingStream final : public ByteStream {
 public:
  explicit ClosingStream(std::string data) : data_(std::move(data)) {}
  Result<std::string> ReadAll() override { return std::exchange(data_, std::string()); }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::string data_;
};

// The body holds a NUL byte, so the check shows that the full length is kept rather than cut off
// at that byte.
TEST(ReadAsBytes, ReadsWholeBodyAndClosesStream) {
  auto stream = std::make_shared<ClosingStream>(std::string("a\0b", 3));
  auto bytes = ReadAsBytes(stream);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, std::string("a\0b", 3));
  EXPECT_TRUE(stream->closed);
}

// Only a Bytes value passes. Text, null and lists are refused, and the message carries their
// printed form.
TEST(AssertAsBytes, AcceptsOnlyByteSequences) {
  auto ok = AssertAsBytes(Bytes{"\x01\x02"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "\x01\x02");
  const struct {
    Value value;
    std::string want;
  } cases[] = {
      {"text", "text is not a byte sequence"},
      {Value(), "<nil> is not a byte sequence"},
      {List{NumberText{"1"}, "a"}, "[1 a] is not a byte sequence"},
  };
  for (const auto& c : cases) {
    auto r = AssertAsBytes(c.value);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace tg::client
