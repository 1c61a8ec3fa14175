/*
 * Turns a request record into what goes on the wire: form-escaped query pairs appended to a URL,
 * token and control-byte checks for header names and values, and the ordered header lines.
 * wireHeaders writes Host, User-Agent and Content-Length itself and skips record entries under
 * those framing names in any letter case. It adds gzip Accept-Encoding on its own and reports
 * doing so through its out flag.
 */
#include "client/transport/request_form.h"

#include "common/escape.h"
#include "common/text.h"

namespace tg::transport {
namespace {

// Form escaping: unreserved bytes stay, a space becomes "+", the rest %XX.
std::string formEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendPercentEncoded(out, text, "+");
  return out;
}

// Header names go into error texts; control bytes are shown escaped.
std::string printableName(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    // Control bytes and every byte from 0x7f up become \x plus two lower-case hex digits, so a tab
    // shows as \x09.
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kLowerHexDigits[c >> 4];
      out += kLowerHexDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Headers whose framing role belongs to the exchange alone: a record entry under any
// letter case of these names would give the peer two conflicting lines.
bool isFramingHeader(std::string_view name) {
  return EqualsIgnoreCase(name, "host") || EqualsIgnoreCase(name, "user-agent") ||
         EqualsIgnoreCase(name, "content-length") || EqualsIgnoreCase(name, "transfer-encoding") ||
         EqualsIgnoreCase(name, "trailer");
}

}  // namespace

std::string buildQueryString(const StringMap& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    // Pairs follow the map's iteration order, and an unset value still yields "name=".
    if (!out.empty()) out += '&';
    out += formEscape(name);
    out += '=';
    out += formEscape(value.value_or(std::string()));
  }
  return out;
}

std::string buildUrl(const std::string& protocol, const std::string& host,
                     const std::string& pathname, const StringMap& query) {
  std::string url = protocol + "://" + host + pathname;
  std::string qs = buildQueryString(query);
  if (!qs.empty()) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += qs;
  }
  return url;
}

bool isHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    // Letters are lowered first so that one a-z range covers both cases. The punctuation list, the
    // HTTP token characters, is tested on the original byte.
    char lower = ToLowerAscii(static_cast<char>(c));
    bool ok = IsDigit(lower) || (lower >= 'a' && lower <= 'z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                     std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> checkHeader(std::string_view name, std::string_view value) {
  if (!isHttpToken(name)) return "invalid header field name \"" + printableName(name) + "\"";
  // The three-byte view includes the NUL, which a plain literal would stop before. A CR, LF or NUL
  // in a value could split or cut the header line.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    // The name has already passed isHttpToken, so it is printed as is.
    return "invalid header field value for \"" + std::string(name) + "\"";
  }
  return std::nullopt;
}

std::vector<std::string> wireHeaders(const std::string& method, const StringMap& headers,
                                     const std::string& host, size_t bodyLength, bool hasBody,
                                     bool* sentAcceptEncoding) {
  auto set = [&](const std::string& name) -> const std::string* {
    auto it = headers.find(name);
    // A key that is present with an unset value counts as absent.
    return it != headers.end() && it->second ? &*it->second : nullptr;
  };
  // libcurl drops a header written "Name:" and sends an empty one for "Name;".
  auto line = [](std::string_view name, std::string_view value) {
    return value.empty() ? std::string(name) + ";" : std::string(name) + ": " + std::string(value);
  };

  std::vector<std::string> lines;
  lines.push_back(line("Host", host));
  const std::string* ua = set("user-agent");
  // Lookup is by exact key, so the lower-case spelling wins when both are present. Other casings
  // are not found here, and the loop below drops them as framing headers.
  if (ua == nullptr) ua = set("User-Agent");
  if (ua != nullptr) lines.push_back(line("User-Agent", *ua));
  bool bodyless = method == "GET" || method == "HEAD";
  // GET and HEAD carry Content-Length only with a non-empty body. Every other method sends it, as
  // 0 when there is no body.
  if ((hasBody && bodyLength > 0) || !bodyless) {
    lines.push_back("Content-Length: " + std::to_string(hasBody ? bodyLength : 0));
  }
  for (const auto& [name, value] : headers) {
    if (!value || isFramingHeader(name)) continue;
    lines.push_back(line(name, *value));
  }
  *sentAcceptEncoding =
      method != "HEAD" && set("Accept-Encoding") == nullptr && set("Range") == nullptr;
  if (*sentAcceptEncoding) lines.push_back("Accept-Encoding: gzip");
  return lines;
}

}  // namespace tg::transport
