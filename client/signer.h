// Request signing: every attempt builds a fresh Request and signs it with the ACS3 scheme.
//
//   Result<transport::Request> r = BuildRequest(client, params, request);
//   // r->Headers["Authorization"] == "ACS3-HMAC-SHA256 Credential=...,SignedHeaders=...,Signature=..."
#pragma once

#include <concepts>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/client.h"
#include "client/models.h"
#include "client/transport/http.h"
#include "common/result.h"
#include "common/value.h"

namespace tg::client {

inline constexpr std::string_view kDefaultSignatureAlgorithm = "ACS3-HMAC-SHA256";

// The request half of one attempt: a new date, nonce and signature each time. Takes and
// clears the client's one-shot headers on RPC-style requests.
Result<transport::Request> BuildRequest(Client& client, const Params& params,
                                        const OpenApiRequest& request);

// The "Authorization" value for the request as it stands. A null key id or secret is
// passed as the empty string.
std::string GetAuthorization(const transport::Request& request, std::string_view algorithm,
                             std::string_view hashedPayload, std::string_view accessKeyId,
                             std::string_view accessKeySecret);

// Raw digest / signature bytes for the named algorithm ("ACS3-HMAC-SHA256",
// "ACS3-HMAC-SM3", "ACS3-RSA-SHA256"); empty for any other name.
std::string Hash(std::string_view data, std::string_view algorithm);
std::string SignatureMethod(std::string_view secret, std::string_view stringToSign,
                            std::string_view algorithm);

// The current UTC time as YYYY-MM-DDThh:mm:ssZ.
std::string GetTimestamp();
// 32 lower-case hex characters, distinct for every call in the process.
std::string GetNonce();
// Built once at process start: "AlibabaCloud (linux; amd64) GCC/12.2.0 Core/0.01 TrafficGuard/1".
const std::string& DefaultUserAgent();

// One argument of Merge: a header or query map, or any other value, which is read as a
// map of strings by writing it as JSON and reading it back.
class MergeArg {
 public:
  MergeArg(const StringMap& map) : map_(&map) {}  // NOLINT: implicit by design
  MergeArg(const std::optional<StringMap>& map)   // NOLINT
      : map_(map ? &*map : nullptr) {}
  template <class T>
    requires std::constructible_from<Value, T>
  MergeArg(T&& value) : value_(Value(std::forward<T>(value))) {}  // NOLINT

  const StringMap* map() const { return map_; }
  const std::optional<Value>& value() const { return value_; }

 private:
  const StringMap* map_ = nullptr;
  std::optional<Value> value_;
};

// Later arguments override earlier ones key by key. Null map entries and empty texts of
// other values neither add nor remove anything; an argument that does not read back as
// a map of strings ends the merge, leaving out it and everything after it.
StringMap Merge(std::initializer_list<MergeArg> args);

// Form body: flattened as Query does, sorted, percent-encoded with "+" for a space.
std::string ToForm(const Map& body);
// JSON body: texts, bytes and streams as they are, anything else as JSON text ("" when
// it cannot be written).
std::string ToJSONString(const Value& body);

}  // namespace tg::client
