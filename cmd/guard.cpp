#include "cmd/guard.h"

#include <ostream>

#include "client/deadline.h"
#include "client/versions.h"
#include "cmd/options.h"
#include "config/amount.h"
#include "config/config.h"
#include "fleet/api.h"
#include "fleet/fleet.h"

#ifndef TG_VERSION
#error "TG_VERSION must hold the project version"
#endif

namespace tg::cmd {
namespace {

constexpr char kUsage[] =
    "usage: traffic-guard ACCESS_KEY_ID ACCESS_KEY_SECRET REGION_ID INSTANCE_ID THRESHOLD\n";
constexpr const char* kArgumentNames[] = {"access key id", "access key secret", "region id",
                                          "instance id", "threshold"};

// Every line reaches its stream in one write, so lines of concurrent runs never interleave.
void writeWhole(std::ostream& stream, const std::string& text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.flush();
}

int missingArgument(Env& env, int position) {
  writeWhole(env.err, "traffic-guard: missing argument " + std::to_string(position) + " (" +
                          kArgumentNames[position - 1] + ")\n" + kUsage);
  return 2;
}

int commandLineError(Env& env, const Error& error) {
  writeWhole(env.err, "traffic-guard: " + error.Text() + "\n" + kSynopsis);
  return 2;
}

// Configuration errors already name the file, the line and the key.
int configError(Env& env, const Error& error) {
  writeWhole(env.err, "traffic-guard: " + error.Text() + "\n");
  return 2;
}

int unexpectedResult(Env& env, std::string_view what) {
  writeWhole(env.err, "traffic-guard: unexpected result: " + std::string(what) + "\n");
  return 2;
}

int panic(Env& env, const Error& error) {
  writeWhole(env.err, "panic: " + error.Text() + "\n");
  return 2;
}

void log(Env& env, std::string_view message) {
  writeWhole(env.err, LogLine(env.now ? env.now() : std::time(nullptr), message));
}

void startDeadline(Env& env, std::chrono::seconds timeout) {
  if (env.runDeadline) {
    env.runDeadline(timeout);
  } else {
    client::SetRunDeadline(std::chrono::steady_clock::now() + timeout);
  }
}

// Walks the result to the first traffic package; nullptr and the reason when the shape
// is not what the service sends.
const Map* firstPackage(const Map& result, std::string_view& problem) {
  auto body = result.find("body");
  const Map* bodyMap = body == result.end() ? nullptr : body->second.As<Map>();
  if (bodyMap == nullptr) {
    problem = "\"body\" is missing or not an object";
    return nullptr;
  }
  auto usages = bodyMap->find("InstanceTrafficPackageUsages");
  const List* list = usages == bodyMap->end() ? nullptr : usages->second.As<List>();
  if (list == nullptr) {
    problem = "\"InstanceTrafficPackageUsages\" is missing or not a list";
    return nullptr;
  }
  if (list->empty()) {
    problem = "\"InstanceTrafficPackageUsages\" is empty";
    return nullptr;
  }
  const Map* first = list->front().As<Map>();
  if (first == nullptr) problem = "the first traffic package is not an object";
  return first;
}

// The package total, only when the service sent it as a whole number above 0: a
// percentage of anything else would be a guess.
std::optional<int64_t> packageTotal(const Map& package) {
  auto it = package.find("TrafficPackageTotal");
  if (it == package.end()) return std::nullopt;
  const NumberText* number = it->second.As<NumberText>();
  if (number == nullptr) return std::nullopt;
  Result<int64_t> total = number->ToInt64();
  if (!total.ok() || *total <= 0) return std::nullopt;
  return *total;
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

std::string leftOf(int64_t remainder, const std::optional<int64_t>& total) {
  std::string text = config::FormatBytes(remainder) + " left";
  if (total) {
    text += " of ";
    text += config::FormatBytes(*total);
    text += " (";
    text += percentOf(remainder, *total);
    text += ")";
  }
  return text;
}

// What the remainder is compared with, as each form gives it.
struct Limit {
  const std::string* lenient = nullptr;     // argument 5; nullptr when it is missing
  const config::Amount* amount = nullptr;  // the configuration file's threshold
};

// The call, the result line, the decision and the halt, the same for both forms.
int check(Env& env, client::Client& client, const std::string& region,
          const std::string& instance, const Limit& limit, bool dryRun) {
  const client::Params& params = TrafficPackageParams();
  // A JSON array of one id, passed as the user typed it.
  const Map parameters{{"RegionId", region}, {"InstanceIds", "[\"" + instance + "\"]"}};
  const client::OpenApiRequest request{.Query = client::Query(parameters)};
  const client::RuntimeOptions runtime{};
  auto result = env.call(client, params, request, runtime);
  if (!result.ok()) return panic(env, result.error());

  // Flushed here, so it comes before anything the halt program prints.
  writeWhole(env.out, PrintForm(*result) + "\n");

  std::string_view problem;
  const Map* package = firstPackage(*result, problem);
  if (package == nullptr) return unexpectedResult(env, problem);
  auto remaining = package->find("TrafficPackageRemaining");
  const int64_t remainder =
      LenientRemainder(remaining == package->end() ? Value() : remaining->second);
  const std::optional<int64_t> total = packageTotal(*package);
  const std::string remainderLine = "剩余流量： " + std::to_string(remainder);

  if (remainder == 0) {
    log(env, remainderLine);
    if (dryRun) {
      writeWhole(env.out, "would not halt: " + leftOf(remainder, total) +
                              "; a remainder of exactly 0 never halts\n");
    }
    return 0;
  }

  int64_t threshold = 0;
  std::string shown;
  if (limit.amount != nullptr) {
    const config::Amount& amount = *limit.amount;
    if (amount.unit == config::Amount::Unit::Percent) {
      if (!total) {
        return unexpectedResult(env, "threshold " + amount.text +
                                         " needs \"TrafficPackageTotal\" as a whole number "
                                         "above 0");
      }
      threshold = amount.Resolve(*total);
      shown = amount.text + " (" + config::FormatBytes(threshold) + ")";
    } else {
      threshold = amount.bytes;
      shown = amount.text;
    }
  } else {
    if (limit.lenient == nullptr) return missingArgument(env, 5);
    threshold = LenientIntText(*limit.lenient);
    // The lenient reading is shown, since "10GB" reading as 0 is exactly what to catch here.
    shown = *limit.lenient + " (read as " + std::to_string(threshold) + " bytes)";
  }
  const bool halt = ShouldShutdown(remainder, threshold);

  if (dryRun) {
    log(env, remainderLine);
    writeWhole(env.out, std::string(halt ? "would halt: " : "would not halt: ") +
                            leftOf(remainder, total) + ", threshold " + shown + "\n");
    return 0;
  }
  if (halt) {
    log(env, "执行系统关机...");
    if (Status s = env.shutdown(); !s.ok()) log(env, "关机命令执行失败: " + s.error().Text());
    return 0;
  }
  log(env, remainderLine);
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

int runConfig(const std::string& path, bool dryRun, bool json, Env& env) {
  auto file = config::Load(path);
  if (!file.ok()) return configError(env, file.error());
  const config::InstanceEntry* entry = singleHaltInstance(*file);
  startDeadline(env, file->timeout);
  if (entry == nullptr || json) {
    fleet::Env fleetEnv{.out = env.out, .err = env.err, .halt = env.shutdown, .now = env.now,
                        .call = env.call};
    return fleet::Run(*file, {.dryRun = dryRun, .json = json}, fleetEnv);
  }

  const config::InstanceEntry& e = *entry;
  auto created = CreateClient(file->accessKeyId, file->accessKeySecret,
                              config::EndpointFor(*file, e.region));
  if (!created.ok()) return panic(env, created.error());
  return check(env, **created, e.region, e.id, Limit{.amount = &e.guard.threshold}, dryRun);
}

}  // namespace

const client::Params& TrafficPackageParams() {
  // The same descriptor the fleet guard sends every action with.
  static const client::Params kParams = fleet::FleetParams("ListInstancesTrafficPackages");
  return kParams;
}

Result<std::unique_ptr<client::Client>> CreateClient(const OptString& accessKeyId,
                                                     const OptString& accessKeySecret,
                                                     const std::string& endpoint) {
  client::Config config{
      .AccessKeyId = accessKeyId, .AccessKeySecret = accessKeySecret, .Endpoint = endpoint};
  auto c = std::make_unique<client::Client>();
  if (Status s = c->Init(&config); !s.ok()) return s.error();
  return c;
}

Result<Map> CallThroughClient(client::Client& client, const client::Params& params,
                              const client::OpenApiRequest& request,
                              const client::RuntimeOptions& runtime) {
  return client.CallApi(&params, &request, &runtime);
}

int Run(const std::vector<std::string>& args, Env& env) {
  Result<Options> options = ParseOptions(args);
  if (!options.ok()) return commandLineError(env, options.error());
  switch (options->mode) {
    case Options::Mode::Help:
      writeWhole(env.out, kHelp);
      return 0;
    case Options::Mode::Version:
      writeWhole(env.out, "traffic-guard " TG_VERSION "\n" + client::LibraryVersions());
      return 0;
    case Options::Mode::Guard:
      break;
  }
  if (options->json && !options->configPath) {
    return commandLineError(env, Error("option --json needs --config"));
  }
  if (options->configPath) {
    return runConfig(*options->configPath, options->dryRun, options->json, env);
  }
  return runArguments(options->positional, options->dryRun, env);
}

bool ShouldShutdown(int64_t remainder, int64_t threshold) {
  return remainder != 0 && threshold >= remainder;
}

}  // namespace tg::cmd
