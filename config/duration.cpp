#include "config/duration.h"

#include <cstdint>

#include "common/text.h"

namespace tg::config {
namespace {

struct Unit {
  std::string_view name;
  int64_t seconds;
};
// Largest first: "1h30min" reads in this order.
constexpr Unit kUnits[] = {{"d", 86400}, {"h", 3600}, {"min", 60}, {"s", 1}};

}  // namespace

Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  const Error bad("\"" + std::string(text) +
                  "\": must be a duration such as \"90s\", \"15min\", \"1h\" or \"1h30min\"");
  if (text.empty()) return bad;
  int64_t total = 0;
  size_t next = 0;  // units before this one were used already
  while (!text.empty()) {
    size_t digits = 0;
    while (digits < text.size() && IsDigit(text[digits])) ++digits;
    if (digits == 0 || digits > 9) return bad;
    const int64_t n = std::stoll(std::string(text.substr(0, digits)));
    text.remove_prefix(digits);
    size_t u = next;
    while (u < std::size(kUnits) && !text.starts_with(kUnits[u].name)) ++u;
    // "m" alone could be minutes or months to a reader: only "min" is minutes.
    if (u == std::size(kUnits)) return bad;
    text.remove_prefix(kUnits[u].name.size());
    total += n * kUnits[u].seconds;
    next = u + 1;
  }
  return std::chrono::seconds(total);
}

}  // namespace tg::config
