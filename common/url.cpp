/*
 * Cuts the text at its first "://", then at the first "/", "?" or "#" after that, then at the
 * authority's last "@" and at the port's colon. MaskedUrl rebuilds a URL from only the scheme,
 * host and port of that split.
 */
#include "common/url.h"

namespace tg {

UrlSplit SplitUrl(std::string_view url) {
  UrlSplit u;
  size_t start = 0;
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    u.Scheme = url.substr(0, sep);
    start = sep + 3;
  }
  // The authority ends before any path or query, so an "@" or ":" there never counts as user
  // information or a port.
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  u.Authority = url.substr(start, end - start);
  u.Rest = url.substr(end);

  std::string_view hostPort = u.Authority;
  if (size_t at = hostPort.rfind('@'); at != std::string_view::npos) {
    u.UserInfo = hostPort.substr(0, at);
    hostPort.remove_prefix(at + 1);
  }
  // A bracketed literal holds colons of its own: only one right after its "]" starts a
  // port. Elsewhere the port follows the last ":".
  size_t colon = hostPort.rfind(':');
  if (size_t close = hostPort.find(']'); hostPort.starts_with('[') && close != std::string_view::npos) {
    bool portFollows = close + 1 < hostPort.size() && hostPort[close + 1] == ':';
    // For "[::1]" there is no port, even though rfind found a colon inside the brackets;
    // "[::1]:8443" gets the port "8443".
    colon = portFollows ? close + 1 : std::string_view::npos;
  }
  u.Host = hostPort.substr(0, colon);
  if (colon != std::string_view::npos) u.Port = hostPort.substr(colon + 1);
  return u;
}

std::string MaskedUrl(std::string_view url) {
  UrlSplit u = SplitUrl(url);
  if (!u.Scheme) return "(webhook URL)";
  std::string masked = std::string(*u.Scheme) + "://" + std::string(u.Host);
  if (u.Port) masked += ":" + std::string(*u.Port);
  if (!u.Rest.empty()) masked += "/...";
  return masked;
}

}  // namespace tg
