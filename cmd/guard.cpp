#include "cmd/guard.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <ostream>

#include "client/client.h"
#include "client/deadline.h"
#include "client/versions.h"
#include "cmd/init.h"
#include "cmd/options.h"
#include "cmd/state_commands.h"
#include "cmd/test_notify.h"
#include "cmd/watch.h"
#include "common/lenient.h"
#include "config/amount.h"
#include "config/config.h"
#include "common/text.h"
#include "credentials/sources.h"
#include "fleet/decide.h"
#include "fleet/fleet.h"
#include "swas/service.h"
#include "swas/usage.h"

#ifndef TG_VERSION
#error "TG_VERSION must hold the project version"
#endif

namespace tg::cmd {
namespace {

constexpr const char* kArgumentNames[] = {"access key id", "access key secret", "region id",
                                          "instance id", "threshold"};

int missingArgument(Env& env, int position) {
  WriteWhole(env.err, "traffic-guard: missing argument " + std::to_string(position) + " (" +
                          kArgumentNames[position - 1] + ")\n" + kUsage);
  return 2;
}

int commandLineError(Env& env, const Error& error) {
  WriteWhole(env.err, "traffic-guard: " + error.Text() + "\n" + kSynopsis);
  return 2;
}

// Configuration errors already name the file, the line and the key.
int configError(Env& env, const Error& error) {
  WriteWhole(env.err, ErrorLine(env.journal, "traffic-guard: " + error.Text()));
  return 2;
}

int unexpectedResult(Env& env, std::string_view what) {
  WriteWhole(env.err, ErrorLine(env.journal, "traffic-guard: unexpected result: " + std::string(what)));
  return 2;
}

int panic(Env& env, const Error& error) {
  WriteWhole(env.err, ErrorLine(env.journal, "panic: " + error.Text()));
  return 2;
}

void log(Env& env, Priority priority, std::string_view message) {
  WriteWhole(env.err, LogLine(env.journal, priority, env.now ? env.now() : std::time(nullptr), message));
}

void startDeadline(Env& env, std::chrono::seconds timeout) {
  if (env.runDeadline) {
    env.runDeadline(timeout);
  } else {
    client::SetRunDeadline(std::chrono::steady_clock::now() + timeout);
  }
}

// "79.3%", rounded toward zero like the amounts beside it; "100%" rather than "100.0%".
std::string percentOf(int64_t part, int64_t total) {
  const __int128 tenths = static_cast<__int128>(part) * 1000 / total;
  const auto magnitude = static_cast<unsigned long long>(tenths < 0 ? -tenths : tenths);
  std::string text = tenths < 0 ? "-" : "";
  text += std::to_string(magnitude / 10);
  if (magnitude % 10 != 0) {
    text += '.';
    text += std::to_string(magnitude % 10);
  }
  return text + "%";
}

// "500 B left of 1000 B (50%)".
std::string leftOf(const swas::Reading& reading) {
  std::string text = config::FormatBytes(reading.remaining) + " left";
  if (reading.total) {
    text += " of ";
    text += config::FormatBytes(*reading.total);
    text += " (";
    text += percentOf(reading.remaining, *reading.total);
    text += ")";
  }
  return text;
}

// The five arguments name no instance to match: the answer's first package counts, and
// its numbers are read leniently, as they always have been.
Result<swas::Reading> readAnswer(const Map& result) {
  const Map* body = swas::BodyOf(result);
  if (body == nullptr) return Error("\"body\" is missing or not an object");
  Result<swas::Usages> usages = swas::ReadUsages(*body);
  if (!usages.ok()) return usages.error();
  Result<const Map*> entry = usages->First();
  if (!entry.ok()) return entry.error();
  return swas::ReadPackage(**entry, swas::Leniency::Lenient);
}

// Argument 5 as the decision takes it. The lenient reading is shown, since "10GB" reading
// as 0 is exactly what a dry run is there to catch.
config::Guard argumentGuard(const std::string& threshold) {
  const int64_t bytes = LenientIntText(threshold);
  return config::Guard{.threshold = config::Amount{
                           .bytes = bytes,
                           .text = threshold + " (read as " + std::to_string(bytes) + " bytes)"}};
}

// The call, the result line, the decision and the halt of the five arguments.
int check(Env& env, client::Client& client, const std::string& region,
          const std::string& instance, const std::string* threshold, bool dryRun) {
  // A JSON array of one id, passed as the user typed it.
  const Map parameters{{"RegionId", region}, {"InstanceIds", "[\"" + instance + "\"]"}};
  const client::OpenApiRequest request{.Query = client::Query(parameters)};
  auto result = env.call(client, TrafficPackageParams(), request, client::RuntimeOptions{});
  if (!result.ok()) return panic(env, result.error());

  // Flushed here, so it comes before anything the halt program prints.
  WriteWhole(env.out, PrintForm(*result) + "\n");

  Result<swas::Reading> reading = readAnswer(*result);
  if (!reading.ok()) return unexpectedResult(env, reading.error().Text());
  const std::string remainderLine = "剩余流量： " + std::to_string(reading->remaining);
  if (reading->remaining == 0) {
    log(env, Priority::Info, remainderLine);
    if (dryRun) {
      WriteWhole(env.out, "would not halt: " + leftOf(*reading) +
                              (reading->noPackage ? "; no traffic package to guard\n"
                                                  : "; a remainder of exactly 0 never halts\n"));
    }
    return 0;
  }
  if (threshold == nullptr) return missingArgument(env, 5);
  const config::Guard guard = argumentGuard(*threshold);
  Result<fleet::Plan> plan = fleet::Decide(guard, *reading, {});
  if (!plan.ok()) return unexpectedResult(env, plan.error().Text());
  const bool halt = plan->step == fleet::Step::Halt;
  if (dryRun) {
    log(env, Priority::Info, remainderLine);
    WriteWhole(env.out, std::string(halt ? "would halt: " : "would not halt: ") + leftOf(*reading) +
                            ", threshold " + guard.threshold.text + "\n");
    return 0;
  }
  // The halt program's failure is logged; the five arguments keep 0 whatever it did.
  if (halt) {
    LogHalt([&env](Priority p, std::string_view m) { log(env, p, m); }, env.shutdown);
  } else {
    log(env, Priority::Info, remainderLine);
  }
  return 0;
}

// The five arguments, read in the order and at the moments they always were.
int runArguments(const std::vector<std::string>& args, bool dryRun, Env& env) {
  const auto arg = [&args](size_t position) -> const std::string* {
    return position <= args.size() ? &args[position - 1] : nullptr;
  };
  if (args.size() < 2) return missingArgument(env, args.empty() ? 1 : 2);
  startDeadline(env, kRunTimeout);

  auto created = CreateClient(*arg(1), *arg(2));
  if (!created.ok()) return panic(env, created.error());

  if (arg(3) == nullptr) return missingArgument(env, 3);
  if (arg(4) == nullptr) return missingArgument(env, 4);
  return check(env, **created, *arg(3), *arg(4), arg(5), dryRun);
}

// Every account's key, from the first source that holds one; a dry run says which.
Status resolveKeys(config::File& file, bool dryRun, Env& env) {
  for (config::Account& account : file.accounts) {
    Result<credentials::AccessKeys> keys = credentials::Resolve(account.spec, credentials::ProcessLookup());
    if (!keys.ok()) return keys.error();
    // One key is one quota and one ledger with the service: two names for it would split them.
    for (const config::Account& other : file.accounts) {
      if (&other == &account) break;
      if (other.keys.id == keys->id) {
        return Error(file.path + ": accounts " + other.name + " and " + account.name +
                     " use the same access key id: list it once");
      }
    }
    account.keys = std::move(*keys);
    if (dryRun) {
      log(env, Priority::Info, (account.name.empty() ? std::string("credentials: ")
                                     : "credentials of account " + account.name + ": ") +
                   account.keys.source);
    }
  }
  return Status::Ok();
}

// What a run of a file, or a test of its notices, is given.
fleet::Env fleetEnvFor(Env& env) {
  fleet::Env out{.out = env.out, .err = env.err, .halt = env.shutdown, .now = env.now, .call = env.call,
                 .stateDirectory = env.stateDirectory, .journal = env.journal};
  if (env.sleep) out.sleep = [&env](int64_t seconds) { env.sleep(std::chrono::seconds(seconds)); };
  return out;
}

int runConfig(const std::string& path, const Options& options, Env& env);

// The watch guards the file's halt instance, and runs the file as the timer would for the
// service's figure.
int watchFile(const std::string& path, const config::File& file, const Options& options, Env& env) {
  const config::InstanceEntry* halt = nullptr;
  for (const config::InstanceEntry& e : file.instances) {
    if (e.guard.action == config::Action::Halt) halt = &e;
  }
  if (halt == nullptr) {
    return configError(env, Error(file.path + ": --watch guards this server: the file has no "
                                              "[[instance]] with action = \"halt\""));
  }
  Options once = options;
  once.watch = false;
  return Watch(file, *halt, env, [&path, &once](Env& child) {
    client::InitProcess();
    return runConfig(path, once, child);
  });
}

// Every file goes one way: a server that guards itself is a fleet of one whose action is to
// halt, with the same notices, log lines, errors and state as any other.
int runConfig(const std::string& path, const Options& options, Env& env) {
  auto file = config::Load(path);
  if (!file.ok()) return configError(env, Error(ConfigProblem(file.error(), path, ::geteuid() == 0)));
  startDeadline(env, file->timeout);
  fleet::Env fleetEnv = fleetEnvFor(env);
  // A test of the notices calls no API: it needs no key.
  if (options.testNotify) return TestNotify(*file, fleetEnv);
  if (options.watch) return watchFile(path, *file, options, env);
  if (Status s = resolveKeys(*file, options.dryRun, env); !s.ok()) return configError(env, s.error());
  // The JSON document is whole on standard output before any halt: what the halt program
  // says goes to standard error, so the document stays one a program can read.
  if (options.json) {
    fleetEnv.halt = [&env] {
      ::dup2(STDERR_FILENO, STDOUT_FILENO);
      return env.shutdown();
    };
  }
  // A server that halts itself reads its answer as the five arguments do; a fleet strictly.
  const bool selfHalt = file->regions.empty() && file->instances.size() == 1 &&
                        file->instances.front().guard.action == config::Action::Halt;
  const swas::Leniency reading = selfHalt ? swas::Leniency::Lenient : swas::Leniency::Strict;
  fleet::Options run{.dryRun = options.dryRun, .json = options.json, .reading = reading};
  // The instance that halts this server counts its own bytes, whatever else the file guards.
  const bool guardsItself = std::any_of(file->instances.begin(), file->instances.end(), [](const auto& e) {
    return e.guard.action == config::Action::Halt;
  });
  if (guardsItself) {
    run.own = fleet::OwnCounter{.interface = file->interface, .root = env.counterRoot,
                                .meteringLag = file->meteringLag.count(), .haltTakes = file->haltTakes.count()};
  }
  return fleet::Run(*file, run, fleetEnv);
}

}  // namespace

const client::Params& TrafficPackageParams() {
  // The same descriptor the fleet guard sends every action with.
  static const client::Params kParams = swas::ActionParams(swas::kListTrafficPackages);
  return kParams;
}

Result<std::unique_ptr<client::Client>> CreateClient(const OptString& accessKeyId,
                                                     const OptString& accessKeySecret,
                                                     const std::string& endpoint,
                                                     const OptString& securityToken) {
  client::Config config{.AccessKeyId = accessKeyId,
                        .AccessKeySecret = accessKeySecret,
                        .SecurityToken = securityToken,
                        .Endpoint = endpoint};
  auto c = std::make_unique<client::Client>();
  if (Status s = c->Init(&config); !s.ok()) return s.error();
  return c;
}

int Run(const std::vector<std::string>& args, Env& env) {
  Result<Options> options = ParseOptions(args);
  if (!options.ok()) return commandLineError(env, options.error());
  switch (options->mode) {
    case Options::Mode::Help:
      WriteWhole(env.out, kHelp);
      return 0;
    case Options::Mode::Version:
      WriteWhole(env.out, "traffic-guard " TG_VERSION "\n" + std::string(env.buildNote) +
                              "License: Apache-2.0\n" + client::LibraryVersions());
      return 0;
    case Options::Mode::Snooze:
    case Options::Mode::Unsnooze:
    case Options::Mode::Status:
      return RunStateCommand(*options, env);
    case Options::Mode::Init:
      return RunInit(*options, env);
    case Options::Mode::Guard:
      break;
  }
  if (options->json && !options->configPath) {
    return commandLineError(env, Error("option --json needs --config"));
  }
  if (options->configPath) {
    return runConfig(*options->configPath, *options, env);
  }
  // The five arguments' lines are the ones their scripts and filters read: never prefixed.
  Env plain = env;
  plain.journal = false;
  return runArguments(options->positional, options->dryRun, plain);
}

std::string ConfigProblem(const Error& error, const std::string& path, bool root) {
  const std::string& text = error.Text();
  // The reader's words for the two errors, in whichever case it writes them.
  if (!root && EqualsIgnoreCase(text, path + ": " + std::strerror(EACCES))) {
    return text + "; run traffic-guard as root (sudo)";
  }
  if (path == kDefaultConfig && EqualsIgnoreCase(text, path + ": " + std::strerror(ENOENT))) {
    return text + "; traffic-guard --init writes it for this server, or name another with --config FILE";
  }
  return text;
}

bool ShouldShutdown(int64_t remainder, int64_t threshold) {
  const config::Guard guard{.threshold = config::Amount{.bytes = threshold}};
  Result<fleet::Plan> plan = fleet::Decide(guard, swas::Reading{.remaining = remainder}, {});
  return plan.ok() && plan->step == fleet::Step::Halt;
}

}  // namespace tg::cmd
