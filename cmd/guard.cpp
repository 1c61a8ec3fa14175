#include "cmd/guard.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>

extern char** environ;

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

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Integer text: an optional sign of its own, then digits in the given base, nothing else.
std::optional<int64_t> parseInteger(std::string_view t, int base) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (base == 16 ? !isHexDigit(c) : !isDigit(c)) return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Digits with single underscores between them; returns the digits alone, or nothing when
// the run is malformed. Stops at the first character that is neither.
size_t scanDigits(std::string_view t, size_t i, bool hex, std::string& out, bool& bad) {
  auto digit = [hex](char c) { return hex ? isHexDigit(c) : isDigit(c); };
  while (i < t.size() && (digit(t[i]) || t[i] == '_')) {
    if (t[i] == '_' && (i == 0 || !digit(t[i - 1]) || i + 1 >= t.size() || !digit(t[i + 1]))) {
      bad = true;
    }
    if (t[i] != '_') out += t[i];
    ++i;
  }
  return i;
}

// Floating-point text consumed whole: decimal or 0x-hexadecimal (binary exponent
// required), underscores between digits, inf/infinity/nan in any case. strtod alone would
// accept leading spaces and partial input, so the shape is checked here first.
std::optional<double> parseFloat(std::string_view t) {
  std::string clean;
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean += t[i++];
  std::string rest(t.substr(i));
  for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (rest == "inf" || rest == "infinity") {
    return clean == "-" ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
  }
  if (rest == "nan") return std::numeric_limits<double>::quiet_NaN();

  bool hex = false;
  if (t.size() - i >= 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    hex = true;
    clean += "0x";
    i += 2;
  }
  bool bad = false;
  size_t mantissaDigits = clean.size();
  i = scanDigits(t, i, hex, clean, bad);
  if (i < t.size() && t[i] == '.') {
    clean += '.';
    i = scanDigits(t, i + 1, hex, clean, bad);
    mantissaDigits += 1;  // the point itself
  }
  if (bad || clean.size() == mantissaDigits) return std::nullopt;  // no digit at all

  const char expLetter = hex ? 'p' : 'e';
  if (i < t.size() && std::tolower(static_cast<unsigned char>(t[i])) == expLetter) {
    clean += expLetter;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean += t[i++];
    const size_t before = clean.size();
    i = scanDigits(t, i, false, clean, bad);
    if (bad || clean.size() == before) return std::nullopt;
  } else if (hex) {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;

  // strtod follows the C locale for the decimal point, which is what we want here.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  return v;  // overflow gives ±HUGE_VAL (infinity), underflow 0
}

int64_t truncateToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact in double; anything at or beyond either end is out of range.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= kLimit || v < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(v));
}

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string signalName(int sig) {
  static const char* const kNames[] = {
      nullptr, "hangup", "interrupt", "quit", "illegal instruction", "trace/breakpoint trap",
      "aborted", "bus error", "floating point exception", "killed", "user defined signal 1",
      "segmentation fault", "user defined signal 2", "broken pipe", "alarm clock",
      "terminated", "stack fault", "child exited", "continued", "stopped (signal)",
      "stopped", "stopped (tty input)", "stopped (tty output)", "urgent I/O condition",
      "CPU time limit exceeded", "file size limit exceeded", "virtual timer expired",
      "profiling timer expired", "window changed", "I/O possible", "power failure",
      "bad system call"};
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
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
  const int64_t remainder = LenientInt(remaining == package->end() ? Value() : remaining->second);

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

int64_t LenientInt(const Value& value) {
  if (const auto* s = value.As<std::string>()) return LenientIntText(*s);
  if (const auto* n = value.As<NumberText>()) return LenientIntText(n->text);
  if (const auto* b = value.As<bool>()) return *b ? 1 : 0;
  if (const auto* i = value.As<int64_t>()) return *i;
  return 0;  // absent, map, list and anything else
}

int64_t LenientIntText(std::string_view text) {
  std::string_view t = text;
  bool negate = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negate = t[0] == '-';
    t.remove_prefix(1);
  }
  auto signedResult = [negate](int64_t v) {
    // Negating the most negative value wraps, as two's complement arithmetic does.
    return negate ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : v;
  };
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    if (auto v = parseInteger(t.substr(2), 16)) return signedResult(*v);
  }
  if (auto v = parseInteger(t, 10)) return signedResult(*v);
  if (auto f = parseFloat(text)) return truncateToInt64(*f);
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

Status RunProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // posix_spawn, not a shell and not a PATH search: the program is exactly this file.
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error("fork/exec " + path + ": " + lowerAscii(std::strerror(rc)));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error("wait: " + lowerAscii(std::strerror(errno)));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Status::Ok();
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(text);
  }
  return Error("exit status " + std::to_string(status));
}

}  // namespace tg::cmd
