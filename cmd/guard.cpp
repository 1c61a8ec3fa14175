#include "cmd/guard.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>

#include "client/deadline.h"
#include "client/sdk_error.h"
#include "client/versions.h"
#include "cmd/options.h"
#include "cmd/state_commands.h"
#include "cmd/test_notify.h"
#include "common/lenient.h"
#include "config/amount.h"
#include "config/config.h"
#include "common/random.h"
#include "credentials/sources.h"
#include "fleet/advice.h"
#include "swas/api.h"
#include "swas/errors.h"
#include "fleet/decide.h"
#include "fleet/fleet.h"
#include "fleet/instance.h"
#include "fleet/report.h"
#include "fleet/snooze.h"
#include "fleet/state.h"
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

// The overage is shown for a file's instance only: the five arguments' lines stay as they
// always were.
std::string leftOf(const swas::Reading& reading, bool showOverage) {
  std::string text = config::FormatBytes(reading.remaining) + " left";
  if (reading.total) {
    text += " of ";
    text += config::FormatBytes(*reading.total);
    text += " (";
    text += percentOf(reading.remaining, *reading.total);
    text += ")";
  }
  if (const std::string overage = fleet::OverageText(reading.overflow); showOverage && !overage.empty()) {
    text += ", " + overage;
  }
  return text;
}

// What the remainder is compared with, as each form gives it.
struct Limit {
  const std::string* lenient = nullptr;     // argument 5; nullptr when it is missing
  const config::Amount* amount = nullptr;  // the configuration file's threshold
  const std::string* configPath = nullptr;  // the file's, with amount
  std::optional<std::chrono::seconds> leadTime;  // the file's lead_time
  // The file's instance: its readings so far, and how to keep them; the five arguments
  // keep none.
  fleet::InstanceState* state = nullptr;
  std::function<void()> keep;
};

// The file's halt instance keeps its readings in the fleet's state file, for the forecast.
// Best effort: the halt never waits on the state, nor fails for it. Only where lead_time
// depends on the readings is a problem with them worth a line of the log. When another run
// holds the lock the state is still read, for the snooze, but not written.
class HaltHistory {
 public:
  HaltHistory(Env& env, const config::InstanceEntry& e, bool dryRun, std::time_t now)
      : env_(env), entry_(e), writes_(!dryRun), now_(now) {
    directory_ = !env.stateDirectory.empty() ? env.stateDirectory
                                             : fleet::StateDirectory(std::getenv("STATE_DIRECTORY"));
    if (writes_) {
      fleet::LockOutcome held = fleet::LockState(directory_);
      if (held.lock) {
        lock_ = std::move(held.lock);
      } else {
        said(held.problem.value_or("the state is locked"));
        writes_ = false;
      }
    }
    loaded_ = fleet::LoadState(directory_, now, writes_);
    if (!loaded_.readable) {
      said(loaded_.warning.value_or("the state cannot be read"));
      return;
    }
    state_ = &loaded_.state.instances[fleet::StateKey(e.region, e.id)];
  }

  fleet::InstanceState* State() { return state_; }

  // Before any halt, so the reading that led to it is kept.
  void Keep() {
    if (state_ == nullptr || !writes_) return;
    state_->lastSeen = now_;
    fleet::PruneState(loaded_.state, now_);
    if (Status saved = fleet::SaveState(directory_, loaded_.state); !saved.ok()) {
      said(saved.error().Text());
    }
  }

 private:
  void said(const std::string& problem) {
    if (!entry_.guard.leadTime) return;
    log(env_, Priority::Warning, "readings not kept, so lead_time cannot act: " + problem);
  }

  Env& env_;
  const config::InstanceEntry& entry_;
  bool writes_;  // a run that may act, holding the lock
  std::time_t now_;
  std::string directory_;
  std::optional<fleet::StateLock> lock_;
  fleet::LoadedState loaded_;
  fleet::InstanceState* state_ = nullptr;
};

// The five arguments name no instance to match: the answer's first package counts, as it
// always has. A file's instance is matched by its id, as the fleet matches every instance.
Result<swas::Reading> readAnswer(const Map& result, const std::string* instance) {
  const Map* body = swas::BodyOf(result);
  if (body == nullptr) return Error("\"body\" is missing or not an object");
  Result<swas::Usages> usages = swas::ReadUsages(*body);
  if (!usages.ok()) return usages.error();
  Result<const Map*> entry = instance == nullptr ? usages->First() : usages->For(*instance);
  if (!entry.ok()) {
    if (instance == nullptr) return entry.error();
    return Error(entry.error().Text() + " (" + *instance + ")");
  }
  Result<swas::Reading> reading = swas::ReadPackage(**entry, swas::Leniency::Lenient);
  // A file's halt holds the answer to the service's contract, as a fleet does; the five
  // arguments read it as they always have.
  if (reading.ok() && instance != nullptr) {
    if (Status s = swas::CheckContract(*reading); !s.ok()) return s.error();
  }
  return reading;
}

