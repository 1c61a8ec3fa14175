// The service calls of one region: discover its instances, read their traffic packages and
// statuses (up to 100 ids a call), stop and start them in batches. Every call first takes a
// slot of the run's call budget; throttling and server-side failures are tried again with
// the client's back-off, inside the run's deadline; other refusals are not.
//
//   RegionApi api(client, "cn-hongkong", call, sleep, &quota);
//   Result<Discovery> found = api.ListInstances();
//   Status s = api.StopInstances({"i-1", "i-2"}, "tg-3f…");
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/result.h"
#include "common/value.h"
#include "fleet/quota.h"

namespace tg::fleet {

inline constexpr size_t kPageSize = 100;
inline constexpr size_t kTrafficBatch = 100;  // ids a call takes, for every action
inline constexpr int64_t kMaxRetries = 3;
// Pages one region may take in one run: 10,000 instances. A region answering full pages for
// ever must not starve the others.
inline constexpr int64_t kMaxPages = 100;

// Throttling codes and answers from 500 up, and failures that are not answers at all; never
// a call the budget did not allow.
bool WorthRetrying(const Error& error);

// Any code that starts with "Throttling".
bool IsThrottling(const Error& error);

// A region's instances as listed, with their status.
struct Discovery {
  std::vector<std::string> ids;           // in answer order, each once
  std::map<std::string, std::string> status;  // id -> Status (Running, Stopped, ...)
  std::optional<std::string> note;        // a TotalCount that did not match, a repeating page
  std::map<std::string, Map> rows;        // id -> its listing row, for the fields read elsewhere
};

class RegionApi {
 public:
  using Call = client::CallFn;
  RegionApi(client::Client& client, std::string region, Call call,
            std::function<void(int64_t seconds)> sleep, CallQuota* quota = nullptr)
      : client_(client), region_(std::move(region)), call_(std::move(call)),
        sleep_(std::move(sleep)), quota_(quota) {}

  // Pages of 100 until a short or empty page. TotalCount is only a hint: a mismatch is noted,
  // and never a reason to leave instances out.
  Result<Discovery> ListInstances();

  // The answer's body: InstanceTrafficPackageUsages for these ids (at most kTrafficBatch).
  Result<Map> TrafficPackages(const std::vector<std::string>& ids);

  // id -> Status for these ids (at most kTrafficBatch); unknown ids are absent.
  Result<std::map<std::string, std::string>> InstanceStatuses(const std::vector<std::string>& ids);

  // One call for up to kTrafficBatch ids; the token makes a repeated call a no-op.
  Status StopInstances(const std::vector<std::string>& ids, const std::string& clientToken);
  Status StartInstances(const std::vector<std::string>& ids, const std::string& clientToken);

  // Any other action of the region, under the same budget and retries: the answer's body.
  Result<Map> CallAction(const std::string& action, Map parameters) { return callBody(action, std::move(parameters)); }

  const std::string& region() const { return region_; }

 private:
  Result<Map> callBody(const std::string& action, Map parameters);

  client::Client& client_;
  std::string region_;
  Call call_;
  std::function<void(int64_t)> sleep_;
  CallQuota* quota_;
};

}  // namespace tg::fleet
