// Fuzz target for the response half of an attempt: status, headers and body in, result
// map or error out.
//
// Input layout: byte 0 picks the body type, bytes 1-2 the status (big-endian, modulo
// 1000; 0xFFFF leaves it unset), then header lines "name:value" up to an empty line (a
// line without a colon is a header without value), then the body.
//
// For every input it checks, against a reading of the same body made here with the JSON
// and XML readers directly:
//   - the same input gives the same outcome twice;
//   - 400 to 599 never succeed; when the body reads as a map the error is an SDKError with
//     the response's status, the code and message picked from the body's keys and the
//     status under "statusCode" in its data; otherwise it is the reader's or the shape
//     check's own error, not an SDKError;
//   - every other status succeeds exactly when the body type's reading does, with the
//     three keys holding the body as that type reads it, the headers and the status as
//     number text ("binary" hands over the stream itself, unread).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/models.h"
#include "client/response.h"
#include "client/sdk_error.h"
#include "client/transport/http.h"
#include "client/xml.h"
#include "common/json.h"
#include "common/value.h"
#include "fuzz_support.h"

namespace {

using tg::Map;
using tg::NumberText;
using tg::Result;
using tg::Value;
using tg::fuzz::Fail;

constexpr const char* kBodyTypes[] = {"json", "array", "byte", "string", "binary", "other"};
constexpr size_t kBodyTypeCount = sizeof kBodyTypes / sizeof kBodyTypes[0];

struct Input {
  tg::OptString bodyType;  // unset for the last choice
  tg::OptInt status;
  tg::StringMap headers;
  std::string body;
};

Input decode(std::string_view in) {
  Input r;
  const size_t choice = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % (kBodyTypeCount + 1);
  if (choice < kBodyTypeCount) r.bodyType = kBodyTypes[choice];
  in.remove_prefix(std::min<size_t>(in.size(), 1));
  unsigned raw = 200;
  if (in.size() >= 2) {
    raw = static_cast<unsigned char>(in[0]) << 8 | static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
  }
  if (raw != 0xFFFF) r.status = raw % 1000;
  while (!in.empty()) {
    const size_t end = in.find('\n');
    const std::string_view line = in.substr(0, end);
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      r.headers.emplace(std::string(line), std::nullopt);
    } else {
      r.headers.emplace(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
  }
  r.body = std::string(in);
  return r;
}

std::string base64(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// The body as JSON the way the readers are meant to take it: empty is absent.
Result<Value> readJson(const std::string& body) {
  if (body.empty()) return Value();
  return tg::ParseJson(body);
}

Result<Map> asMap(const Result<Value>& v) {
  if (!v.ok()) return v.error();
  if (const Map* m = v->As<Map>()) return *m;
  return tg::Error(tg::PrintForm(*v) + " is not a map");
}

const Value* find(const Map& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The preferred key unless it is missing, null, or (from JSON) the empty string.
Value pick(const Map& body, const char* preferred, const char* fallback, bool xml) {
  if (const Value* v = find(body, preferred); v && !v->IsAbsent()) {
    const std::string* s = v->As<std::string>();
    if (xml || s == nullptr || !s->empty()) return *v;
  }
  const Value* v = find(body, fallback);
  return v ? *v : Value();
}

std::string describe(const Result<Map>& r) {
  if (!r.ok()) return "error: " + r.error().Text() + (r.error().Sdk() ? " (sdk)" : "");
  return "ok: " + tg::PrintForm(*r);
}

Result<Map> run(const Input& in, tg::StreamPtr* stream) {
  tg::transport::Response response;
  response.Body = std::make_shared<tg::StringStream>(in.body);
  response.StatusCode = in.status;
  response.Headers = in.headers;
  if (stream) *stream = response.Body;
  tg::client::Params params;
  params.BodyType = in.bodyType;
  return tg::client::HandleResponse(std::move(response), params);
}

void expectError(const Result<Map>& got, const tg::Error& want, const char* where) {
  if (got.ok()) Fail(std::string(where) + ": succeeded where " + want.Text() + " was expected");
  if (got.error().Sdk() != nullptr) Fail(std::string(where) + ": an SDKError for a reader failure");
  if (got.error().Text() != want.Text()) {
    Fail(std::string(where) + ": error \"" + got.error().Text() + "\", expected \"" +
         want.Text() + "\"");
  }
}

void checkErrorPath(const Input& in, int64_t status, const Result<Map>& got) {
  const auto ct = in.headers.find("content-type");
  const bool xml = ct != in.headers.end() && ct->second == "text/xml;charset=utf-8";
  Result<Map> body = Map{};
  if (xml) {
    Value root;
    if (auto doc = tg::client::XmlToMap(in.body)) {
      if (const Value* e = find(*doc, "Error")) root = *e;
    }
    body = asMap(root);
  } else {
    body = asMap(readJson(in.body));
  }
  if (!body.ok()) return expectError(got, body.error(), "error path");

  if (got.ok()) Fail("an error status succeeded: " + describe(got));
  const tg::client::SDKError* sdk = got.error().Sdk();
  if (sdk == nullptr) Fail("error status without an SDKError: " + got.error().Text());
  if (sdk->StatusCode != status) Fail("SDKError status differs from the response's");
  const std::string code = tg::PrintForm(pick(*body, "Code", "code", xml));
  if (sdk->Code != code) Fail("SDKError code \"" + sdk->Code.value_or("(unset)") + "\", expected \"" + code + "\"");
  const std::string message = "code: " + std::to_string(status) + ", " +
                              tg::PrintForm(pick(*body, "Message", "message", xml)) +
                              " request id: " +
                              tg::PrintForm(pick(*body, "RequestId", "requestId", xml));
  if (sdk->Message != message) Fail("SDKError message \"" + sdk->Message.value_or("(unset)") + "\"");
  if (got.error().Text() != sdk->Error()) Fail("the error's text is not the SDKError's");
  auto data = tg::ParseJson(sdk->Data.value_or(""));
  const Map* dataMap = data.ok() ? data->As<Map>() : nullptr;
  const Value* dataStatus = dataMap ? find(*dataMap, "statusCode") : nullptr;
  if (dataStatus == nullptr || !(*dataStatus == Value(NumberText{std::to_string(status)}))) {
    Fail("SDKError data does not carry the response status: " + sdk->Data.value_or("(unset)"));
  }
}

void checkSuccessPath(const Input& in, int64_t status, const Result<Map>& got,
                      const tg::StreamPtr& stream) {
  const std::string type = in.bodyType.value_or("");
  Result<Value> body = Value();
  if (type == "binary") {
    body = Value(stream);
  } else if (type == "json") {
    Result<Map> m = asMap(readJson(in.body));
    body = m.ok() ? Result<Value>(Value(*m)) : Result<Value>(m.error());
  } else if (type == "array") {
    body = readJson(in.body);
  } else if (type == "byte") {
    body = Value(base64(in.body));
  } else {
    body = Value(tg::ToValidUtf8(in.body));
  }
  if (!body.ok()) return expectError(got, body.error(), "success path");
  if (!got.ok()) Fail("success path failed: " + got.error().Text());

  // Normalisation writes JSON, so names and values that are not valid UTF-8 come back
  // with U+FFFD, and names that then collide keep the later value.
  Map headers;
  for (const auto& [name, value] : in.headers) {
    if (type == "binary") {
      headers.emplace(name, Value(value));
    } else {
      headers[tg::ToValidUtf8(name)] = value ? Value(tg::ToValidUtf8(*value)) : Value();
    }
  }
  const Value statusValue = type == "binary" ? Value(status) : Value(NumberText{std::to_string(status)});
  const Map want{{"body", *body}, {"headers", headers}, {"statusCode", statusValue}};
  if (!(*got == want)) {
    Fail("result differs:\n  got  " + tg::PrintForm(*got) + "\n  want " + tg::PrintForm(want));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tg::fuzz::Begin("response_fuzz", 400, data, size);
  const Input in = decode(input);
  tg::StreamPtr stream;
  const Result<Map> got = run(in, &stream);
  if (describe(run(in, nullptr)) != describe(got) && in.bodyType != "binary") {
    Fail("two runs differ");
  }
  const int64_t status = in.status.value_or(0);
  if (status >= 400 && status <= 599) {
    checkErrorPath(in, status, got);
  } else {
    checkSuccessPath(in, status, got, stream);
  }
  return 0;
}
