#include "credentials/credential.h"

#include <string>
#include <utility>

#include "common/text.h"

namespace tg::credentials {
namespace {

class AccessKeyCredential final : public Credential {
 public:
  AccessKeyCredential(std::string id, std::string secret)
      : id_(std::move(id)), secret_(std::move(secret)) {}

  Result<OptString> GetAccessKeyId() const override { return OptString(id_); }
  Result<OptString> GetAccessKeySecret() const override { return OptString(secret_); }
  OptString GetBearerToken() const override { return std::string(); }
  Result<std::shared_ptr<CredentialModel>> GetCredential() const override {
    return std::make_shared<CredentialModel>(CredentialModel{
        .AccessKeyId = id_, .AccessKeySecret = secret_, .Type = "access_key"});
  }
  // Present and empty, so callers can tell "no token" from "could not ask".
  Result<OptString> GetSecurityToken() const override { return OptString(std::string()); }
  OptString GetType() const override { return "access_key"; }

 private:
  const std::string id_;
  const std::string secret_;
};

class StsTokenCredential final : public Credential {
 public:
  StsTokenCredential(std::string id, std::string secret, std::string token)
      : id_(std::move(id)), secret_(std::move(secret)), token_(std::move(token)) {}

  Result<OptString> GetAccessKeyId() const override { return OptString(id_); }
  Result<OptString> GetAccessKeySecret() const override { return OptString(secret_); }
  OptString GetBearerToken() const override { return std::string(); }
  Result<std::shared_ptr<CredentialModel>> GetCredential() const override {
    return std::make_shared<CredentialModel>(CredentialModel{.AccessKeyId = id_,
                                                             .AccessKeySecret = secret_,
                                                             .SecurityToken = token_,
                                                             .Type = "sts"});
  }
  Result<OptString> GetSecurityToken() const override { return OptString(token_); }
  OptString GetType() const override { return "sts"; }

 private:
  const std::string id_;
  const std::string secret_;
  const std::string token_;
};

}  // namespace

// The texts name the missing field or the type exactly as the provider's credential library
// does, so a configuration mistake reads the same here as in its other tools.
Result<std::shared_ptr<Credential>> NewCredential(const Config& config) {
  const std::string type = config.Type.value_or("");
  if (type == "access_key" || type == "sts") {
    if (IsUnsetOrEmpty(config.AccessKeyId)) return Error("AccessKeyId cannot be empty");
    if (IsUnsetOrEmpty(config.AccessKeySecret)) return Error("AccessKeySecret cannot be empty");
    if (type == "access_key") {
      return std::shared_ptr<Credential>(
          std::make_shared<AccessKeyCredential>(*config.AccessKeyId, *config.AccessKeySecret));
    }
    if (IsUnsetOrEmpty(config.SecurityToken)) return Error("SecurityToken cannot be empty");
    return std::shared_ptr<Credential>(std::make_shared<StsTokenCredential>(
        *config.AccessKeyId, *config.AccessKeySecret, *config.SecurityToken));
  }
  // The remaining kinds the provider defines fetch their material from elsewhere (a
  // metadata service, a role, a file); this tool never configures them. They get a text of
  // their own because the fixed list below is the provider's wording, not what we accept.
  if (type == "bearer" || type == "ecs_ram_role" || type == "ram_role_arn" ||
      type == "rsa_key_pair" || type == "oidc_role_arn" || type == "credentials_uri") {
    return Error("credential type " + type + " is not supported");
  }
  return Error("Invalid type option, support: access_key, sts, ecs_ram_role, ram_role_arn, rsa_key_pair");
}

}  // namespace tg::credentials
