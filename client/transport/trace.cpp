#include "client/transport/exchange_internal.h"
#include "client/transport/process_state.h"

namespace tg::transport {

bool traceEnabledFor(std::string_view debugText) {
  size_t start = 0;
  while (true) {
    size_t comma = debugText.find(',', start);
    if (debugText.substr(start, comma - start) == kTraceWord) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

void debugLog(std::string_view format, std::initializer_list<std::string_view> values) {
  ProcessState& state = ProcessState::Get();
  if (!state.TraceOn()) return;
  std::string line;
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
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
