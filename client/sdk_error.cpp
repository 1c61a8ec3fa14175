#include "client/sdk_error.h"

#include "common/json.h"
#include "common/text.h"

namespace tg::client {
namespace {

// "statusCode" may arrive as an integer or as decimal text; anything else leaves it alone.
std::optional<int64_t> statusFrom(const Value& v) {
  if (const auto* i = v.As<int64_t>()) return *i;
  const auto* s = v.As<std::string>();
  if (s == nullptr) return std::nullopt;
  const IntReading n = ReadInt64(*s);
  if (!n.ok()) return std::nullopt;
  return n.value;
}

const Value* find(const Map& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

const std::string& SDKError::Error() const {
  if (!errMsg_) {
    // The five-line form the provider's SDKs print. The command writes it after "panic: ",
    // and journal filters key on the "   Code: " line, so labels and indent stay fixed.
    errMsg_ = "SDKError:\n   StatusCode: " + std::to_string(StatusCode.value_or(0)) +
              "\n   Code: " + Code.value_or("") + "\n   Message: " + Message.value_or("") +
              "\n   Data: " + Data.value_or("") + "\n";
  }
  return *errMsg_;
}

std::shared_ptr<SDKError> NewSDKError(const Map& detail) {
  auto e = std::make_shared<SDKError>();
  if (const Value* code = find(detail, "code")) {
    if (const auto* i = code->As<int64_t>()) e->Code = std::to_string(*i);
    if (const auto* s = code->As<std::string>()) e->Code = *s;
  }
  if (const Value* message = find(detail, "message"); message && !message->IsAbsent()) {
    e->Message = PrintForm(*message);
  }
  if (const Value* description = find(detail, "description");
      description && !description->IsAbsent()) {
    e->Description = PrintForm(*description);
  }
  if (const Value* denied = find(detail, "accessDeniedDetail")) {
    if (const auto* m = denied->As<Map>()) e->AccessDeniedDetail = *m;
  }
  if (const Value* data = find(detail, "data"); data && !data->IsAbsent()) {
    if (const auto* m = data->As<Map>()) {
      if (const Value* status = find(*m, "statusCode")) {
        if (auto n = statusFrom(*status)) e->StatusCode = n;
      }
    }
    auto text = WriteJson(*data);
    e->Data = std::string(Trim(text.ok() ? *text : std::string_view(), kCSpace));
  }
  if (const Value* status = find(detail, "statusCode")) {
    if (auto n = statusFrom(*status)) e->StatusCode = n;
  }
  return e;
}

tg::Error AsError(std::shared_ptr<const SDKError> sdk) {
  std::string text = sdk->Error();
  return tg::Error(std::move(text), std::move(sdk));
}

}  // namespace tg::client
