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

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string MaskUrl(const std::string& url) {
  UrlSplit u = SplitUrl(url);
  if (!u.Scheme) return "(webhook URL)";
  std::string masked = std::string(*u.Scheme) + "://" + std::string(u.Host);
  if (u.Port) masked += ":" + std::string(*u.Port);
  if (!u.Rest.empty()) masked += "/...";
  return masked;
}

Status PostJson(const std::string& url, const std::string& body) {
  const std::string masked = MaskUrl(url);
  std::optional<UrlPieces> pieces = splitHttpsUrl(url);
  if (!pieces) return Error("POST " + masked + ": not an https URL");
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
  Result<transport::Response> response = transport::DoRequest(request, Map{});
  if (!response.ok()) {
    // The exchange names the URL it was given; only the masked form may reach a log.
    std::string text = response.error().Text();
    std::string withPort = "https://" + pieces->host +
                           (pieces->port ? ":" + std::to_string(*pieces->port) : "") + pieces->rest;
    replaceAll(text, withPort, masked);
    replaceAll(text, url, masked);
    if (pieces->rest.size() > 1) replaceAll(text, pieces->rest, "/...");
    return Error(text);
  }
  // Drain the body so the connection can go back to the pool.
  if (response->Body) (void)response->Body->ReadAll();
  int64_t status = response->StatusCode.value_or(0);
  if (status < 200 || status > 299) {
    return Error("POST " + masked + ": answered HTTP " + std::to_string(status));
  }
  return Status::Ok();
}

}  // namespace tg::client
