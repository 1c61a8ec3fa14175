// Test-only driver: prints what the user guide must match, from the tool's own tables, one
// fact a line, tab-separated:
//
//   key     TABLE  NAME    every key the configuration file may hold, by table ("" is the top)
//   advice  CODE   HINT    every service error code the log explains, with its hint
#include <iostream>
#include <span>
#include <string_view>

#include "config/keys.h"
#include "fleet/advice.h"

namespace {

void keys(std::string_view table, std::span<const std::string_view> names) {
  for (std::string_view name : names) std::cout << "key\t" << table << '\t' << name << '\n';
}

}  // namespace

int main() {
  namespace k = tg::config::keys;
  keys("", k::kTop);
  keys("account", k::kAccount);
  keys("region", k::kRegion);
  keys("instance", k::kInstance);
  keys("webhook", k::kWebhook);
  keys("email", k::kEmail);
  for (const tg::fleet::Advice& a : tg::fleet::AdviceTable()) {
    std::cout << "advice\t" << a.code << '\t' << a.hint << '\n';
  }
  return 0;
}
