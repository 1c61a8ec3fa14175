#include "fleet/run_stages.h"

#include <algorithm>
#include <set>

#include "fleet/instance.h"
#include "fleet/metrics.h"
#include "fleet/snooze.h"

namespace tg::fleet::internal {
namespace {

// The borrowed entries a work did not check: those go back only from the work that did, and
// the state keeps its own copy of the rest.
std::set<std::string> notItsOwn(const RegionWork& w) {
  std::set<std::string> keys = w.borrowed;
  for (const InstanceResult& r : w.results) keys.erase(StateKey(r.region, r.instance));
  return keys;
}

}  // namespace

// One work list per region and account: its [[region]] table, if any, and its listed instances.
std::vector<RegionWork> PlanRegions(const config::File& file) {
  std::vector<RegionWork> works;
  auto workFor = [&](const std::string& name, size_t account) -> RegionWork& {
    for (RegionWork& w : works) {
      if (w.name == name && w.account == account) return w;
    }
    works.push_back(RegionWork{
        .name = name, .account = account, .stateName = RegionKey(name, file.accounts[account].name)});
    return works.back();
  };
  for (const config::RegionEntry& r : file.regions) workFor(r.name, r.account).all = &r;
  for (const config::InstanceEntry& e : file.instances) workFor(e.region, e.account).listed.push_back(&e);
  return works;
}

// Each region takes its own entries of the state, so regions never share one. Instance ids
// are unique across accounts, so their entries are keyed by region alone and survive a move
// into an [[account]] table. Where two accounts share a region, each takes the entries of
// the instances it knows as its own, and borrows copies of the rest, in case it finds one of
// them its own this run.
void HandOut(State& state, std::vector<RegionWork>& works) {
  for (RegionWork& w : works) {
    if (auto cache = state.regions.find(w.stateName); cache != state.regions.end()) w.cache = cache->second;
    auto take = [&](const std::string& key) {
      if (auto node = state.instances.extract(key)) w.state.insert(std::move(node));
    };
    take(StateKey(w.stateName, kRegionItself));
    for (const config::InstanceEntry* e : w.listed) take(StateKey(w.name, e->id));
    for (size_t i = 0; w.cache && i < w.cache->ids.size(); ++i) take(StateKey(w.name, w.cache->ids[i]));
  }
  for (RegionWork& w : works) {
    const bool shared = std::count_if(works.begin(), works.end(),
                                      [&w](const RegionWork& o) { return o.name == w.name; }) > 1;
    const std::string prefix = w.name + "/";
    for (auto it = state.instances.lower_bound(prefix);
         it != state.instances.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
      if (!shared) {
        w.state.insert(state.instances.extract(it++));
        continue;
      }
      w.state.insert(*it);
      w.borrowed.insert(it->first);
      ++it;
    }
  }
}

int64_t OldestReading(const RegionWork& w) {
  auto readAt = [&w](const std::string& id) {
    auto it = w.state.find(StateKey(w.name, id));
    return it == w.state.end() ? int64_t{0} : it->second.readAt;
  };
  if (w.all != nullptr && !(w.cache && (!w.cache->ids.empty() || !w.cache->listing.empty()))) return 0;
  int64_t oldest = INT64_MAX;
  for (const config::InstanceEntry* e : w.listed) oldest = std::min(oldest, readAt(e->id));
  if (w.cache) {
    for (const auto* ids : {&w.cache->ids, &w.cache->listing}) {
      for (const std::string& id : *ids) oldest = std::min(oldest, readAt(id));
    }
  }
  return oldest;
}

void Schedule(std::vector<RegionWork>& works) {
  std::vector<std::pair<int64_t, size_t>> order;
  for (size_t i = 0; i < works.size(); ++i) order.emplace_back(OldestReading(works[i]), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RegionWork> sorted;
  sorted.reserve(works.size());
  for (const auto& [_, i] : order) sorted.push_back(std::move(works[i]));
  works = std::move(sorted);
}

// A region's entries as the state keeps them: without the borrowed ones it did not check.
std::map<std::string, InstanceState> OwnEntries(const RegionWork& w) {
  const std::set<std::string> others = notItsOwn(w);
  std::map<std::string, InstanceState> own;
  for (const auto& [key, s] : w.state) {
    if (others.count(key) == 0) own.emplace(key, s);
  }
  return own;
}

void Merge(std::vector<RegionWork>& works, State& state, FleetRun& run) {
  for (RegionWork& w : works) {
    for (const std::string& key : notItsOwn(w)) w.state.erase(key);
    const std::string& owner = run.file.accounts[w.account].name;
    const std::string region = owner.empty() ? w.name : w.name + " (account " + owner + ")";
    if (w.failure) {
      run.log(Priority::Error, "region " + region + ": " + *w.failure);
      run.result.regions.push_back({w.name, *w.failure});
    }
    if (w.note) run.log(Priority::Warning, "region " + region + ": " + *w.note);
    if (w.deferred) run.result.deferred.push_back(w.name);
    if (w.failure && !run.options.dryRun) ++state.failures["region"];
    for (InstanceResult& r : w.results) {
      Checked(w.state[StateKey(r.region, r.instance)], run.now);
      CountResult(r, w.state[StateKey(r.region, r.instance)], state, run.now);
      if (!run.options.dryRun || run.options.json) run.log(PriorityOf(r), LogMessage(r));
      run.result.instances.push_back(std::move(r));
    }
    for (PendingEvent& e : w.events) run.events.push_back(std::move(e));
    if (w.halt && !run.halt) {
      run.halt = w.halt;
      run.halt->detail = HaltAdvice(run.file.path, run.halt->instance);
    }
    // A region this run could not check keeps what it remembers: a stop's token must not
    // be forgotten because the region was down for a month.
    if (w.failure || w.deferred) {
      for (auto& [key, s] : w.state) Checked(s, run.now);
      for (const std::string& key : w.borrowed) {
        if (auto it = state.instances.find(key); it != state.instances.end()) Checked(it->second, run.now);
      }
    }
    for (auto& [key, s] : w.state) state.instances[key] = std::move(s);
    RegionCache cache = w.cache.value_or(RegionCache{});
    cache.deferred = w.deferred;
    state.regions[w.stateName] = std::move(cache);
  }
}

}  // namespace tg::fleet::internal
