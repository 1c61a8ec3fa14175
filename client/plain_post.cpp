#include "client/plain_post.h"

#include <string_view>

#include "client/transport/exchange.h"
#include "client/transport/http.h"
#include "common/text.h"

namespace tg::client {
namespace {

constexpr std::string_view kScheme = "https://";

struct UrlPieces {
  std::string host;
  std::optional<int64_t> port;
  std::string rest;  // path and query, as written
};

std::optional<UrlPieces> splitHttpsUrl(const std::string& url) {
  if (url.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  size_t start = kScheme.size();
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.find('@') != std::string::npos) return std::nullopt;
  UrlPieces p;
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    std::string digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    p.port = ReadInt64(digits).value;
    if (*p.port == 0 || *p.port > 65535) return std::nullopt;
    authority.resize(colon);
  }
  if (authority.empty()) return std::nullopt;
  p.host = authority;
  p.rest = end == std::string::npos ? "/" : url.substr(end);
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
  size_t start = url.find("://");
  if (start == std::string::npos) return "(webhook URL)";
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return url.substr(0, start) + authority + (end == std::string::npos ? "" : "/...");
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
