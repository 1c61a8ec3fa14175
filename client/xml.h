// Reads an XML error body into a map keyed by the root element's name, the way the
// service's XML error responses are turned into the same shape as its JSON ones.
//
//   XmlToMap("<Error><Code>Forbidden</Code></Error>")   // map[Error:map[Code:Forbidden]]
#pragma once

#include <optional>
#include <string_view>

#include "common/value.h"

namespace tg::client {

// Elements become the empty string, their trimmed text, or a map of "-attribute"
// entries, child elements (a repeated name becomes a list) and "#text". Namespace
// prefixes are dropped and every leaf is a string. Nothing after the root element is
// examined. A document that does not parse, declares entities or nests deeper than
// kMaxXmlDepth gives no map.
std::optional<Map> XmlToMap(std::string_view text);

inline constexpr int kMaxXmlDepth = 1000;

}  // namespace tg::client
