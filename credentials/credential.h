// The credential that supplies key id, secret and security token to the request signer.
//
//   auto c = NewCredential(Config{.Type = "access_key", .AccessKeyId = "id",
//                                 .AccessKeySecret = "secret"});
//   if (c.ok()) (*c)->GetCredential();   // a fresh snapshot each time
#pragma once

#include <memory>

#include "common/result.h"
#include "common/value.h"

namespace tg::credentials {

// Which kind of credential to make, and its material.
struct Config {
  OptString Type;
  OptString AccessKeyId;
  OptString AccessKeySecret;
  OptString OIDCProviderArn;
  OptString OIDCTokenFilePath;
  OptString RoleArn;
  OptString RoleSessionName;
  OptString PublicKeyId;
  OptString RoleName;
  OptInt SessionExpiration;
  OptString PrivateKeyFile;
  OptString BearerToken;
  OptString SecurityToken;
  OptInt RoleSessionExpiration;
  OptString Policy;
  OptString Host;
  OptInt Timeout;
  OptInt ConnectTimeout;
  OptString Proxy;
  std::optional<double> InAdvanceScale;
  OptString Url;
  OptString STSEndpoint;
  OptString ExternalId;
};

// A snapshot of a credential's material, taken once per signed request.
struct CredentialModel {
  OptString AccessKeyId;
  OptString AccessKeySecret;
  OptString SecurityToken;
  OptString BearerToken;
  OptString Type;
};

class Credential {
 public:
  virtual ~Credential() = default;
  virtual Result<OptString> GetAccessKeyId() const = 0;
  virtual Result<OptString> GetAccessKeySecret() const = 0;
  virtual OptString GetBearerToken() const = 0;
  virtual Result<std::shared_ptr<CredentialModel>> GetCredential() const = 0;
  virtual Result<OptString> GetSecurityToken() const = 0;
  virtual OptString GetType() const = 0;
};

// Builds a credential of the configured kind. Only "access_key" and "sts" are built here;
// the other kinds the provider defines are refused as unsupported.
Result<std::shared_ptr<Credential>> NewCredential(const Config& config);

}  // namespace tg::credentials
