#include "fleet/notify.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/json.h"
#include "common/value.h"

extern char** environ;

namespace tg::fleet {
namespace {

std::string amount(const std::optional<int64_t>& bytes) {
  return bytes ? config::FormatBytes(*bytes) : std::string("?");
}

Value number(const std::optional<int64_t>& n) { return n ? Value(*n) : Value(); }

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string_view EventName(EventKind kind) {
  switch (kind) {
    case EventKind::Warn: return "warn";
    case EventKind::Below: return "below";
    case EventKind::Stop: return "stop";
    case EventKind::Start: return "start";
    case EventKind::Halt: return "halt";
    case EventKind::Error: return "error";
  }
  return "error";
}

std::string EventMessage(const Event& e) {
  // A region's own trouble (its instances could not be listed) names no instance.
  std::string text = "traffic-guard " + std::string(EventName(e.kind)) + ": " +
                     (e.instance == kRegionItself ? "region " + e.region : e.instance + " (" + e.region + ")");
  if (e.remaining) {
    text += " has " + amount(e.remaining) + " left of " + amount(e.total) + ", threshold " +
            amount(e.threshold);
  }
  if (!e.detail.empty()) text += ": " + e.detail;
  return text;
}

std::string WebhookBody(const config::Webhook& webhook, const Event& e) {
  const std::string message = EventMessage(e);
  Value body;
  switch (webhook.format) {
    case config::WebhookFormat::Slack:
      body = Map{{"text", message}};
      break;
    case config::WebhookFormat::DingTalk:
    case config::WebhookFormat::WeCom:
      body = Map{{"msgtype", "text"}, {"text", Map{{"content", message}}}};
      break;
    case config::WebhookFormat::Feishu:
      body = Map{{"msg_type", "text"}, {"content", Map{{"text", message}}}};
      break;
    case config::WebhookFormat::Telegram:
      body = Map{{"chat_id", webhook.chatId.value_or("")}, {"text", message}};
      break;
    case config::WebhookFormat::Generic: {
      Map generic{{"event", EventName(e.kind)},  {"instance", e.instance},
                  {"region", e.region},          {"remaining", number(e.remaining)},
                  {"total", number(e.total)},    {"threshold", number(e.threshold)},
                  {"message", message}};
      if (!e.detail.empty()) generic["detail"] = e.detail;
      body = std::move(generic);
      break;
    }
  }
  return WriteJson(body).value();
}

std::vector<std::string> CommandEnvironment(const Event& e) {
  auto n = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string(); };
  return {"TG_EVENT=" + std::string(EventName(e.kind)),          "TG_INSTANCE=" + e.instance,
          "TG_REGION=" + e.region,       "TG_REMAINING=" + n(e.remaining),
          "TG_TOTAL=" + n(e.total),      "TG_THRESHOLD=" + n(e.threshold),
          "TG_MESSAGE=" + EventMessage(e), "TG_DETAIL=" + e.detail};
}

Status RunNotifyCommand(const std::string& path, const std::vector<std::string>& extra,
                        std::chrono::milliseconds limit) {
  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::vector<std::string> environment;
  for (char** v = environ; v != nullptr && *v != nullptr; ++v) {
    std::string_view entry(*v);
    if (entry.substr(0, 3) == "TG_") continue;  // ours alone, never inherited half-set
    environment.emplace_back(entry);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (std::string& s : environment) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return Error("fork/exec " + path + ": " + lowerFirst(std::strerror(errno)));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Error("fork/exec " + path + ": " + lowerFirst(std::strerror(err)));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(2, 1);
    int keep = report[1];
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep) ::close(fd);
    }
    ::execve(argv[0], argv, envp.data());
    int err = errno;
    (void)!::write(keep, &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int childErrno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return Error("wait " + path + ": " + lowerFirst(std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (got == static_cast<ssize_t>(sizeof childErrno)) {
    return Error("fork/exec " + path + ": " + lowerFirst(std::strerror(childErrno)));
  }
  if (timedOut) {
    return Error(path + ": timed out after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                 "s, killed");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + lowerFirst(::strsignal(WTERMSIG(status)));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(text);
  }
  return Status::Ok();
}

}  // namespace tg::fleet
