#include "client/client.h"

#include "client/transport/process_state.h"

#include <string>

#include "client/sdk_error.h"
#include "common/json.h"
#include "common/text.h"

namespace tg::client {
namespace {

// "ParameterMissing" is the code the provider's SDKs use for a missing argument, so
// callers that switch on Code treat it like theirs.
tg::Error parameterMissing(const char* message) {
  return AsError(NewSDKError(Map{{"code", "ParameterMissing"}, {"message", message}}));
}

}  // namespace

void InitProcess() { transport::GlobalInit(); }

bool DebugTraceOn() { return transport::ProcessState::Get().TraceOn(); }

Status Client::Init(Config* config) {
  if (config == nullptr) return parameterMissing("'config' can not be unset");

  if (!IsUnsetOrEmpty(config->AccessKeyId) && !IsUnsetOrEmpty(config->AccessKeySecret)) {
    config->Type = IsUnsetOrEmpty(config->SecurityToken) ? "access_key" : "sts";
    auto credential = credentials::NewCredential(credentials::Config{
        .Type = config->Type,
        .AccessKeyId = config->AccessKeyId,
        .AccessKeySecret = config->AccessKeySecret,
        .SecurityToken = config->SecurityToken,
    });
    if (!credential.ok()) return credential.error();
    Credential = std::move(credential.value());
  } else if (config->Credential) {
    Credential = config->Credential;
  }
  // Without key material or a ready credential the client stays without one: requests
  // then go out signed with empty keys and the service refuses them.

  Endpoint = config->Endpoint;
  EndpointType = config->EndpointType;
  Network = config->Network;
  Suffix = config->Suffix;
  Protocol = config->Protocol;
  Method = config->Method;
  RegionId = config->RegionId;
  UserAgent = config->UserAgent;
  ReadTimeout = config->ReadTimeout;
  ConnectTimeout = config->ConnectTimeout;
  HttpProxy = config->HttpProxy;
  HttpsProxy = config->HttpsProxy;
  NoProxy = config->NoProxy;
  Socks5Proxy = config->Socks5Proxy;
  Socks5NetWork = config->Socks5NetWork;
  MaxIdleConns = config->MaxIdleConns;
  SignatureVersion = config->SignatureVersion;
  SignatureAlgorithm = config->SignatureAlgorithm;
  GlobalParameters = config->GlobalParameters;
  Key = config->Key;
  Cert = config->Cert;
  Ca = config->Ca;
  return Status::Ok();
}

Result<Map> Client::CallApi(const Params* params, const OpenApiRequest* request,
                            const RuntimeOptions* runtime) {
  if (params == nullptr) return parameterMissing("'params' can not be unset");
  if (SignatureAlgorithm != "v2") {
    static const OpenApiRequest kNoRequest;
    static const RuntimeOptions kNoOptions;
    return DoRequest(*params, request ? *request : kNoRequest, runtime ? *runtime : kNoOptions);
  }
  // The older "v2" signature and its RPC/ROA routes are never configured by this tool. A
  // plain error, not an SDKError: nothing was sent, and the text names the setting to change.
  return tg::Error("signature algorithm v2 is not supported");
}

Result<OptString> Client::GetAccessKeyId() const {
  if (!Credential) return OptString(std::string());
  return Credential->GetAccessKeyId();
}

Result<OptString> Client::GetAccessKeySecret() const {
  if (!Credential) return OptString(std::string());
  return Credential->GetAccessKeySecret();
}

Result<OptString> Client::GetSecurityToken() const {
  if (!Credential) return OptString(std::string());
  return Credential->GetSecurityToken();
}

Result<Map> CallThroughClient(Client& client, const Params& params,
                              const OpenApiRequest& request, const RuntimeOptions& runtime) {
  return client.CallApi(&params, &request, &runtime);
}

bool IsUnset(const Value& value) {
  if (value.IsAbsent()) return true;
  if (const auto* s = value.As<std::string>()) return s->empty();
  if (const auto* stream = value.As<StreamPtr>()) return *stream == nullptr;
  return false;
}

Value DefaultAny(const Value& value, const Value& defaultValue) {
  return IsUnset(value) ? defaultValue : value;
}

namespace {

std::string scalarText(const Value& v) {
  if (const auto* s = v.As<std::string>()) return *s;
  if (const auto* n = v.As<NumberText>()) return n->text;
  if (const auto* b = v.As<bool>()) return *b ? "true" : "false";
  return PrintForm(v);
}

void flatten(const Value& value, const std::string& prefix, StringMap& out);

void flattenObject(const Map& object, const std::string& prefix, StringMap& out) {
  for (const auto& [name, member] : object) {
    flatten(member, prefix.empty() ? name : prefix + "." + name, out);
  }
}

void flatten(const Value& value, const std::string& prefix, StringMap& out) {
  if (value.IsAbsent()) return;
  if (const auto* list = value.As<List>()) {
    for (size_t i = 0; i < list->size(); ++i) {
      const Value& element = (*list)[i];
      const std::string name = prefix + "." + std::to_string(i + 1);
      // A null element adds nothing, like a null member.
      if (element.IsAbsent()) continue;
      if (const auto* object = element.As<Map>()) {
        flattenObject(*object, name, out);
      } else {
        out[name] = scalarText(element);
      }
    }
    return;
  }
  if (const auto* object = value.As<Map>()) {
    flattenObject(*object, prefix, out);
    return;
  }
  out[prefix] = scalarText(value);
}

}  // namespace

StringMap Query(const Map& params) {
  // The round trip through JSON text is what turns the caller's values into the forms the
  // service expects: numbers as their literal text, invalid UTF-8 replaced.
  StringMap out;
  auto text = WriteJson(params);
  if (!text.ok()) return out;
  auto parsed = ParseJson(*text);
  if (!parsed.ok()) return out;
  const auto* object = parsed->As<Map>();
  if (object == nullptr) return out;
  for (const auto& [name, value] : *object) flatten(value, name, out);
  return out;
}

}  // namespace tg::client
