// traffic-guard: asks how much of the instance's traffic package is left and halts the
// machine when the remainder is not zero and at or below the threshold. The instance comes
// from five literal arguments or from a configuration file; both take one decision path.
//
//   Env env{.out = std::cout, .err = std::cerr, .call = CallThroughClient, .shutdown = ...};
//   return Run({"id", "secret", "cn-hongkong", "i-123", "1073741824"}, env);
//   return Run({"--dry-run", "--config", "/etc/traffic-guard.toml"}, env);
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "cmd/halt.h"
#include "common/log_line.h"
#include "common/result.h"
#include "common/value.h"
#include "swas/service.h"

namespace tg::cmd {

struct InitIo;

// The service's endpoint for the Hong Kong region; the region argument does not change it.
inline const std::string kEndpoint = swas::DefaultEndpoint("cn-hongkong");

// The one operation the command calls: the instance's traffic packages, signed with the
// default algorithm, RPC style, answered in JSON.
const client::Params& TrafficPackageParams();

// A client for one endpoint: the five-argument form always calls kEndpoint.
Result<std::unique_ptr<client::Client>> CreateClient(const OptString& accessKeyId,
                                                     const OptString& accessKeySecret,
                                                     const std::string& endpoint = kEndpoint,
                                                     const OptString& securityToken = {});

// The whole-run deadline when the configuration file sets none, and for the
// five-argument form.
inline constexpr std::chrono::seconds kRunTimeout{120};

using client::CallFn;
using client::CallThroughClient;

struct Env {
  std::ostream& out;
  std::ostream& err;
  CallFn call;
  // Runs the halt program; an error carries the failure's text.
  std::function<Status()> shutdown;
  // Local time for log lines; the wall clock when unset.
  std::function<std::time_t()> now;
  // Starts the whole-run deadline; client::SetRunDeadline from now when unset.
  std::function<void(std::chrono::seconds)> runDeadline;
  // The wait before a file's throttled call is made again; a real sleep when unset.
  std::function<void(std::chrono::seconds)> sleep;
  // Standard error is the journal: a file's lines carry a priority and no time.
  bool journal = false;
  // Where a file's runs keep their state; empty: $STATE_DIRECTORY, else the unit's default.
  std::string stateDirectory;
  // Where this server's byte counter is read: "" is the real root. Only the test build takes
  // another (TG_COUNTER_ROOT), so tests and benchmarks drive the counter through a file tree.
  std::string counterRoot;
  // A line --version adds after the version: what kind of build this is, when not the shipped one.
  std::string_view buildNote;
  // --init's terminal, addresses and environment; the process's own when unset.
  const InitIo* initIo = nullptr;
  // How often --watch reads the counter. Only the test build takes another (TG_WATCH_TICK_MS),
  // so a benchmark can run its 10,000 cycles in minutes rather than hours.
  std::chrono::milliseconds watchTick{1000};
};

// A configuration file that could not be read, with the way out where it is plain: a user
// other than root is told to run as root, and the usual file, missing, to be written by --init.
std::string ConfigProblem(const Error& error, const std::string& path, bool root);

// One whole run from the command line's arguments (without the program name); returns
// the exit status.
int Run(const std::vector<std::string>& args, Env& env);

// Shut down exactly when the remainder is not zero and the threshold reaches it: the
// decision every form takes, for a threshold in bytes.
bool ShouldShutdown(int64_t remainder, int64_t threshold);

// "YYYY/MM/DD hh:mm:ss message\n" in local time.
using tg::LogLine;

}  // namespace tg::cmd
