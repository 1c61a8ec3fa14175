// The records through which a caller configures the client and describes one call.
// Every field is nullable: unset is distinct from the empty text, 0 and false.
//
//   Config config{.AccessKeyId = id, .AccessKeySecret = secret, .Endpoint = host};
//   Params params{.Action = "ListInstancesTrafficPackages", .Version = "2020-06-01", ...};
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "client/validate.h"
#include "common/value.h"
#include "credentials/credential.h"

namespace tg::client {

// Headers and query parameters added to every request of a client.
struct GlobalParameters {
  std::optional<StringMap> Headers;
  std::optional<StringMap> Queries;
};

struct Config {
  OptString AccessKeyId;
  OptString AccessKeySecret;
  OptString SecurityToken;
  OptString Protocol;
  OptString Method;
  OptString RegionId;
  OptInt ReadTimeout;     // milliseconds
  OptInt ConnectTimeout;  // seconds
  OptString HttpProxy;
  OptString HttpsProxy;
  std::shared_ptr<credentials::Credential> Credential;
  OptString Endpoint;
  OptString NoProxy;
  OptInt MaxIdleConns;
  OptString Network;
  OptString UserAgent;
  OptString Suffix;
  OptString Socks5Proxy;
  OptString Socks5NetWork;
  OptString EndpointType;
  OptString OpenPlatformEndpoint;
  OptString Type;
  OptString SignatureVersion;
  OptString SignatureAlgorithm;
  // Shared with the caller, not copied.
  std::shared_ptr<client::GlobalParameters> GlobalParameters;
  OptString Key;
  OptString Cert;
  OptString Ca;
};

// What operation to call and how to read its answer.
struct Params {
  OptString Action;
  OptString Version;
  OptString Protocol;
  OptString Pathname;
  OptString Method;
  OptString AuthType;
  OptString BodyType;
  OptString ReqBodyType;
  OptString Style;

  static const std::array<validation::FieldRule<Params>, 8> kValidation;
};

// Everything but Style must be set before a call goes out; an empty text still counts as set.
inline const std::array<validation::FieldRule<Params>, 8> Params::kValidation{
    validation::Field<&Params::Action>("Action", {.require = true}),
    validation::Field<&Params::Version>("Version", {.require = true}),
    validation::Field<&Params::Protocol>("Protocol", {.require = true}),
    validation::Field<&Params::Pathname>("Pathname", {.require = true}),
    validation::Field<&Params::Method>("Method", {.require = true}),
    validation::Field<&Params::AuthType>("AuthType", {.require = true}),
    validation::Field<&Params::BodyType>("BodyType", {.require = true}),
    validation::Field<&Params::ReqBodyType>("ReqBodyType", {.require = true}),
};

struct OpenApiRequest {
  std::optional<StringMap> Headers;
  std::optional<StringMap> Query;
  Value Body;         // absent: no body
  StreamPtr Stream;   // wins over Body
  std::optional<StringMap> HostMap;
  OptString EndpointOverride;
};

// Per-call runtime settings; unset fields fall back to the client's, then to defaults.
struct RuntimeOptions {
  OptBool Autoretry;
  OptBool IgnoreSSL;
  OptString Key;
  OptString Cert;
  OptString Ca;
  OptInt MaxAttempts;
  OptString BackoffPolicy;
  OptInt BackoffPeriod;   // seconds
  OptInt ReadTimeout;     // milliseconds
  OptInt ConnectTimeout;  // seconds
  OptString LocalAddr;    // accepted, not applied
  OptString HttpProxy;
  OptString HttpsProxy;
  OptString NoProxy;
  OptInt MaxIdleConns;
  OptString Socks5Proxy;
  OptString Socks5NetWork;
  OptBool KeepAlive;      // accepted, not applied
};

}  // namespace tg::client
