/*
 * Writes trace lines through ProcessState while tracing is on, filling the "%s" placeholders in
 * order, and masks token headers for the trace.
 */
#include "client/transport/trace.h"

#include "client/transport/process_state.h"
#include "common/text.h"

namespace tg::transport {

void debugLog(std::string_view format, std::initializer_list<std::string_view> values) {
  ProcessState& state = ProcessState::Get();
  if (!state.TraceOn()) return;
  std::string line;
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // A "%s" with no value left is dropped, surplus values are ignored, and any other '%' is
    // copied as it is.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      if (next != values.end()) line += *next++;
      ++i;
    } else {
      line += format[i];
    }
  }
  state.WriteTraceLine(line);
}

std::string traceHeaderValue(std::string_view name, std::string_view value) {
  // Tokens grant access on their own; the signed Authorization value does not.
  if (EqualsIgnoreCase(name, "x-acs-security-token") || EqualsIgnoreCase(name, "x-acs-bearer-token")) {
    return "******";
  }
  return std::string(value);
}

}  // namespace tg::transport
