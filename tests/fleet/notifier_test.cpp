#include "fleet/notifier.h"

#include <gtest/gtest.h>

#include <sstream>

#include "client/deadline.h"

namespace tg::fleet {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The command's own limit gives way to the run's deadline: a notice must never keep the run
// past it (the timer starts the next run regardless).
TEST(Notifier, CommandLimitIsCappedByTheTimeLeftInTheRun) {
  config::File file;
  file.notifyCommand = "/usr/local/bin/page-me";
  std::ostringstream out, err;
  std::vector<milliseconds> limits;
  Env env{.out = out, .err = err,
          .runCommand = [&](const std::string&, const std::vector<std::string>&, milliseconds limit) {
            limits.push_back(limit);
            return Status::Ok();
          }};
  Notifier notifier(file, env, [](const std::string&) {});
  const Event event{.kind = EventKind::Stop, .instance = "i-1", .region = "r"};

  ASSERT_TRUE(notifier.Send(event));
  {
    client::DeadlineScope soon(std::chrono::steady_clock::now() + seconds(2));
    ASSERT_TRUE(notifier.Send(event));
  }
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_EQ(limits[0], milliseconds(kCommandLimit));
  EXPECT_GT(limits[1], milliseconds(0));
  EXPECT_LE(limits[1], seconds(2));
}

}  // namespace
}  // namespace tg::fleet
