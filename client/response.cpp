#include "client/response.h"

#include <cstdint>
#include <string>
#include <utility>

#include "client/sdk_error.h"
#include "client/xml.h"
#include "common/json.h"

namespace tg::client {
namespace {

// The one content type the service uses for XML error bodies, matched byte for byte:
// any other spelling of it is read as JSON.
constexpr const char* kXmlContentType = "text/xml;charset=utf-8";

bool isXmlBody(const transport::Response& response) {
  auto it = response.Headers.find("content-type");
  return it != response.Headers.end() && it->second == kXmlContentType;
}

Result<Map> readErrorBody(const transport::Response& response, bool xml) {
  if (xml) {
    auto text = ReadAsString(response.Body);
    if (!text.ok()) return text.error();
    Value root;
    if (auto doc = XmlToMap(*text)) {
      if (auto it = doc->find("Error"); it != doc->end()) root = std::move(it->second);
    }
    return AssertAsMap(root);
  }
  auto json = ReadAsJSON(response.Body);
  if (!json.ok()) return json.error();
  return AssertAsMap(*json);
}

// The value under the preferred key, else under the fallback key. An empty JSON string
// counts as missing; an empty XML element is a value the server chose to send.
Value pick(const Map& body, const char* preferred, const char* fallback, bool xml) {
  if (auto it = body.find(preferred); it != body.end() && !it->second.IsAbsent()) {
    const auto* s = it->second.As<std::string>();
    if (xml || s == nullptr || !s->empty()) return it->second;
  }
  auto it = body.find(fallback);
  return it == body.end() ? Value() : it->second;
}

tg::Error errorFromBody(Map body, int64_t status, bool xml) {
  body["statusCode"] = status;
  Map detail;
  detail["code"] = PrintForm(pick(body, "Code", "code", xml));
  const std::string message = PrintForm(pick(body, "Message", "message", xml));
  const Value requestId = pick(body, "RequestId", "requestId", xml);
  // "code: <status>, <message> request id: <id>", no comma before "request id": the
  // provider's own form, which support asks for when a call is refused.
  detail["message"] = "code: " + std::to_string(status) + ", " + message +
                      " request id: " + PrintForm(requestId);
  detail["description"] = PrintForm(pick(body, "Description", "description", xml));
  detail["accessDeniedDetail"] = pick(body, "AccessDeniedDetail", "accessDeniedDetail", xml);
  detail["data"] = std::move(body);
  std::shared_ptr<SDKError> sdk = NewSDKError(detail);
  sdk->ServiceMessage = message;
  if (!requestId.IsAbsent()) sdk->RequestId = PrintForm(requestId);
  return AsError(std::move(sdk));
}

Map headerMap(const StringMap& headers) {
  Map out;
  for (const auto& [name, value] : headers) out.emplace(name, Value(value));
  return out;
}

Result<Value> readSuccessBody(const StreamPtr& body, const OptString& bodyType) {
  const std::string type = bodyType.value_or("");
  if (type == "byte") {
    auto bytes = ReadAsBytes(body);
    if (!bytes.ok()) return bytes.error();
    return Value(Bytes{std::move(*bytes)});
  }
  if (type == "json") {
    auto json = ReadAsJSON(body);
    if (!json.ok()) return json.error();
    auto map = AssertAsMap(*json);
    if (!map.ok()) return map.error();
    return Value(std::move(*map));
  }
  if (type == "array") return ReadAsJSON(body);
  auto text = ReadAsString(body);
  if (!text.ok()) return text.error();
  return Value(std::move(*text));
}

}  // namespace

Result<Map> HandleResponse(Result<transport::Response> response, const Params& params) {
  if (!response.ok()) return response.error();
  const transport::Response& res = *response;
  const int64_t status = res.StatusCode.value_or(0);

  if (status >= 400 && status <= 599) {
    const bool xml = isXmlBody(res);
    auto body = readErrorBody(res, xml);
    if (!body.ok()) return body.error();
    return errorFromBody(std::move(*body), status, xml);
  }

  if (params.BodyType == "binary") {
    // The caller reads and closes the stream itself, so nothing is normalised.
    return Map{{"body", Value(res.Body)}, {"headers", headerMap(res.Headers)},
               {"statusCode", status}};
  }
  auto body = readSuccessBody(res.Body, params.BodyType);
  if (!body.ok()) return body.error();
  Map raw{{"body", std::move(*body)}, {"headers", headerMap(res.Headers)},
          {"statusCode", status}};
  Map result;
  if (Status st = Convert(raw, result); !st.ok()) return st.error();
  return result;
}

Result<std::string> ReadAsBytes(const StreamPtr& stream) {
  if (!stream) return std::string();
  auto bytes = stream->ReadAll();
  stream->Close();
  return bytes;
}

Result<std::string> ReadAsString(const StreamPtr& stream) { return ReadAsBytes(stream); }

Result<Value> ReadAsJSON(const StreamPtr& stream) {
  auto bytes = ReadAsBytes(stream);
  if (!bytes.ok()) return bytes.error();
  if (bytes->empty()) return Value();
  return ParseJson(*bytes);
}

// Both checks end in " is not a <type>" after the rejected value's print form, so one
// pattern in a log filter catches every body of the wrong shape.
Result<Map> AssertAsMap(const Value& value) {
  if (const auto* map = value.As<Map>()) return *map;
  return Error(PrintForm(value) + " is not a map");
}

Result<std::string> AssertAsBytes(const Value& value) {
  if (const auto* bytes = value.As<Bytes>()) return bytes->data;
  return Error(PrintForm(value) + " is not a byte sequence");
}

Status Convert(const Value& in, Map& out) {
  // The writer cannot fail on the values this route builds; should it, the reader
  // reports the empty text instead.
  auto text = WriteJson(in);
  auto parsed = ParseJsonLenient(text.ok() ? *text : std::string());
  if (!parsed.ok()) return parsed.error();
  if (parsed->IsAbsent()) {
    out.clear();
    return Status::Ok();
  }
  auto map = AssertAsMap(*parsed);
  if (!map.ok()) return map.error();
  out = std::move(*map);
  return Status::Ok();
}

}  // namespace tg::client
