// The forgiving integer reading the command applies to the service's numbers and to the
// threshold argument: signs, 0x hexadecimal, floats and underscores are accepted, anything
// unreadable counts as 0.
//
//   int64_t threshold = LenientIntText(argv[5]);
//   int64_t remainder = LenientRemainder(package["TrafficPackageRemaining"]);
#pragma once

#include <cstdint>
#include <string_view>

#include "common/value.h"

namespace tg {

// Converts any value of the result map, or an argument's text, to a signed 64-bit integer.
// Out of range (the infinities included) reads as the most negative integer.
int64_t LenientInt(const Value& value);
int64_t LenientIntText(std::string_view text);

// The remainder's reading. It differs from LenientInt where that would halt the machine on
// nonsense: a positive amount beyond the 64-bit range reads as the largest integer, and a
// boolean is not an amount at all (0).
int64_t LenientRemainder(const Value& value);

}  // namespace tg
