// What a failed call means to the person reading the log: the service's code and message
// with a hint of what to do, and whether the failure concerns the whole account (a wrong
// key, a missing permission, a clock far off), which no other region or retry can mend.
//
//   run.log("region " + r + ": " + Explain(error));   // "Forbidden.RAM: ... (attach ...)"
//   if (AccountWide(error)) stopEveryRegion();
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tg::fleet {

// A service error code with what to do about it.
struct Advice {
  std::string_view code;
  bool accountWide;
  std::string_view hint;
};

// Every code that gets a hint, for the documentation's table to be checked against.
std::span<const Advice> AdviceTable();

// The code and message and a hint; a transport failure as its one line, with a hint where
// one fits (a host that does not resolve). With DEBUG=acs, the service's whole error record.
std::string Explain(const Error& error);

bool AccountWide(const Error& error);

}  // namespace tg::fleet
