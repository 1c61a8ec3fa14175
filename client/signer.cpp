/*
 * Builds and signs API requests. BuildRequest merges queries and headers, encodes the body and
 * hashes it with the signature algorithm. Unless the call is anonymous, it then adds the
 * credential's headers and an Authorization header. The signature covers a canonical request made
 * of the method, the path, the query, the selected lower-cased headers and their names, and the
 * payload hash. That text is hashed again into the string to sign, which is signed by HMAC or RSA.
 * Timestamps and nonces come from the wall clock, a process-wide counter and a random draw.
 */
#include "client/signer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <utility>

#include "client/crypto.h"
#include "client/response.h"
#include "client/signer_internal.h"
#include "common/escape.h"
#include "common/json.h"
#include "common/random.h"
#include "common/text.h"

namespace tg::client {
namespace {

#if defined(__x86_64__)
// The architecture token of the user agent is fixed at compile time from the predefined macros;
// any other target sends "unknown".
#define TG_TARGET_ARCH "amd64"
#elif defined(__aarch64__)
#define TG_TARGET_ARCH "arm64"
#elif defined(__i386__)
#define TG_TARGET_ARCH "386"
#elif defined(__arm__)
#define TG_TARGET_ARCH "arm"
#else
#define TG_TARGET_ARCH "unknown"
#endif

// Two levels are needed so that a macro argument is expanded before it is turned into text:
// TG_STR(__GNUC__) gives the number, not the macro's name.
#define TG_STR2(x) #x
#define TG_STR(x) TG_STR2(x)
#if defined(__clang__)
#define TG_RUNTIME_TOKEN \
  "Clang/" TG_STR(__clang_major__) "." TG_STR(__clang_minor__) "." TG_STR(__clang_patchlevel__)
#elif defined(__GNUC__)
#define TG_RUNTIME_TOKEN \
  "GCC/" TG_STR(__GNUC__) "." TG_STR(__GNUC_MINOR__) "." TG_STR(__GNUC_PATCHLEVEL__)
#else
#define TG_RUNTIME_TOKEN "C++/" TG_STR(__cplusplus)
#endif

int64_t wallClockMs() {
  using namespace std::chrono;
  // Milliseconds since the Unix epoch from the system clock, which can be set backwards; the nonce
  // pairs this value with a counter and a random number.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Fixed when the process starts, before any call; only read afterwards.
const int64_t kProcessStartMs = wallClockMs();
// Nonces made so far; each takes the next value, 1, 2, 3, ... across all threads.
std::atomic<int64_t> nonceCount{0};
// The shape the provider's SDKs send (system and arch, compiler, core version, then our own
// name); the service's request statistics tell callers apart by these tokens.
const std::string kDefaultUserAgent =
    "AlibabaCloud (linux; " TG_TARGET_ARCH ") " TG_RUNTIME_TOKEN " Core/0.01 TrafficGuard/1";

constexpr std::string_view kSha256Name = "ACS3-HMAC-SHA256";
constexpr std::string_view kSm3Name = "ACS3-HMAC-SM3";
constexpr std::string_view kRsaName = "ACS3-RSA-SHA256";

// The service applies "+" -> "%20", "*" -> "%2A", "%7E" -> "~" to the whole canonical
// query and to the path, which also reaches text that was never encoded (query keys, the
// path). One left-to-right pass gives the same result as the three replacements in turn:
// the inserted "%20" and "%2A" can never start a "%7E".
void appendWithReplacements(std::string& out, std::string_view raw) {
  // Example: "a+b*c%7Ed" becomes "a%20b%2Ac~d". A "%" that is not followed by "7E" is copied as it
  // is, and near the end of the text compare sees fewer than three characters and does not match.
  for (size_t i = 0; i < raw.size(); ++i) {
    const char ch = raw[i];
    if (ch == '+') {
      out.append("%20");
    } else if (ch == '*') {
      out.append("%2A");
    } else if (ch == '%' && raw.compare(i, 3, "%7E") == 0) {
      out.push_back('~');
      // Together with the loop's own increment, this moves past all three characters of "%7E".
      i += 2;
    } else {
      out.push_back(ch);
    }
  }
}

void appendCanonicalUri(std::string& out, const OptString& pathname) {
  // An unset or empty path signs as "/".
  if (!pathname || pathname->empty()) {
    out.push_back('/');
  } else {
    appendWithReplacements(out, *pathname);
  }
}

void appendDecimal(std::string& out, int64_t v) {
  // 24 bytes hold any int64_t in decimal (up to 19 digits plus a sign), so to_chars always has
  // room here.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void mergeInto(StringMap& out, const StringMap& in) {
  for (const auto& [key, value] : in) {
    // Unset values are skipped, so they never erase a key that an earlier source set; an empty
    // value that is set does overwrite it.
    if (value) out.insert_or_assign(key, value);
  }
}

// Reads a value other than a header map as a map of strings, the way the service's
// tooling does: through its JSON text. Non-text members make the read fail.
bool mergeValueInto(StringMap& out, const Value& value) {
  // An absent value merges nothing and counts as success.
  if (value.IsAbsent()) return true;
  auto text = WriteJson(value);
  if (!text.ok()) return false;
  auto parsed = ParseJson(*text);
  if (!parsed.ok()) return false;
  if (parsed->IsAbsent()) return true;
  const Map* map = parsed->As<Map>();
  if (map == nullptr) return false;
  for (const auto& [key, member] : *map) {
    // Every member is checked before any is copied, so a failed read leaves out untouched.
    if (!member.IsAbsent() && !member.Is<std::string>()) return false;
  }
  for (const auto& [key, member] : *map) {
    const auto* s = member.As<std::string>();
    // Empty texts are dropped here, unlike in mergeInto, which keeps an empty value that is set.
    if (s != nullptr && !s->empty()) out.insert_or_assign(key, *s);
  }
  return true;
}

std::string hexHash(std::string_view data, std::string_view algorithm) {
  return crypto::HexEncode(Hash(data, algorithm));
}

}  // namespace

std::string percentEncode(std::string_view value) {
  std::string out;
  // Three times the size covers the case where every byte is written as %XX.
  out.reserve(value.size() * 3);
  AppendPercentEncoded(out, value, "+");
  return out;
}

std::string getCanonicalQueryString(const StringMap& query) {
  std::string out;
  // Keys only go through the replacements, while values are percent-encoded; a key with an unset
  // value still appears as "key=".
  for (const auto& [key, value] : query) {
    out.push_back('&');
    appendWithReplacements(out, key);
    out.push_back('=');
    if (value) AppendPercentEncoded(out, *value, "%20");
  }
  // Removes the '&' added before the first pair, so "&a=1&b=2" becomes "a=1&b=2"; with no pairs
  // the text stays empty.
  out.erase(0, out.find_first_not_of('&'));
  return out;
}

CanonicalHeaders getCanonicalHeaders(const StringMap& headers) {
  // Keys are nearly always lower-case ASCII already; only the others get a lower-cased
  // copy, held in `lowered`, whose reserved size keeps the views into it valid.
  std::vector<std::string> lowered;
  lowered.reserve(headers.size());
  // (lower-cased name, trimmed value); sorting the pairs sorts the names and, within a
  // name, its values, which is the order the signature needs.
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  entries.reserve(headers.size());
  for (const auto& [key, value] : headers) {
    std::string_view name = key;
    // An upper-case ASCII byte or any byte from 0x80 up sends the key through unicodeToLower.
    if (std::any_of(key.begin(), key.end(), [](char ch) {
          return IsUpperAscii(ch) || static_cast<unsigned char>(ch) >= 0x80;
        })) {
      name = lowered.emplace_back(unicodeToLower(key));
    }
    // Only x-acs-* headers, host and content-type are signed; any other header, user-agent and
    // Authorization included, stays outside the signature.
    if (!name.starts_with("x-acs-") && name != "host" && name != "content-type") continue;
    // An unset value signs as empty.
    entries.emplace_back(name, value ? trimUnicodeSpace(*value) : std::string_view());
  }
  std::sort(entries.begin(), entries.end());

  CanonicalHeaders result;
  size_t textSize = 0;
  // Each entry needs its name, its value and two more bytes (':' plus a newline or ','), so this
  // size is enough for the text built below.
  for (const auto& [name, value] : entries) textSize += name.size() + value.size() + 2;
  result.text.reserve(textSize);
  result.signedHeaders.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [name, value] = entries[i];
    // A new name opens a "name:value" line and is listed once in signedHeaders. A repeat of that
    // name (two keys that lower-case alike) adds ",value" instead: X-Acs-A=2 and x-acs-a=1 give
    // "x-acs-a:1,2\n".
    if (i == 0 || name != entries[i - 1].first) {
      if (i != 0) result.text.push_back('\n');
      result.text.append(name).push_back(':');
      result.signedHeaders.emplace_back(name);
    } else {
      result.text.push_back(',');
    }
    result.text.append(value);
  }
  // Every line, the last included, ends in a newline.
  if (!entries.empty()) result.text.push_back('\n');
  return result;
}

std::string canonicalUri(const OptString& pathname) {
  std::string out;
  appendCanonicalUri(out, pathname);
  return out;
}

std::string canonicalRequest(const transport::Request& request, const CanonicalHeaders& headers,
                             std::string_view hashedPayload) {
  std::string out;
  out.reserve(256 + headers.text.size());
  if (request.Method) out.append(*request.Method);
  out.push_back('\n');
  appendCanonicalUri(out, request.Pathname);
  out.push_back('\n');
  out.append(getCanonicalQueryString(request.Query)).push_back('\n');
  // When any header is signed, headers.text already ends in a newline, so this adds an empty line
  // before the list of signed names.
  out.append(headers.text).push_back('\n');
  for (size_t i = 0; i < headers.signedHeaders.size(); ++i) {
    if (i != 0) out.push_back(';');
    out.append(headers.signedHeaders[i]);
  }
  out.push_back('\n');
  out.append(hashedPayload);
  return out;
}

std::string stringToSign(std::string_view algorithm, std::string_view canonical) {
  std::string out;
  // 65 is the newline plus the 64 hex characters of a 32-byte SHA-256 or SM3 digest.
  out.reserve(algorithm.size() + 65);
  out.append(algorithm).push_back('\n');
  out.append(hexHash(canonical, algorithm));
  return out;
}

std::string nonceText(int64_t processStartMs, int64_t threadId, int64_t nowMs, int64_t sequence,
                      int64_t random) {
  std::string out;
  out.reserve(96);
  // Example: start 1000, thread 42, now 1500, sequence 7 and random 99 give "1000-42-1500-7-99".
  appendDecimal(out, processStartMs);
  out.push_back('-');
  appendDecimal(out, threadId);
  out.push_back('-');
  appendDecimal(out, nowMs);
  out.push_back('-');
  appendDecimal(out, sequence);
  out.push_back('-');
  appendDecimal(out, random);
  return out;
}

// Reads how many nonces have been made so far, without taking one.
int64_t nonceSequence() { return nonceCount.load(); }

std::string formatTimestamp(int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // Breaks the time down in UTC; gmtime_r writes into the local tm rather than a shared buffer.
  gmtime_r(&t, &tm);
  // A fixed-width template whose digits put overwrites, so the separators stay in place.
  std::string out = "0000-00-00T00:00:00Z";
  auto put = [&out](size_t at, int v, int width) {
    // Writes the last width digits of v from right to left, zero-padded: put(5, 3, 2) writes "03".
    for (int i = width - 1; i >= 0; --i, v /= 10) out[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, tm.tm_year + 1900, 4);
  put(5, tm.tm_mon + 1, 2);
  put(8, tm.tm_mday, 2);
  put(11, tm.tm_hour, 2);
  put(14, tm.tm_min, 2);
  put(17, tm.tm_sec, 2);
  return out;
}

std::string GetTimestamp() {
  using namespace std::chrono;
  return formatTimestamp(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

std::string GetNonce() {
  // A thread keeps its id, and asking the kernel is a system call.
  thread_local const int64_t threadId = static_cast<int64_t>(::gettid());
  const int64_t now = wallClockMs();
  // fetch_add returns the value before the increment, so the first nonce gets 1, and no two calls
  // get the same sequence number.
  const int64_t sequence = nonceCount.fetch_add(1) + 1;
  const std::string text = nonceText(kProcessStartMs, threadId, now, sequence, RandomInt63());
  // The MD5 digest of the text, hex-encoded, is always 32 characters whatever the text's length.
  return crypto::HexEncode(crypto::Digest(crypto::DigestKind::kMd5, text));
}

const std::string& DefaultUserAgent() { return kDefaultUserAgent; }

std::string Hash(std::string_view data, std::string_view algorithm) {
  // The RSA name hashes with SHA-256 like the HMAC name does; an unknown name gives an empty
  // string, whose hex form is empty as well.
  if (algorithm == kSha256Name || algorithm == kRsaName) {
    return crypto::Digest(crypto::DigestKind::kSha256, data);
  }
  if (algorithm == kSm3Name) return crypto::Digest(crypto::DigestKind::kSm3, data);
  return std::string();
}

std::string SignatureMethod(std::string_view secret, std::string_view stringToSign,
                            std::string_view algorithm) {
  if (algorithm == kSha256Name) return crypto::Hmac(crypto::DigestKind::kSha256, secret, stringToSign);
  if (algorithm == kSm3Name) return crypto::Hmac(crypto::DigestKind::kSm3, secret, stringToSign);
  // For the RSA name the secret goes to RsaSha256Sign in place of an HMAC key; any other name
  // gives an empty signature.
  if (algorithm == kRsaName) return crypto::RsaSha256Sign(secret, stringToSign);
  return std::string();
}

std::string GetAuthorization(const transport::Request& request, std::string_view algorithm,
                             std::string_view hashedPayload, std::string_view accessKeyId,
                             std::string_view accessKeySecret) {
  // The canonical headers are computed once and used both in the canonical request and in
  // SignedHeaders, so the two lists always match.
  const CanonicalHeaders headers = getCanonicalHeaders(request.Headers);
  const std::string signature = crypto::HexEncode(SignatureMethod(
      accessKeySecret, stringToSign(algorithm, canonicalRequest(request, headers, hashedPayload)),
      algorithm));
  std::string out;
  out.reserve(algorithm.size() + accessKeyId.size() + signature.size() + 128);
  // Example result: "ACS3-HMAC-SHA256 Credential=id,SignedHeaders=host;x-acs-date,Signature=ab12".
  out.append(algorithm).append(" Credential=").append(accessKeyId).append(",SignedHeaders=");
  for (size_t i = 0; i < headers.signedHeaders.size(); ++i) {
    if (i != 0) out.push_back(';');
    out.append(headers.signedHeaders[i]);
  }
  out.append(",Signature=").append(signature);
  return out;
}

StringMap Merge(std::initializer_list<MergeArg> args) {
  StringMap out;
  for (const MergeArg& arg : args) {
    // A map argument merges its set values. A value argument goes through mergeValueInto, and a
    // value that fails to read stops the merge, so the arguments after it are not applied.
    if (arg.map() != nullptr) {
      mergeInto(out, *arg.map());
    } else if (arg.value() && !mergeValueInto(out, *arg.value())) {
      break;
    }
  }
  return out;
}

std::string ToForm(const Map& body) {
  // Query flattens the body into a string map. Keys and values are both percent-encoded, pairs are
  // joined by '&', and an unset value leaves "key=".
  const StringMap flat = Query(body);
  std::string out;
  for (const auto& [key, value] : flat) {
    if (!out.empty()) out.push_back('&');
    AppendPercentEncoded(out, key, "+");
    out.push_back('=');
    if (value) AppendPercentEncoded(out, *value, "+");
  }
  return out;
}

std::string ToJSONString(const Value& body) {
  // Texts and bytes pass through as they are instead of being quoted as JSON. A stream is read to
  // its end, and a stream that fails to read, or a value WriteJson rejects, gives an empty body.
  if (const auto* s = body.As<std::string>()) return *s;
  if (const auto* b = body.As<Bytes>()) return b->data;
  // A null text reference arrives as the absent value.
  if (body.IsAbsent()) return std::string();
  if (const auto* stream = body.As<StreamPtr>()) {
    if (*stream == nullptr) return std::string();
    auto all = (*stream)->ReadAll();
    return all.ok() ? std::move(all.value()) : std::string();
  }
  auto text = WriteJson(body);
  return text.ok() ? std::move(text.value()) : std::string();
}

namespace {

// The headers every request carries, ahead of the body's and the signature's; later
// sources win: ours, the client's global ones, the request's, then a one-shot set (RPC).
void baseHeaders(Client& client, const Params& params, const OpenApiRequest& request,
                 StringMap& headers) {
  const tg::client::GlobalParameters* global = client.GlobalParameters.get();
  // The map starts empty, so these defaults are placed first; mergeInto below overwrites them with
  // the global headers and then the request's.
  if (client.Endpoint) headers.emplace("host", *client.Endpoint);
  if (params.Version) headers.emplace("x-acs-version", *params.Version);
  if (params.Action) headers.emplace("x-acs-action", *params.Action);
  // A client user agent is appended to the default after a space instead of replacing it.
  if (client.UserAgent && !client.UserAgent->empty()) {
    headers.emplace("user-agent", kDefaultUserAgent + " " + *client.UserAgent);
  } else {
    headers.emplace("user-agent", kDefaultUserAgent);
  }
  headers.emplace("x-acs-date", GetTimestamp());
  headers.emplace("x-acs-signature-nonce", GetNonce());
  headers.emplace("accept", "application/json");
  if (global != nullptr && global->Headers) mergeInto(headers, *global->Headers);
  if (request.Headers) mergeInto(headers, *request.Headers);

  if (params.Style == "RPC") {
    // std::exchange takes the one-shot headers and clears them on the client, so they apply to
    // this one RPC request only.
    std::optional<StringMap> oneShot = std::exchange(client.Headers, std::nullopt);
    if (oneShot) mergeInto(headers, *oneShot);
  }
}

// The body in the form the action takes, and its content type.
Status requestBody(const Params& params, const OpenApiRequest& request, transport::Request& req) {
  StringMap& headers = req.Headers;
  // A stream takes precedence over any body and is read whole into memory.
  if (request.Stream != nullptr) {
    auto bytes = request.Stream->ReadAll();
    if (!bytes.ok()) return bytes.error();
    req.Body = std::move(bytes.value());
    headers.insert_or_assign("content-type", "application/octet-stream");
  } else if (!IsUnset(request.Body)) {
    // Byte bodies get no content type here; a global or request header may already have set one.
    if (params.ReqBodyType == "byte") {
      auto bytes = AssertAsBytes(request.Body);
      if (!bytes.ok()) return bytes.error();
      req.Body = std::move(bytes.value());
    } else if (params.ReqBodyType == "json") {
      req.Body = ToJSONString(request.Body);
      headers.insert_or_assign("content-type", "application/json; charset=utf-8");
    } else {
      // Any other body type is sent as a form, which requires the body to be a map.
      auto form = AssertAsMap(request.Body);
      if (!form.ok()) return form.error();
      req.Body = ToForm(*form);
      headers.insert_or_assign("content-type", "application/x-www-form-urlencoded");
    }
  }
  return Status::Ok();
}

// The credential's own headers and the signature over the request as built so far.
Status signRequest(const Client& client, const std::string& algorithm, const std::string& hashedPayload,
                   transport::Request& req) {
  StringMap& headers = req.Headers;
  // Without a credential provider, the request is signed with an empty id and secret.
  credentials::CredentialModel none{.AccessKeyId = "", .AccessKeySecret = "", .SecurityToken = ""};
  std::shared_ptr<credentials::CredentialModel> model;
  if (client.Credential != nullptr) {
    auto got = client.Credential->GetCredential();
    if (!got.ok()) return got.error();
    model = std::move(got.value());
  }
  const credentials::CredentialModel& credential = model ? *model : none;

  // A bearer token replaces the signature entirely: no Authorization header is added.
  if (credential.Type == "bearer") {
    headers.insert_or_assign("x-acs-bearer-token", credential.BearerToken);
    return Status::Ok();
  }
  // Temporary credentials also send their id and security token. These x-acs- headers are set
  // before signing, so the signature covers them.
  if (credential.SecurityToken && !credential.SecurityToken->empty()) {
    headers.insert_or_assign("x-acs-accesskey-id", credential.AccessKeyId);
    headers.insert_or_assign("x-acs-security-token", credential.SecurityToken);
  }
  std::string authorization =
      GetAuthorization(req, algorithm, hashedPayload, credential.AccessKeyId.value_or(""),
                       credential.AccessKeySecret.value_or(""));
  // Set last. Its name is not among the signed headers, so adding it does not change the
  // signature.
  headers.insert_or_assign("Authorization", std::move(authorization));
  return Status::Ok();
}

}  // namespace

// The stages in order: each later one reads what the earlier ones built.
Result<transport::Request> BuildRequest(Client& client, const Params& params,
                                        const OpenApiRequest& request) {
  transport::Request req;
  // The client's protocol wins over the action's.
  req.Protocol = client.Protocol ? client.Protocol : params.Protocol;
  req.Method = params.Method;
  req.Pathname = params.Pathname;

  const tg::client::GlobalParameters* global = client.GlobalParameters.get();
  // Global queries go in first, then the request's, which overwrite any keys the two share.
  if (global != nullptr && global->Queries) mergeInto(req.Query, *global->Queries);
  if (request.Query) mergeInto(req.Query, *request.Query);

  baseHeaders(client, params, request, req.Headers);
  // The body must be encoded before the hash, because the payload hash is taken over req.Body
  // exactly as it will be sent.
  if (Status s = requestBody(params, request, req); !s.ok()) return s.error();
  const std::string algorithm = client.SignatureAlgorithm.value_or(std::string(kDefaultSignatureAlgorithm));
  const std::string hashedPayload =
      hexHash(req.Body ? std::string_view(*req.Body) : std::string_view(), algorithm);
  // Set whatever the algorithm, even SM3. As an x-acs- header it is signed in its own right as
  // well as appearing in the canonical request's last line.
  req.Headers.insert_or_assign("x-acs-content-sha256", hashedPayload);

  // Anonymous calls stop here, with the payload hash but without credential headers or an
  // Authorization header.
  if (params.AuthType == "Anonymous") return req;
  if (Status s = signRequest(client, algorithm, hashedPayload, req); !s.ok()) return s.error();
  return req;
}

}  // namespace tg::client
