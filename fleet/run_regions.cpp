#include "fleet/run_stages.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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

// The regions waiting to be read, shared by the lister and the readers: a reader always
// takes the ready region whose next batch fell due longest ago.
class ReadingLine {
 public:
  struct Slot {
    bool ready = false, busy = false, done = false;
    int64_t dueAt = 0;
    std::unique_ptr<RegionReading> reading;
  };

  explicit ReadingLine(size_t regions) : slots_(regions) {}

  Slot& operator[](size_t i) { return slots_[i]; }

  // The listing of region i is in.
  void Listed(size_t i) {
    std::lock_guard<std::mutex> hold(mutex_);
    slots_[i].ready = true;
    changed_.notify_all();
  }

  void ListingDone() {
    std::lock_guard<std::mutex> hold(mutex_);
    listing_ = false;
    changed_.notify_all();
  }

  // The region to read next, marked busy; none when every region is done.
  std::optional<size_t> Take() {
    std::unique_lock<std::mutex> hold(mutex_);
    size_t i = slots_.size();
    changed_.wait(hold, [&] {
      bool left = listing_;
      for (size_t j = 0; j < slots_.size(); ++j) {
        const Slot& s = slots_[j];
        if (s.done) continue;
        left = true;
        if (s.ready && !s.busy && (i == slots_.size() || s.dueAt < slots_[i].dueAt)) i = j;
      }
      return i < slots_.size() || !left;
    });
    if (i == slots_.size()) return std::nullopt;
    slots_[i].busy = true;
    return i;
  }

  // Region i goes back in line by its next batch, or is done.
  void Put(size_t i, std::optional<int64_t> next) {
    std::lock_guard<std::mutex> hold(mutex_);
    Slot& slot = slots_[i];
    slot.busy = false;
    slot.done = !next;
    if (next) slot.dueAt = *next;
    changed_.notify_all();
  }

 private:
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool listing_ = true;
};

}  // namespace

// Listing, reading and acting go side by side. One thread lists the regions whose listing
// is due, waiting for ListInstances slots as long as the run allows, first those with
// nothing to read without it; the readers never wait for one. The readers read batches of
// any region, one region's at a time, always the batch that fell due longest ago (a region
// not yet begun goes by its oldest reading), so at the quota's limit every batch comes
// round within a few runs. A batch's stops and starts are made as soon as it is decided.
void CheckAndAct(std::vector<RegionWork>& works, const std::vector<RegionContext>& contexts,
                 LoadedState& loaded, FleetRun& run, bool acts) {
  Schedule(works);
  WriteAhead ahead(loaded, works, run);
  ReadingLine line(works.size());
  std::vector<size_t> toList;
  for (size_t i = 0; i < works.size(); ++i) {
    RegionWork& w = works[i];
    const bool due = ListingDue(w, contexts[w.account]);
    line[i].ready = !due || HasListing(w);
    line[i].dueAt = OldestReading(w);
    w.listingBeside = due && line[i].ready;
    if (due) toList.push_back(i);
  }
  std::stable_partition(toList.begin(), toList.end(), [&line](size_t i) { return !line[i].ready; });
  std::thread lister([&] {
    for (size_t i : toList) {
      RegionWork& w = works[i];
      ListRegion(w, contexts[w.account]);
      if (w.listingBeside) continue;
      AdoptListing(w, contexts[w.account]);
      line.Listed(i);
    }
    line.ListingDone();
  });
  auto reader = [&] {
    while (std::optional<size_t> i = line.Take()) {
      RegionWork& w = works[*i];
      const RegionContext& ctx = contexts[w.account];
      std::unique_ptr<RegionReading>& reading = line[*i].reading;
      // A region begun goes back in line by its first batch, which it knows only now.
      const bool begun = reading != nullptr;
      if (!begun) reading = std::make_unique<RegionReading>(w, ctx);
      if (begun && reading->NextDueAt()) {
        reading->ReadNext([&] {
          if (!acts) return;
          sayWarnings(w, run);
          assignTokens(w);
          ahead.Save(*i, w);
          CarryOut(w, ctx);
          w.intents.clear();
          w.rules.clear();
        });
      }
      const std::optional<int64_t> next = reading->NextDueAt();
      if (!next) reading->Finish();
      sayWarnings(w, run);
      line.Put(*i, next);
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
