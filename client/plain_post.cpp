#include "client/plain_post.h"

#include <string_view>

#include "client/transport/exchange.h"
#include "client/transport/http.h"
#include "common/text.h"
#include "common/url.h"

namespace tg::client {
namespace {

struct UrlPieces {
  std::string host;
  std::optional<int64_t> port;
  std::string rest;  // path and query, as written
};

std::optional<UrlPieces> splitHttpsUrl(const std::string& url) {
  UrlSplit u = SplitUrl(url);
  if (u.Scheme != "https" || u.UserInfo) return std::nullopt;
  UrlPieces p;
  if (u.Authority.find(']') != std::string_view::npos) {
    // An IPv6 literal goes into the Host line with its port as written; the exchange reads it.
    p.host = u.Authority;
  } else {
    if (u.Port) {
      std::string_view digits = *u.Port;
      if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
      }
      p.port = ReadInt64(digits).value;
      if (*p.port == 0 || *p.port > 65535) return std::nullopt;
    }
    p.host = u.Host;
  }
  if (p.host.empty()) return std::nullopt;
  p.rest = u.Rest.empty() ? "/" : std::string(u.Rest);
  if (p.rest[0] == '?') p.rest.insert(0, "/");
  if (size_t hash = p.rest.find('#'); hash != std::string::npos) p.rest.resize(hash);
  return p;
}

}  // namespace

Result<HttpAnswer> PostJson(const std::string& url, const std::string& body) {
  std::optional<UrlPieces> pieces = splitHttpsUrl(url);
  if (!pieces) return Error("POST " + MaskUrl(url) + ": not an https URL");
  transport::Request request{
      .Protocol = "https",
      .Port = pieces->port,
      .Method = "POST",
      .Pathname = pieces->rest,
      .Headers = {{"host", pieces->host},
                  {"content-type", "application/json; charset=utf-8"},
                  {"accept", "application/json"}},
      .Body = body,
  };
  Result<transport::Response> response = transport::DoRequestWithSecretUrl(request, Map{});
  if (!response.ok()) return response.error();
  HttpAnswer answer{.status = response->StatusCode.value_or(0)};
  if (response->Body) {
    // Read whole, so the connection can go back to the pool.
    Result<std::string> content = response->Body->ReadAll();
    if (!content.ok()) return content.error();
    answer.body = std::move(content).value();
  }
  return answer;
}

}  // namespace tg::client
