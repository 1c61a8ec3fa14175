#include "fleet/run_stages.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "fleet/instance.h"
#include "fleet/region_check.h"
#include "swas/api.h"

namespace tg::fleet::internal {
namespace {

constexpr size_t kMaxConcurrentRegions = 4;

// Stops and starts get their batch tokens: a stop tried before keeps its own, so the
// service carries it out once; the rest share a new token per hundred.
void assignTokens(RegionWork& w) {
  std::string token[2];
  size_t fresh[2] = {0, 0};
  for (Intent& i : w.intents) {
    const int kind = i.step == Step::Stop ? 0 : 1;
    if (fresh[kind] % swas::kTrafficBatch == 0) token[kind] = NewBatchToken();
    InstanceState& s = w.state[i.key];
    i.fresh = kind == 0 ? StopRequested(s, token[kind]) : StartRequested(s, token[kind]);
    if (i.fresh) ++fresh[kind];
  }
  // A rule call a run made without living to record it keeps its token; each other call has
  // one of its own.
  for (RuleCalls& c : w.rules) {
    InstanceState& s = w.state[c.key];
    for (size_t k = 0; k < c.rules.size(); ++k) {
      if (c.tokens[k].empty()) c.tokens[k] = NewBatchToken();
      if (c.open) {
        RuleOpening(s, c.rules[k].ruleId, c.tokens[k]);
      } else {
        RuleClosing(s, c.rules[k], c.tokens[k]);
      }
    }
  }
}

// What a region found worth saying before anything acts: a threshold that is surely a typo.
void sayWarnings(RegionWork& w, const FleetRun& run) {
  for (const std::string& warning : w.warnings) run.log(Priority::Warning, warning);
  w.warnings.clear();
}

// Written ahead: the tokens and the intent are on disk before any call is made, so a stop
// that the run does not live to record is still known, and carried out once, next time.
// A state that cannot be saved does not keep a stop from being made: protection comes
// first, and the run says loudly that it cannot remember it. A start waits until the state
// can be saved, since a start we forget could never be undone by us.
// Regions decide side by side, so each save takes every region's entries as that region
// last saved them (as handed out, before its first), over the rest of the state.
class WriteAhead {
 public:
  WriteAhead(LoadedState& loaded, const std::vector<RegionWork>& works, FleetRun& run)
      : loaded_(loaded), run_(run) {
    for (const RegionWork& w : works) saved_.push_back({OwnEntries(w), w.cache, w.stateName});
  }

  void Save(size_t index, RegionWork& w) {
    std::lock_guard<std::mutex> hold(mutex_);
    Status saved = loaded_.readable ? save(index, w)
                                    : Status(Error(loaded_.warning.value_or("the state cannot be used")));
    if (saved.ok()) return;
    std::string stopped;
    for (const Intent& i : w.intents) {
      if (i.step == Step::Stop) stopped += (stopped.empty() ? "" : ", ") + i.id;
    }
    // Closing is protection, as a stop is; opening waits, as a start does.
    for (const RuleCalls& c : w.rules) {
      if (!c.open) stopped += (stopped.empty() ? "" : ", ") + c.instance + "'s inbound rules";
    }
    std::erase_if(w.rules, [&w](const RuleCalls& c) {
      if (!c.open) return false;
      InstanceResult& r = w.results[c.result];
      r.decision = Decision::UnlockFailed;
      r.detail = "the state file cannot be saved";
      r.failed = true;
      return true;
    });
    const std::string problem =
        "state not saved: " + saved.error().Text() + "; starts wait until it can be saved" +
        (stopped.empty() ? std::string()
                         : "; stopping " + stopped +
                               " all the same, but traffic-guard cannot remember these stops and "
                               "will not start these instances again by itself");
    run_.log(Priority::Error, problem);
    run_.result.problems.push_back(problem);
    std::erase_if(w.intents, [&w](const Intent& i) {
      if (i.step != Step::Start) return false;
      InstanceResult& r = w.results[i.result];
      r.decision = Decision::StartFailed;
      r.detail = "the state file cannot be saved";
      r.failed = true;
      return true;
    });
  }

