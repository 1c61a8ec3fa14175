// The service calls of one region: discover its instances, read their traffic packages
// (up to 100 a call), stop and start them. Throttling and server-side failures are tried
// again with the client's back-off, inside the run's deadline; other refusals are not.
//
//   RegionApi api(client, "cn-hongkong", call, sleep);
//   Result<std::vector<std::string>> ids = api.ListInstanceIds();
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/result.h"
#include "common/value.h"

namespace tg::fleet {

inline constexpr size_t kPageSize = 100;
inline constexpr size_t kTrafficBatch = 100;
inline constexpr int64_t kMaxRetries = 3;

// Throttling codes and answers from 500 up, and failures that are not answers at all.
bool WorthRetrying(const Error& error);

class RegionApi {
 public:
  using Call = client::CallFn;
  RegionApi(client::Client& client, std::string region, Call call,
            std::function<void(int64_t seconds)> sleep)
      : client_(client), region_(std::move(region)), call_(std::move(call)), sleep_(std::move(sleep)) {}

  // Every page, 100 at a time, until the answers run out or reach TotalCount.
  Result<std::vector<std::string>> ListInstanceIds();

  // The answer's body: InstanceTrafficPackageUsages for these ids (at most kTrafficBatch).
  Result<Map> TrafficPackages(const std::vector<std::string>& ids);

  Status StopInstance(const std::string& id, const std::string& clientToken);
  Status StartInstance(const std::string& id, const std::string& clientToken);

  const std::string& region() const { return region_; }

 private:
  Result<Map> callBody(const std::string& action, Map parameters);

  client::Client& client_;
  std::string region_;
  Call call_;
  std::function<void(int64_t)> sleep_;
};

}  // namespace tg::fleet
