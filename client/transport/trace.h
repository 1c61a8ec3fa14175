// The debug trace of exchanges: one line for each request and response line, written
// only while the trace switch is on (DEBUG holding "acs" when the process started).
//
//   debugLog("> %s %s", {method, url});
//   debugLog("> %s: %s", {name, traceHeaderValue(name, value)});
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tg::transport {

// Each "%s" of format takes the next value; nothing is written while the trace is off.
void debugLog(std::string_view format, std::initializer_list<std::string_view> values);
// Trace value of a request header: tokens are masked.
std::string traceHeaderValue(std::string_view name, std::string_view value);

}  // namespace tg::transport
