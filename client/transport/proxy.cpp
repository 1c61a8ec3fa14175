#include "client/transport/proxy.h"

#include <initializer_list>
#include <memory>

#include "client/transport/curl_handles.h"
#include "common/text.h"
#include "common/url.h"

namespace tg::transport {
namespace {

// The first candidate that holds a non-empty text; a set but empty one counts as absent.
OptString firstNonEmpty(std::initializer_list<const OptString*> candidates) {
  for (const OptString* c : candidates) {
    if (c->has_value() && !(*c)->empty()) return **c;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> getNoProxy(const std::string& /*protocol*/, const RuntimeObject& runtime,
                                    const EnvSnapshot& env) {
  OptString text = firstNonEmpty({&runtime.NoProxy, &env.NO_PROXY, &env.no_proxy});
  std::vector<std::string> parts;
  if (!text) return parts;
  // Parts are kept exactly as written: " host" or "Host" do not match "host".
  size_t start = 0;
  while (true) {
    size_t comma = text->find(',', start);
    parts.push_back(text->substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

std::string maskUrlPassword(std::string_view text) {
  std::optional<std::string_view> scheme = SplitUrl(text).Scheme;
  size_t start = scheme ? scheme->size() + 3 : 0;
  // The user-info runs to the last "@" of the whole text, not of SplitUrl's authority: a
  // password may hold "/", "?", "#", ":" and "@" itself, so nothing before that "@" can be
  // taken for the end of the host. A proxy text with an "@" in its path is masked too;
  // that is the price of never showing a password.
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, colon + 1));
  out += "xxxxx";
  out += text.substr(at);
  return out;
}

Result<ProxySetting> parseProxyUrl(const std::string& text) {
  // libcurl's parser, not SplitUrl: credentials decoded, the URL judged as libcurl uses it.
  CurlUrlPtr url(curl_url());
  if (!url) return Error("out of memory");
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Error("parse proxy URL \"" + maskUrlPassword(text) + "\": " + curl_url_strerror(rc));
  }
  ProxySetting proxy;
  std::string scheme = urlPart(url.get(), CURLUPART_SCHEME, 0).value_or("http");
  int64_t defaultPort = 80;
  if (scheme == "socks5") {
    // Names are resolved by the proxy, as a SOCKS5 client that passes host names does.
    proxy.Scheme = "socks5h";
    defaultPort = 1080;
  } else if (scheme == "https") {
    proxy.Scheme = "https";
    defaultPort = 443;
  } else {
    proxy.Scheme = "http";
  }
  proxy.Host = urlPart(url.get(), CURLUPART_HOST, 0).value_or("");
  OptString port = urlPart(url.get(), CURLUPART_PORT, 0);
  // libcurl accepted the URL, so a port it reports is decimal digits within 0-65535.
  proxy.Port = port ? ReadInt64(*port).value : defaultPort;
  proxy.User = urlPart(url.get(), CURLUPART_USER, CURLU_URLDECODE);
  proxy.Password = urlPart(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  proxy.Url = proxy.Scheme + "://" + proxy.Host + ":" + std::to_string(proxy.Port);
  return proxy;
}

Result<std::optional<ProxySetting>> getHttpProxy(const std::string& protocol,
                                                 const std::string& host,
                                                 const RuntimeObject& runtime,
                                                 const EnvSnapshot& env) {
  for (const std::string& part : getNoProxy(protocol, runtime, env)) {
    if (part == host) return std::optional<ProxySetting>();
  }
  OptString text = protocol == "https"
                       ? firstNonEmpty({&runtime.HttpsProxy, &env.HTTPS_PROXY, &env.https_proxy})
                       : firstNonEmpty({&runtime.HttpProxy, &env.HTTP_PROXY, &env.http_proxy});
  if (!text) return std::optional<ProxySetting>();
  Result<ProxySetting> proxy = parseProxyUrl(*text);
  if (!proxy.ok()) return proxy.error();
  return std::optional<ProxySetting>(std::move(proxy).value());
}

}  // namespace tg::transport
