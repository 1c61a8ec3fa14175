// Fuzz target for the configuration reader. Built as a libFuzzer binary under clang
// (-DTG_LIBFUZZER=ON) and, otherwise, as a replay binary that runs the corpus under ctest;
// under the sanitizer build it also catches undefined behaviour inside the TOML reader.
//
// For every input it checks:
//   - the reader never crashes, and reads the same text the same way twice;
//   - an error names the file first ("FILE: ..." or "FILE:LINE: ..."), with a line that is
//     in the text;
//   - a file it accepts keeps the rules every consumer relies on: something to guard, no
//     instance or region listed twice, at most one instance that halts and no region that
//     does, amounts in range, a warning above its threshold, a notice with somewhere to go,
//     an https:// webhook with a chat id exactly for telegram, an absolute notify command
//     and timeouts within a day.

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "fuzz_support.h"

namespace {

using tg::config::Action;
using tg::config::Amount;
using tg::config::File;
using tg::config::Guard;
using tg::fuzz::Fail;

constexpr char kPath[] = "/etc/tg.toml";

void checkError(std::string_view input, const std::string& text) {
  const std::string prefix = std::string(kPath) + ":";
  if (text.rfind(prefix, 0) != 0) Fail("error without the file's name: " + text);
  std::string_view rest = std::string_view(text).substr(prefix.size());
  if (rest.starts_with(" ")) return;
  const size_t digits = rest.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos || rest.substr(digits, 2) != ": ") {
    Fail("error neither \"FILE: \" nor \"FILE:LINE: \": " + text);
  }
  const long line = std::stol(std::string(rest.substr(0, digits)));
  const long lines = 1 + std::count(input.begin(), input.end(), '\n');
  if (line < 1 || line > lines) Fail("error names line " + std::to_string(line) + " of " +
                                     std::to_string(lines) + ": " + text);
}

void checkAmount(const Amount& a, const std::string& what) {
  const bool ok = a.unit == Amount::Unit::Bytes ? a.bytes > 0 : a.percent > 0 && a.percent <= 100;
  if (!ok || a.text.empty()) Fail(what + " out of range: " + a.text);
}

void checkGuard(const Guard& g, const File& f, const std::string& what) {
  checkAmount(g.threshold, what + " threshold");
  if (g.warnAt) {
    checkAmount(*g.warnAt, what + " warn_at");
    if (g.warnAt->unit == g.threshold.unit &&
        (g.threshold.unit == Amount::Unit::Bytes ? g.warnAt->bytes <= g.threshold.bytes
                                                 : g.warnAt->percent <= g.threshold.percent)) {
      Fail(what + " warns at or below its threshold");
    }
  }
  if (g.then.has_value() != g.thenAt.has_value() || (g.then && g.action != Action::Lockdown)) {
    Fail(what + " has then without then_at, or outside a lockdown");
  }
  if (g.action == Action::Notify && !f.webhook && !f.notifyCommand) {
    Fail(what + " notifies with neither a webhook nor a command");
  }
}

void checkFile(const File& f) {
  if (f.instances.empty() && f.regions.empty()) Fail("accepted a file with nothing to guard");
  std::set<std::pair<std::string, std::string>> instances;
  int halts = 0;
  for (const auto& e : f.instances) {
    if (!instances.emplace(e.region, e.id).second) Fail("instance listed twice: " + e.id);
    if (e.region.empty() || e.id.empty()) Fail("instance without a region or an id");
    halts += e.guard.action == Action::Halt || e.guard.then == Action::Halt;
    checkGuard(e.guard, f, "instance " + e.id);
  }
  if (halts > 1) Fail("more than one instance halts this machine");
  std::set<std::pair<size_t, std::string>> regions;
  for (const auto& r : f.regions) {
    if (!regions.insert({r.account, r.name}).second) Fail("region listed twice: " + r.name);
    if (r.account >= f.accounts.size()) Fail("region of an unknown account: " + r.name);
    if (r.guard.action == Action::Halt || r.guard.then == Action::Halt) Fail("region " + r.name + " halts");
    checkGuard(r.guard, f, "region " + r.name);
  }
  if (f.accounts.empty()) Fail("no account");
  for (const auto& a : f.accounts) {
    const auto& k = a.spec;
    if ((k.id && k.id->empty()) || (k.secret && k.secret->empty())) Fail("accepted an empty key");
    if (k.id.has_value() != k.secret.has_value()) Fail("accepted half a key");
    if (k.token && !k.id) Fail("accepted a token without a key");
  }
  if (f.timeout.count() < 1 || f.timeout.count() > 86400) Fail("timeout out of range");
  if (f.notifyCommand && !f.notifyCommand->starts_with("/")) Fail("relative notify command");
  if (f.webhook) {
    const auto& w = *f.webhook;
    if (!w.url.starts_with("https://")) Fail("webhook without https: " + w.url);
    if (w.chatId.has_value() != (w.format == tg::config::WebhookFormat::Telegram)) {
      Fail("chat id set for a format other than telegram, or missing for telegram");
    }
    if (w.timeout.count() < 1 || w.timeout.count() > 86400) Fail("webhook timeout out of range");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tg::fuzz::Begin("config_fuzz", 300, data, size);
  const tg::Result<File> parsed = tg::config::Parse(input, kPath);
  const tg::Result<File> again = tg::config::Parse(input, kPath);
  if (parsed.ok() != again.ok() ||
      (!parsed.ok() && parsed.error().Text() != again.error().Text())) {
    Fail("read differently the second time");
  }
  if (!parsed.ok()) {
    checkError(input, parsed.error().Text());
  } else {
    checkFile(*parsed);
  }
  return 0;
}
