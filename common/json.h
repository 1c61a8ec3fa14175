// JSON for the client layer: a strict reader whose error texts reach the user, a lenient
// reader used to normalise values, and a writer with sorted keys and no HTML escaping.
//
//   Result<Value> v = ParseJson(R"({"a":1.50} trailing)");   // map[a:1.50], no error
//   WriteJson(Map{{"b", "<x>"}, {"a", 1}}) == R"({"a":1,"b":"<x>"})"
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/value.h"

namespace tg {

// Reads the first JSON value of the input; whatever follows it is not examined.
// Numbers become NumberText exactly as written, a repeated key keeps its last value,
// invalid UTF-8 inside strings becomes U+FFFD. Errors: "EOF", "unexpected EOF",
// "invalid character 'x' <place>". Nesting deeper than 1000 is refused with
// "invalid character '[' exceeded max depth" (or '{').
Result<Value> ParseJson(std::string_view input);

// Reads JSON into maps, lists, strings, NumberText, booleans and the absent value, for text
// this process wrote itself. It reads as ParseJson does (trailing text is ignored as well), so
// the two cannot drift apart on what they accept.
Result<Value> ParseJsonLenient(std::string_view input);

// Compact JSON: keys in byte order, <, > and & as they are, \n \r \t and \u00XX for
// control characters, \u2028 and \u2029 escaped, invalid UTF-8 as \ufffd, NumberText as
// its characters, integers in decimal, Bytes as padded base64, absent as null.
// A stream cannot be written: such a value gives an error and no text.
Result<std::string> WriteJson(const Value& value);

}  // namespace tg