 private:
  Status save(size_t index, const RegionWork& w) {
    saved_[index] = {OwnEntries(w), w.cache, w.stateName};
    State whole = loaded_.state;
    for (const Saved& r : saved_) {
      for (const auto& [key, s] : r.entries) whole.instances[key] = s;
      if (r.cache) whole.regions[r.stateName] = *r.cache;
    }
    return SaveState(run_.directory, whole);
  }

  struct Saved {
    std::map<std::string, InstanceState> entries;
    std::optional<RegionCache> cache;
    std::string stateName;
  };
  LoadedState& loaded_;
  FleetRun& run_;
  std::mutex mutex_;
  std::vector<Saved> saved_;
};

}  // namespace

// Listing, reading and acting go side by side. One thread lists the regions whose listing
// is due, waiting for ListInstances slots as long as the run allows, first those with
// nothing to read without it; the readers never wait for one. Readers take the regions in
// order, oldest reading first, each as soon as it has instances to read, and make a
// batch's stops and starts as soon as the batch is decided, while the other batches are
// read.
void CheckAndAct(std::vector<RegionWork>& works, const std::vector<RegionContext>& contexts,
                 LoadedState& loaded, FleetRun& run, bool acts) {
  Schedule(works);
  WriteAhead ahead(loaded, works, run);
  struct Slot {
    bool ready = false, busy = false, done = false;
    int64_t dueAt = 0;
    std::unique_ptr<RegionReading> reading;
  };
  std::vector<Slot> slots(works.size());
  std::vector<size_t> toList;
  for (size_t i = 0; i < works.size(); ++i) {
    RegionWork& w = works[i];
    const bool due = ListingDue(w, contexts[w.account]);
    slots[i].ready = !due || HasListing(w);
    slots[i].dueAt = OldestReading(w);
    w.listingBeside = due && slots[i].ready;
    if (due) toList.push_back(i);
  }
  std::stable_partition(toList.begin(), toList.end(), [&slots](size_t i) { return !slots[i].ready; });
  std::mutex mutex;
  std::condition_variable changed;
  bool listing = true;
  std::thread lister([&] {
    for (size_t i : toList) {
      RegionWork& w = works[i];
      ListRegion(w, contexts[w.account]);
      if (w.listingBeside) continue;
      AdoptListing(w, contexts[w.account]);
      std::lock_guard<std::mutex> hold(mutex);
      slots[i].ready = true;
      changed.notify_all();
    }
    std::lock_guard<std::mutex> hold(mutex);
    listing = false;
    changed.notify_all();
  });
  auto reader = [&] {
    for (;;) {
      size_t i = works.size();
      {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] {
          bool left = listing;
          for (size_t j = 0; j < works.size(); ++j) {
            const Slot& s = slots[j];
            if (s.done) continue;
            left = true;
            if (s.ready && !s.busy && (i == works.size() || s.dueAt < slots[i].dueAt)) i = j;
          }
          return i < works.size() || !left;
        });
        if (i == works.size()) return;
        slots[i].busy = true;
      }
      RegionWork& w = works[i];
      const RegionContext& ctx = contexts[w.account];
      Slot& slot = slots[i];
      // A region begun goes back in line by its first batch, which it knows only now.
      const bool begun = slot.reading != nullptr;
      if (!begun) slot.reading = std::make_unique<RegionReading>(w, ctx);
      if (begun && slot.reading->NextDueAt()) {
        slot.reading->ReadNext([&] {
          if (!acts) return;
          sayWarnings(w, run);
          assignTokens(w);
          ahead.Save(i, w);
          CarryOut(w, ctx);
          w.intents.clear();
          w.rules.clear();
        });
      }
      const std::optional<int64_t> next = slot.reading->NextDueAt();
      if (!next) slot.reading->Finish();
      sayWarnings(w, run);
      std::lock_guard<std::mutex> hold(mutex);
      slot.busy = false;
      slot.done = !next;
      if (next) slot.dueAt = *next;
      changed.notify_all();
    }
  };
  std::vector<std::thread> readers;
  const size_t count = std::min(kMaxConcurrentRegions, works.size());
  for (size_t i = 1; i < count; ++i) readers.emplace_back(reader);
  reader();
  for (std::thread& t : readers) t.join();
  lister.join();
  for (size_t i : toList) {
    if (works[i].listingBeside) AdoptListing(works[i], contexts[works[i].account]);
  }
}

}  // namespace tg::fleet::internal
