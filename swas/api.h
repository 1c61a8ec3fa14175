// The service calls of one region: discover its instances, read their traffic packages and
// statuses (up to 100 ids a call), stop and start them in batches. Every call first passes
// the run's gate (its call budget); throttling and server-side failures are tried again with
// the client's back-off, inside the run's deadline; other refusals are not. Ids read from
// the service are made one line here, before anything can log them.
//
//   RegionApi api(client, "cn-hongkong", call, sleep, gate);
//   Result<Discovery> found = api.ListInstances();
//   Status s = api.StopInstances({"i-1", "i-2"}, "tg-3f…");
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "common/result.h"
#include "common/value.h"
#include "swas/firewall.h"
#include "swas/instance_status.h"

namespace tg::swas {

inline constexpr size_t kPageSize = 100;
inline constexpr size_t kTrafficBatch = 100;  // ids a call takes, for every action
inline constexpr int64_t kMaxRetries = 3;
// Pages one region may take in one run: 10,000 instances. A region answering full pages for
// ever must not starve the others.
inline constexpr int64_t kMaxPages = 100;

// Throttling codes and answers from 500 up, and failures that are not answers at all.
bool WorthRetrying(const Error& error);

// An id as the service gave it, with control characters and backslashes written as escapes:
// a CR or LF in an id must never start a forged line of the log.
std::string OneLineId(std::string_view id);

// What each call passes first. admit: an error means the call is not made, and that error
// comes back untried (the budget left it to the next run); throttled: the service refused
// one for its rate. Either may be unset.
struct CallGate {
  std::function<Status(const std::string& action)> admit;
  std::function<void(const std::string& action)> answered;  // after every admitted call
  std::function<void(const std::string& action)> throttled;
};

// A region's instances as listed, with their status.
struct Discovery {
  std::vector<std::string> ids;           // in answer order, each once
  std::map<std::string, InstanceStatus> status;  // id -> its status (of this call's pages)
  std::optional<std::string> note;        // a TotalCount that did not match, a repeating page
  std::map<std::string, Map> rows;        // id -> its listing row, for the fields read elsewhere
  // A listing cut short by a failed page after others came in: why, and the page to go on
  // from. The ids are then those of the pages so far.
  std::optional<Error> stoppedBy;
  int64_t nextPage = 0;
};

// A listing to go on with: the ids of its pages so far and the next page to ask for.
struct ListingSoFar {
  std::vector<std::string> ids;
  int64_t nextPage = 1;
};

class RegionApi {
 public:
  using Call = client::CallFn;
  RegionApi(client::Client& client, std::string region, Call call,
            std::function<void(int64_t seconds)> sleep, CallGate gate = {})
      : client_(client), region_(std::move(region)), call_(std::move(call)),
        sleep_(std::move(sleep)), gate_(std::move(gate)) {}

  // Pages of 100 until a short or empty page. TotalCount is only a hint: a mismatch is noted,
  // and never a reason to leave instances out. A page that fails after others came in (from
  // this call or the listing it goes on with) ends the call with the pages so far, so a
  // listing the budget cuts short goes on from there instead of starting again.
  Result<Discovery> ListInstances(const ListingSoFar& from = {});

  // The answer's body: InstanceTrafficPackageUsages for these ids (at most kTrafficBatch).
  Result<Map> TrafficPackages(const std::vector<std::string>& ids);

  // id -> Status for these ids (at most kTrafficBatch); unknown ids are absent.
  Result<std::map<std::string, InstanceStatus>> InstanceStatuses(const std::vector<std::string>& ids);

  // One call for up to kTrafficBatch ids; the token makes a repeated call a no-op.
  Status StopInstances(const std::vector<std::string>& ids, const std::string& clientToken);
  Status StartInstances(const std::vector<std::string>& ids, const std::string& clientToken);

  // An instance's firewall rules, every page of them.
  Result<std::vector<FirewallRule>> FirewallRules(const std::string& instance);
  // One rule closed (kDisableFirewallRule) or opened (kEnableFirewallRule); the token makes
  // a repeated call the same one.
  Status ChangeFirewallRule(const char* action, const std::string& instance,
                            const std::string& ruleId, const std::string& clientToken);
  // Any other action of the region, under the same budget and retries: the answer's body.
  Result<Map> CallAction(const std::string& action, Map parameters) { return callBody(action, std::move(parameters)); }

  const std::string& region() const { return region_; }

 private:
  Result<Map> callBody(const std::string& action, Map parameters);

  client::Client& client_;
  std::string region_;
  Call call_;
  std::function<void(int64_t)> sleep_;
  CallGate gate_;
};

}  // namespace tg::swas
