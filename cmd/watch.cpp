#include "cmd/watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "common/log_line.h"
#include "common/net_counter.h"
#include "fleet/estimate.h"
#include "fleet/instance.h"
#include "fleet/report.h"
#include "fleet/snooze.h"
#include "fleet/state.h"

namespace tg::cmd {
namespace {

class Watcher {
 public:
  Watcher(const config::File& file, const config::InstanceEntry& halt, Env& env,
          const std::function<int(Env&)>& check)
      : file_(file), halt_(halt), env_(env), check_(check),
        key_(fleet::StateKey(halt.region, halt.id)),
        directory_(!env.stateDirectory.empty() ? env.stateDirectory
                                               : fleet::StateDirectory(std::getenv("STATE_DIRECTORY"))) {}

  int Run() {
    sigset_t stop, old;
    sigemptyset(&stop);
    for (int s : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&stop, s);
    // Blocked, and taken one at a time below, so a stop never lands in the middle of a save.
    ::pthread_sigmask(SIG_BLOCK, &stop, &old);
    old_ = old;
    log(Priority::Info, "watching: the byte counter every second, the service every " +
                            std::to_string(kWatchReadEvery.count() / 60) + " min");
    reload();
    std::optional<int> status;
    while (!status) {
      const int64_t now = clock();
      readCounter(now);
      if (child_ < 0 && now >= nextCheck_) startCheck(now);
      status = decide(now);
      if (status) break;
      if (now - savedAt_ >= kWatchSaveEvery.count()) save(now);
      status = wait(stop);
    }
    endChild();
    // A stop that came while the watch was ending (the halt's own SIGTERM, as the system goes
    // down) is taken here: once unblocked it would end the watch by the signal, not its status.
    const timespec none{};
    while (::sigtimedwait(&stop, nullptr, &none) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return *status;
  }

 private:
  int64_t clock() const { return env_.now ? env_.now() : std::time(nullptr); }

  void log(Priority priority, std::string_view message) {
    WriteWhole(env_.err, LogLine(env_.journal, priority, clock(), message));
  }

  // The instance as the last run left it: its reading, history, snooze and counter.
  void reload() {
    fleet::LoadedState loaded = fleet::LoadState(directory_, clock(), false);
    if (!loaded.readable) return;
    auto it = loaded.state.instances.find(key_);
    if (it == loaded.state.instances.end()) return;
    // The counter read since the last save goes on from the state's, which a run may have
    // added to; only what it lacks is lost.
    fleet::Counter mine = std::move(known_.counter);
    known_ = it->second;
    if (known_.counter.samples.empty()) fleet::Counted(known_, mine, known_.lastSeen);
    lag_ = fleet::LearnLag(known_.history, known_.counter, file_.meteringLag.count());
  }

  // The counter samples, into the state as it is now: the lock is held only for this, so a
  // snooze or a status beside the watch waits for nothing. A busy lock waits for the next.
  void save(int64_t now) {
    savedAt_ = now;
    fleet::LockOutcome held = fleet::LockState(directory_);
    if (!held.lock) return;
    fleet::LoadedState loaded = fleet::LoadState(directory_, now);
    if (!loaded.readable) return;
    fleet::InstanceState& s = loaded.state.instances[key_];
    fleet::Counted(s, known_.counter, now);
    // A snooze set since the last look is kept, and heeded from now.
    fleet::SnoozeAsIn(known_, s);
    if (Status saved = fleet::SaveState(directory_, loaded.state); !saved.ok()) {
      if (said(saved.error().Text())) log(Priority::Warning, "counter not kept: " + saved.error().Text());
    }
  }

  bool said(const std::string& problem) {
    if (lastProblem_ == problem) return false;
    lastProblem_ = problem;
    return true;
  }

  void readCounter(int64_t now) {
    if (interface_.empty()) {
      Result<std::string> found = file_.interface ? Result<std::string>(*file_.interface)
                                                  : DefaultRouteInterface(env_.counterRoot);
      if (!found.ok()) return problem(found.error().Text());
      interface_ = *found;
    }
    if (boot_.empty()) {
      Result<std::string> boot = ReadBootId(env_.counterRoot);
      if (!boot.ok()) return problem(boot.error().Text());
      boot_ = *boot;
    }
    Result<int64_t> sent = ReadSentBytes(env_.counterRoot, interface_);
    if (!sent.ok()) {
      // A default route may move to another interface.
      if (!file_.interface) interface_.clear();
      return problem(sent.error().Text());
    }
    if (std::optional<std::string> note = fleet::AddSample(known_.counter, {now, *sent, boot_, interface_})) {
      log(Priority::Warning, *note);
    }
    recent_[(next_++) % kRecent] = known_.counter.samples.back();
  }

  // Bytes a second over the last few seconds: the samples kept are a minute apart, and a
  // rate that just jumped must count in full for what goes out while the halt takes.
  double shortRate() const {
    const size_t filled = std::min(next_, kRecent);
    if (filled < 2) return 0;
    const fleet::CounterSample& newest = recent_[(next_ - 1) % kRecent];
    const fleet::CounterSample& oldest = recent_[(next_ - filled) % kRecent];
    if (newest.at <= oldest.at || newest.sent < oldest.sent) return 0;
    return static_cast<double>(newest.sent - oldest.sent) / static_cast<double>(newest.at - oldest.at);
  }

  void problem(const std::string& text) {
    if (std::optional<std::string> note = fleet::CounterProblem(known_.counter, text)) {
      log(Priority::Warning, *note + "; the estimate counts only what was read before");
    }
  }

  // One run of the file, in a child, so that the watch itself stays small and a call that
  // hangs or fails never holds up the counter. Its halt tells the watch through a pipe.
  void startCheck(int64_t now) {
    save(now);
    nextCheck_ = now + kWatchReadEvery.count();
    env_.out.flush();
    env_.err.flush();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return log(Priority::Error, "cannot start a check: pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return log(Priority::Error, "cannot start a check: fork failed");
    }
    if (pid == 0) {
      ::close(fds[0]);
      ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
      Env child = env_;
      const int told = fds[1];
      child.shutdown = [told, halt = env_.shutdown] {
        const char h = 'h';
        (void)!::write(told, &h, 1);
        return halt();
      };
      const int status = check_(child);
      env_.out.flush();
      env_.err.flush();
      std::_Exit(status);
    }
    ::close(fds[1]);
    child_ = pid;
    childHalted_ = fds[0];
  }

  // After the child: whether it halted this server, and the state it left.
  std::optional<int> reap(bool block) {
    if (child_ < 0) return std::nullopt;
    int raw = 0;
    const pid_t done = ::waitpid(child_, &raw, block ? 0 : WNOHANG);
    if (done == 0 || (done < 0 && errno == EINTR)) return std::nullopt;
    child_ = -1;
    char h = 0;
    const bool halted = ::read(childHalted_, &h, 1) == 1;
    ::close(childHalted_);
    childHalted_ = -1;
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 2;
    reload();
    if (halted) return status;
    if (status != 0) {
      log(Priority::Warning, "the check ended with status " + std::to_string(status) +
                                 "; the counter watch goes on");
    }
    return std::nullopt;
  }

  void endChild() {
    if (child_ < 0) return;
    ::kill(child_, SIGTERM);
    (void)reap(true);
  }

  // Halts on the estimate: the service's last remainder less what went out since.
  std::optional<int> decide(int64_t now) {
    if (!known_.lastRemaining || *known_.lastRemaining <= 0 || known_.readAt == 0) return std::nullopt;
    fleet::InstanceState snooze = known_;
    fleet::ExpireSnooze(snooze, now);
    if (fleet::Snoozed(snooze)) return std::nullopt;
    const int64_t threshold = halt_.guard.threshold.Resolve(known_.lastTotal.value_or(0));
    if (halt_.guard.threshold.unit == config::Amount::Unit::Percent && threshold <= 0) return std::nullopt;
      const int64_t covers =
        fleet::FigureCovers(known_.history, known_.readAt, lag_.seconds, file_.meteringLag.count());
    std::optional<fleet::Estimate> e =
        fleet::EstimateOf(known_.counter, *known_.lastRemaining, known_.readAt, known_.readAt - covers);
    if (!e) return std::nullopt;
    e->rate = std::max(e->rate, shortRate());
    if (!fleet::Reaches(*e, threshold, file_.haltTakes.count())) return std::nullopt;
    save(now);
    log(Priority::Warning, halt_.id + ": halt (" + fleet::EstimateNote(*e) + ")");
    const bool halted = LogHalt([this](Priority p, std::string_view m) { log(p, m); }, env_.shutdown);
    return halted ? 0 : fleet::kExitPartly;
  }

  // Until the next tick (a whole second), or a signal: a stop ends the watch, a child's end
  // is taken.
  std::optional<int> wait(const sigset_t& signals) {
    const auto tick = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::max(env_.watchTick, std::chrono::milliseconds(1)));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto left = tick - now % tick;
    timespec timeout{.tv_sec = static_cast<time_t>(left.count() / 1000000000),
                     .tv_nsec = static_cast<long>(left.count() % 1000000000)};
    const int got = ::sigtimedwait(&signals, nullptr, &timeout);
    if (got == SIGTERM || got == SIGINT) {
      log(Priority::Info, "watch stopped");
      return 0;
    }
    return reap(false);
  }

  const config::File& file_;
  const config::InstanceEntry& halt_;
  Env& env_;
  const std::function<int(Env&)>& check_;
  const std::string key_;
  const std::string directory_;
  sigset_t old_{};
  fleet::InstanceState known_;
  fleet::Lag lag_;
  std::string interface_, boot_;
  std::optional<std::string> lastProblem_;
  int64_t nextCheck_ = 0, savedAt_ = 0;
  static constexpr size_t kRecent = 6;
  std::array<fleet::CounterSample, kRecent> recent_{};
  size_t next_ = 0;
  pid_t child_ = -1;
  int childHalted_ = -1;
};

}  // namespace

int Watch(const config::File& file, const config::InstanceEntry& halt, Env& env,
          const std::function<int(Env&)>& check) {
  return Watcher(file, halt, env, check).Run();
}

}  // namespace tg::cmd
