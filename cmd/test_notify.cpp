/*
 * Sends one test event through every notice channel the configuration file sets up, prints how
 * each channel went, and returns 0 or 2.
 */
#include "cmd/test_notify.h"

#include <unistd.h>

#include <ostream>

#include "common/log_line.h"
#include "fleet/notifier.h"

namespace tg::cmd {
namespace {

std::string hostName() {
  // The buffer starts zeroed and one byte less than its size is passed, so the name stays
  // terminated even if gethostname truncates it.
  char name[256] = {};
  // A failed or empty host name becomes "this machine", so the notice text still reads as a
  // sentence.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "this machine";
  return name;
}

}  // namespace

int TestNotify(const config::File& file, fleet::Env& env) {
  // Failures are printed below, each once, rather than logged as a run's problems.
  fleet::Notifier notifier(file, env, [](const std::string&) {});
  if (!notifier.HasChannels()) {
    WriteWhole(env.err, "traffic-guard: " + file.path +
                            " sets up no notice channel: add a [webhook] table or notify_command\n");
    return 2;
  }
  const fleet::Event test{.kind = fleet::EventKind::Test,
                          .instance = fleet::kRegionItself,
                          .region = "*",
                          .detail = "a test notice from " + hostName() +
                                    "; notices of stops, starts, warnings and halts will reach you here"};
  fleet::Delivery delivery = notifier.Send({test});
  std::string report;
  // One line is printed per channel, in the order Send reports them, whether it succeeded or not.
  for (const fleet::ChannelResult& c : delivery.channels) {
    report += c.name + (c.status.ok() ? ": delivered\n" : ": failed: " + c.status.error().Text() + "\n");
  }
  WriteWhole(env.out, report);
  // The exit status follows delivered.front(), not the per-channel lines above.
  return delivery.delivered.front() ? 0 : 2;
}

}  // namespace tg::cmd
