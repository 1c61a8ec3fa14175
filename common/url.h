// A URL split into its parts by its punctuation alone, as written: nothing is decoded,
// checked or lower-cased, so each part is a view into the text and the parts put back
// together give the text again. What a part may hold is for the caller to judge.
//
//   UrlSplit u = SplitUrl("https://user:pw@[::1]:8443/hook?x=1");
//   // Scheme "https", UserInfo "user:pw", Host "[::1]", Port "8443", Rest "/hook?x=1"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tg {

struct UrlSplit {
  std::optional<std::string_view> Scheme;  // before the first "://"; none without one
  std::string_view Authority;  // after "://" (or from the start) to Rest, user-info included
  std::optional<std::string_view> UserInfo;  // before the authority's last "@"
  std::string_view Host;  // an IPv6 literal keeps its brackets
  std::optional<std::string_view> Port;  // after the host's ":", digits or not
  std::string_view Rest;  // from the first "/", "?" or "#" after the scheme: path, query, fragment
};

// Text without "://" is read as starting at the authority, as a proxy written host:port is.
UrlSplit SplitUrl(std::string_view url);

// "scheme://host[:port]/..." with everything after the authority replaced by "...", and
// any user information dropped: how a URL whose path or query is a credential is shown.
// "(webhook URL)" for text without a scheme, of which nothing is shown.
std::string MaskedUrl(std::string_view url);

}  // namespace tg
