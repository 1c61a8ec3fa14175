#include "fleet/run_stages.h"

#include <set>
#include <utility>

#include "fleet/instance.h"
#include "fleet/notifier.h"

namespace tg::fleet::internal {

// A notice that did not reach anyone is sent again, on every run until it does: those of
// an earlier run that failed to deliver them, or did not live to.
void QueueOwed(const State& state, FleetRun& run) {
  std::set<std::pair<std::string, Notice>> queued;
  for (const PendingEvent& e : run.events) queued.insert({e.key, e.notice});
  for (const auto& [key, s] : state.instances) {
    const size_t slash = key.find('/');
    for (auto [notice, kind] : kNoticeEvents) {
      if (!Owed(s, notice) || queued.count({key, notice}) != 0) continue;
      auto [as, detail] = OwedAs(s, notice, kind);
      Event e{.kind = as, .instance = key.substr(slash + 1), .region = key.substr(0, slash),
              .remaining = s.lastRemaining, .total = s.lastTotal, .detail = detail};
      run.events.push_back({e, key, notice});
    }
  }
}

// One message per channel for the whole run, the halt's notice in it, then the state, which
// remembers what did not arrive; the halt comes after both.
void NotifyAndSave(LoadedState& loaded, FleetRun& run, bool save) {
  std::vector<Event> events;
  for (const PendingEvent& e : run.events) events.push_back(e.event);
  if (run.halt) events.push_back(*run.halt);
  Notifier notifier(run.file, run.env, [&run](const std::string& m) { run.log(Priority::Error, m); });
  Delivery delivery = notifier.Send(events);
  for (size_t i = 0; i < run.events.size(); ++i) {
    const PendingEvent& e = run.events[i];
    if (!delivery.delivered[i]) ++loaded.state.failures["notify"];
    if (e.notice != Notice::None) NoticeDelivered(loaded.state.instances[e.key], e.notice, delivery.delivered[i]);
  }
  std::vector<std::string>& problems = run.result.problems;
  problems.insert(problems.end(), delivery.problems.begin(), delivery.problems.end());
  if (save && loaded.readable) {
    if (Status saved = SaveState(run.directory, loaded.state); !saved.ok()) {
      problems.push_back("state not saved: " + saved.error().Text());
      run.log(Priority::Error, problems.back());
    }
  }
}

}  // namespace tg::fleet::internal