// The threshold as the decision takes it, and as the dry run shows it.
config::Guard haltGuard(const Limit& limit) {
  if (limit.amount != nullptr) return config::Guard{.threshold = *limit.amount, .leadTime = limit.leadTime};
  const int64_t bytes = LenientIntText(*limit.lenient);
  // The lenient reading is shown, since "10GB" reading as 0 is exactly what to catch here.
  return config::Guard{.threshold = config::Amount{
                           .bytes = bytes,
                           .text = *limit.lenient + " (read as " + std::to_string(bytes) + " bytes)"}};
}

std::string shownThreshold(const config::Amount& amount, int64_t threshold) {
  if (amount.unit != config::Amount::Unit::Percent) return amount.text;
  return amount.text + " (" + config::FormatBytes(threshold) + ")";
}

// Many servers of one account, each with its own guard, share the account's call quota:
// one refused for it tries again after a random wait, so the guards spread out, while the
// run's deadline leaves room for the call. The five arguments make their one call, as ever.
Result<Map> callSpreadingOut(Env& env, client::Client& client, const client::OpenApiRequest& request,
                             bool fromFile) {
  constexpr int64_t kMostWaitSeconds = 20;
  constexpr std::chrono::seconds kCallRoom{10};
  for (;;) {
    Result<Map> result = env.call(client, TrafficPackageParams(), request, client::RuntimeOptions{});
    if (result.ok() || !fromFile || !swas::IsThrottling(result.error())) return result;
    const std::chrono::seconds wait(1 + RandomBelow(kMostWaitSeconds));
    if (auto left = client::TimeLeft(); left && *left < wait + kCallRoom) return result;
    if (env.sleep) {
      env.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

// Temporary keys from a file run out while the file stays as it was: the service's words,
// and what to do. The five arguments never carry a token, and their lines stay as ever.
Error explained(const Error& error, bool fromFile) {
  const client::SDKError* sdk = error.Sdk();
  if (!fromFile || sdk == nullptr || sdk->Code != swas::kSecurityTokenExpired) return error;
  return Error(fleet::Explain(error));
}

// The decision, from the readings so far and this one; a file's instance keeps the reading
// for the next run's forecast, before any halt.
// A file's instance may be snoozed. `known` is the state the decision saw.
Result<fleet::Plan> decideKeeping(Env& env, const config::Guard& guard, const swas::Reading& reading,
                                  const Limit& limit, fleet::InstanceState& known) {
  if (limit.state == nullptr) return fleet::Decide(guard, reading, known);
  fleet::InstanceState& state = *limit.state;
  const std::time_t now = env.now ? env.now() : std::time(nullptr);
  swas::Reading read = reading;
  read.package = fleet::Read(state, reading, now);
  Result<fleet::Plan> plan = fleet::Decide(guard, read, state);
  known = state;
  if (limit.keep) limit.keep();
  return plan;
}

// The call, the result line, the decision and the halt, the same for both forms.
int check(Env& env, client::Client& client, const std::string& region,
          const std::string& instance, const Limit& limit, bool dryRun) {
  // A JSON array of one id, passed as the user typed it.
  const Map parameters{{"RegionId", region}, {"InstanceIds", "[\"" + instance + "\"]"}};
  const client::OpenApiRequest request{.Query = client::Query(parameters)};
  auto result = callSpreadingOut(env, client, request, limit.amount != nullptr);
  if (!result.ok()) return panic(env, explained(result.error(), limit.amount != nullptr));

  // Flushed here, so it comes before anything the halt program prints.
  WriteWhole(env.out, PrintForm(*result) + "\n");

  Result<swas::Reading> reading = readAnswer(*result, limit.amount ? &instance : nullptr);
  if (!reading.ok()) return unexpectedResult(env, reading.error().Text());
  const std::string remainderLine = "剩余流量： " + std::to_string(reading->remaining);
  // A used-up package (a file's instance only) is decided below like any low remainder.
  if (reading->remaining == 0 && !reading->exhausted) {
    log(env, Priority::Info, remainderLine);
    if (dryRun) {
      WriteWhole(env.out, "would not halt: " + leftOf(*reading, limit.amount != nullptr) +
                              (reading->noPackage ? "; no traffic package to guard\n"
                                                  : "; a remainder of exactly 0 never halts\n"));
    }
    return 0;
  }
  if (limit.amount == nullptr && limit.lenient == nullptr) return missingArgument(env, 5);
  const config::Guard guard = haltGuard(limit);
  // A file's instance keeps its readings and may be snoozed; the five arguments keep no state.
  fleet::InstanceState known;
  Result<fleet::Plan> plan = decideKeeping(env, guard, *reading, limit, known);
  if (!plan.ok()) return unexpectedResult(env, plan.error().Text());
  const bool halt = plan->step == fleet::Step::Halt;
  const std::string snoozed =
      plan->heldBack ? "; " + fleet::SnoozeText(known) + ", halt held back; to end it: " +
                           fleet::UnsnoozeCommand(*limit.configPath, instance)
                     : "";
  // Only a file's instance has readings to forecast from; the five arguments' lines stay.
  const std::string forecast = plan->forecast ? ", " + fleet::ForecastText(*plan->forecast) : "";
  const std::string early = plan->early ? " (" + plan->note + ")" : "";

  if (dryRun) {
    log(env, Priority::Info, remainderLine);
    WriteWhole(env.out, std::string(halt ? "would halt: " : "would not halt: ") +
                            leftOf(*reading, limit.amount != nullptr) + ", threshold " +
                            shownThreshold(guard.threshold, plan->threshold) + forecast + early +
                            snoozed + "\n");
    return 0;
  }
  if (halt) {
    if (plan->early) log(env, Priority::Warning, remainderLine + forecast + ": halting early, " + plan->note);
    const bool halted = LogHalt([&env](Priority p, std::string_view m) { log(env, p, m); }, env.shutdown);
    // The five arguments keep 0 whatever the halt program did; a file's guard says the halt
    // was decided but not done, since this machine goes on spending traffic.
    return halted || limit.amount == nullptr ? 0 : fleet::kExitPartly;
  }
  log(env, Priority::Info, remainderLine + forecast);
  if (!snoozed.empty()) log(env, Priority::Info, instance + ": " + snoozed.substr(2));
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
  return check(env, **created, *arg(3), *arg(4), Limit{.lenient = arg(5)}, dryRun);
}

// The file the single-instance path serves, as it always has: exactly one [[instance]], to
// be halted. Any other file is a fleet, and the fleet guard takes it.
const config::InstanceEntry* singleHaltInstance(const config::File& file) {
  if (file.instances.size() != 1 || !file.regions.empty()) return nullptr;
  const config::InstanceEntry& entry = file.instances.front();
  return entry.guard.action == config::Action::Halt ? &entry : nullptr;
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

// What a fleet run, or a test of its notices, is given.
fleet::Env fleetEnvFor(Env& env) {
  return fleet::Env{.out = env.out, .err = env.err, .halt = env.shutdown, .now = env.now, .call = env.call,
                    .journal = env.journal};
}

int runConfig(const std::string& path, const Options& options, Env& env) {
  const bool dryRun = options.dryRun, json = options.json;
  auto file = config::Load(path);
  if (!file.ok()) return configError(env, file.error());
  const config::InstanceEntry* entry = singleHaltInstance(*file);
  startDeadline(env, file->timeout);
  // A test of the notices calls no API: it needs no key.
  if (options.testNotify) {
    fleet::Env fleetEnv = fleetEnvFor(env);
    return TestNotify(*file, fleetEnv);
  }
  if (Status s = resolveKeys(*file, dryRun, env); !s.ok()) return configError(env, s.error());
  // The metrics come from the fleet's state and counters: a file that asks for them runs
  // its one instance as a fleet does.
  if (entry == nullptr || json || file->metricsFile) {
    fleet::Env fleetEnv = fleetEnvFor(env);
    // The JSON document is whole on standard output before any halt: what the halt program
    // says goes to standard error, so the document stays one a program can read.
    if (json) {
      fleetEnv.halt = [&env] {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        return env.shutdown();
      };
    }
    // --json changes how the result is shown, never what counts as a readable answer.
    const swas::Leniency reading = entry ? swas::Leniency::Lenient : swas::Leniency::Strict;
    return fleet::Run(*file, {.dryRun = dryRun, .json = json, .reading = reading}, fleetEnv);
  }

  const config::InstanceEntry& e = *entry;
  const credentials::AccessKeys& keys = file->accounts[e.account].keys;
  auto created = CreateClient(keys.id, keys.secret, fleet::EndpointFor(*file, e.region), keys.token);
  if (!created.ok()) return panic(env, created.error());
  HaltHistory history(env, e, dryRun, env.now ? env.now() : std::time(nullptr));
  return check(env, **created, e.region, e.id,
               Limit{.amount = &e.guard.threshold, .configPath = &file->path,
                     .leadTime = e.guard.leadTime,
                     .state = history.State(), .keep = [&history] { history.Keep(); }},
               dryRun);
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
      WriteWhole(env.out, "traffic-guard " TG_VERSION "\nLicense: Apache-2.0\n" +
                              client::LibraryVersions());
      return 0;
    case Options::Mode::Snooze:
    case Options::Mode::Unsnooze:
    case Options::Mode::Status:
      return RunStateCommand(*options, env);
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

bool ShouldShutdown(int64_t remainder, int64_t threshold) {
  const config::Guard guard{.threshold = config::Amount{.bytes = threshold}};
  Result<fleet::Plan> plan = fleet::Decide(guard, swas::Reading{.remaining = remainder}, {});
  return plan.ok() && plan->step == fleet::Step::Halt;
}

}  // namespace tg::cmd
