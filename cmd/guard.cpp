#include "cmd/guard.h"

#include <ostream>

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

}  // namespace

const client::Params& TrafficPackageParams() {
  static const client::Params kParams{
      .Action = "ListInstancesTrafficPackages",
      .Version = "2020-06-01",
      .Protocol = "HTTPS",
      .Pathname = "/",
      .Method = "POST",
      .AuthType = "AK",
      .BodyType = "json",
      .ReqBodyType = "json",
      .Style = "RPC",
  };
  return kParams;
}

Result<std::unique_ptr<client::Client>> CreateClient(const OptString& accessKeyId,
                                                     const OptString& accessKeySecret) {
  client::Config config{
      .AccessKeyId = accessKeyId, .AccessKeySecret = accessKeySecret, .Endpoint = kEndpoint};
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
  const auto arg = [&args](size_t position) -> const std::string* {
    return position <= args.size() ? &args[position - 1] : nullptr;
  };
  if (args.size() < 2) return missingArgument(env, args.empty() ? 1 : 2);

  auto created = CreateClient(*arg(1), *arg(2));
  if (!created.ok()) return panic(env, created.error());
  client::Client& client = **created;

  const client::Params& params = TrafficPackageParams();
  if (arg(3) == nullptr) return missingArgument(env, 3);
  Map parameters{{"RegionId", *arg(3)}};
  if (arg(4) == nullptr) return missingArgument(env, 4);
  // A JSON array of one id, passed as the user typed it.
  parameters["InstanceIds"] = "[\"" + *arg(4) + "\"]";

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

  if (remainder != 0) {
    if (arg(5) == nullptr) return missingArgument(env, 5);
    if (ShouldShutdown(remainder, LenientIntText(*arg(5)))) {
      log(env, "执行系统关机...");
      if (Status s = env.shutdown(); !s.ok()) log(env, "关机命令执行失败: " + s.error().Text());
      return 0;
    }
  }
  log(env, "剩余流量： " + std::to_string(remainder));
  return 0;
}

bool ShouldShutdown(int64_t remainder, int64_t threshold) {
  return remainder != 0 && threshold >= remainder;
}

std::string LogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  line += '\n';
  return line;
}

}  // namespace tg::cmd
