// Traffic amounts as an operator writes them in the configuration file: a number of bytes,
// a number with a unit, or a share of the package total. Strict on purpose: a threshold
// that reads as something other than what was meant would never protect anyone.
//
//   Result<Amount> a = ParseAmount("10 GiB");      // a->bytes == 10737418240
//   int64_t limit = ParseAmount("5%")->Resolve(total);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tg::config {

struct Amount {
  enum class Unit { Bytes, Percent };
  Unit unit = Unit::Bytes;
  int64_t bytes = 0;    // Unit::Bytes: more than 0 in a file; the command line's may be any
  double percent = 0;   // Unit::Percent: 0 < percent <= 100
  std::string text;     // as written, for messages and tables

  // The amount in bytes against a package total: bytes as they are, or the percentage of
  // total rounded down. A percentage of a total that is not above 0 resolves to 0, which
  // callers must treat as "cannot decide", never as a threshold.
  int64_t Resolve(int64_t total) const;
};

// Accepts "1000" (bytes), a number with a unit with or without one space between them
// ("10GiB", "10 GiB", "1.5 TB"; SI B KB MB GB TB are powers of 1000, IEC KiB MiB GiB TiB
// powers of 1024; a decimal amount is rounded down to whole bytes) and "N%" with
// 0 < N <= 100. Refuses zero, negative numbers, other spacing, unknown units and amounts
// beyond the 64-bit range. An error's text is the problem alone, without the input.
Result<Amount> ParseAmount(std::string_view text);

// An integer from the file (a TOML integer rather than a text): bytes, more than 0.
Result<Amount> AmountFromInteger(int64_t bytes);

// Human form in IEC units with at most one decimal, rounded down so a remainder is never
// overstated: "512 B", "1 TiB", "812.4 GiB".
std::string FormatBytes(int64_t bytes);

}  // namespace tg::config
