// One region's part of a fleet run. The run's lister keeps the region's listing apart from
// the reading (ListingDue, ListRegion, AdoptListing); a RegionReading recalls the region's
// instances from it, confirms earlier stops, reads their packages a hundred at a time and
// decides each; after each batch that decided stops or starts, the run saves their tokens
// ahead and CarryOut makes them, in batches of up to a hundred, each batch with its own
// token. Regions run side by side; each keeps to its own RegionWork, which the run merges
// afterwards.
//
//   RegionWork work{.name = "cn-hongkong", .all = &region};
//   ListRegion(work, context); AdoptListing(work, context);
//   RegionReading reading(work, context);
//   while (reading.NextDueAt()) reading.ReadNext([&] { ...tokens saved...; CarryOut(work, context); });
//   reading.Finish();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fleet/region_work.h"

namespace tg::fleet {

// Listing goes apart from reading, so that waiting for a ListInstances slot never holds a
// thread that could read traffic. ListingDue: the run lists the region (never listed, the
// listing old or the file changed). HasListing: it has instances to read meanwhile.
// ListRegion makes the calls, on the lister's thread, and touches only work.newListing;
// AdoptListing takes the answer in, on a thread that owns the work: before the reading
// where there was nothing to read, else after it, for the next run.
bool ListingDue(const RegionWork& work, const RegionContext& context);
bool HasListing(const RegionWork& work);
void ListRegion(RegionWork& work, const RegionContext& context);
void AdoptListing(RegionWork& work, const RegionContext& context);

// A region's reading, a batch at a time, so that a run reads the batches of all of its
// regions in one order: the batch that fell due longest ago first. Made, it knows its
// batches (and has confirmed earlier stops); ReadNext reads the next and calls `decided`
// when that batch decided stops or starts, so they are made while other batches are read;
// Finish reports the instances not due. One thread at a time.
class RegionReading {
 public:
  RegionReading(RegionWork& work, const RegionContext& context);
  ~RegionReading();
  // When the next batch fell due (epoch seconds; 0 for one never read); none when all are read.
  std::optional<int64_t> NextDueAt() const;
  void ReadNext(const std::function<void()>& decided);
  void Finish();

 private:
  struct Check;
  std::unique_ptr<Check> check_;
};
void CarryOut(RegionWork& work, const RegionContext& context);

// "tg-" and 32 hex digits: a batch's ClientToken, well within the service's 64 characters.
std::string NewBatchToken();

}  // namespace tg::fleet
