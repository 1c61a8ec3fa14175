// Client: holds the configuration and credential, and runs calls on the signed-request
// route.
//
//   client::InitProcess();   // once, first thing in main
//   Client client;
//   if (Status s = client.Init(&config); !s.ok()) ...
//   Result<Map> result = client.CallApi(&params, &request, &runtime);
#pragma once

#include <functional>
#include <memory>

#include "client/models.h"
#include "client/transport/exchange.h"
#include "client/transport/http.h"
#include "common/result.h"
#include "common/value.h"
#include "credentials/credential.h"

namespace tg::client {

// Readies the process for calls: the libraries under the exchange are set up once, before
// any thread starts. Programs call it first thing in main; nothing calls it again.
void InitProcess();

// Whether DEBUG asks for the exchange trace ("acs" among its words), read at start.
bool DebugTraceOn();

class Client {
 public:
  OptString Endpoint;
  OptString RegionId;
  OptString Protocol;
  OptString Method;
  OptString UserAgent;
  OptString EndpointRule;
  std::optional<StringMap> EndpointMap;
  OptString Suffix;
  OptInt ReadTimeout;
  OptInt ConnectTimeout;
  OptString HttpProxy;
  OptString HttpsProxy;
  OptString Socks5Proxy;
  OptString Socks5NetWork;
  OptString NoProxy;
  OptString Network;
  OptString ProductId;
  OptInt MaxIdleConns;
  OptString EndpointType;
  OptString OpenPlatformEndpoint;
  std::shared_ptr<credentials::Credential> Credential;
  OptString SignatureVersion;
  OptString SignatureAlgorithm;
  // One-shot headers: taken and cleared by the next RPC-style attempt.
  std::optional<StringMap> Headers;
  std::shared_ptr<client::GlobalParameters> GlobalParameters;
  OptString Key;
  OptString Cert;
  OptString Ca;

  // Seams, so tests can replace the network, the clock's sleep and the random source.
  using Exchange = std::function<Result<transport::Response>(transport::Request&, const Map&)>;
  Exchange exchange = transport::DoRequest;
  std::function<void(int64_t seconds)> sleep;       // default: really sleep
  std::function<int64_t(int64_t bound)> randomBelow;  // default: process-wide generator

  // Takes the configuration; writes only its Type. A null config is "ParameterMissing".
  Status Init(Config* config);

  // The single entry point of a call. Only the exact algorithm name "v2" leaves the
  // signed-request route, and that older route is not part of this tool.
  Result<Map> CallApi(const Params* params, const OpenApiRequest* request,
                      const RuntimeOptions* runtime);

  // Validates, builds the runtime map and runs attempts under the retry policy.
  Result<Map> DoRequest(const Params& params, const OpenApiRequest& request,
                        const RuntimeOptions& runtime);

  Result<OptString> GetAccessKeyId() const;
  Result<OptString> GetAccessKeySecret() const;
  Result<OptString> GetSecurityToken() const;
};

// A whole call as the tool's commands make it, so tests can answer in the service's place.
using CallFn = std::function<Result<Map>(Client&, const Params&, const OpenApiRequest&,
                                         const RuntimeOptions&)>;

// The real call: the client's CallApi.
Result<Map> CallThroughClient(Client& client, const Params& params,
                              const OpenApiRequest& request, const RuntimeOptions& runtime);

// True for: no value, a null pointer/map/list, and the empty text held directly.
bool IsUnset(const Value& value);

// The default when IsUnset(value), else the value.
Value DefaultAny(const Value& value, const Value& defaultValue);

// Flattens a parameter map into query strings: a.b for nested objects, a.1 for list
// positions; numbers keep their literal text, invalid UTF-8 becomes U+FFFD.
StringMap Query(const Map& params);

}  // namespace tg::client
