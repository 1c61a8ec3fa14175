#include "fleet/api.h"

#include <set>

#include "client/deadline.h"
#include "client/retry.h"
#include "client/sdk_error.h"
#include "common/json.h"
#include "common/random.h"
#include "swas/service.h"
#include "swas/usage.h"

namespace tg::fleet {
namespace {

// Pages beyond this would mean the answers never run out; a region that size is not real.
constexpr int64_t kMaxPages = 1000;

bool isThrottling(const Error& error) {
  const client::SDKError* sdk = error.Sdk();
  return sdk != nullptr && sdk->Code && sdk->Code->rfind("Throttling", 0) == 0;
}

// The back-off starts at no wait at all, which only meets a throttled caller's limit again.
int64_t leastWait(const Error& error) { return isThrottling(error) ? 1 : 0; }

}  // namespace

bool WorthRetrying(const Error& error) {
  // The service refuses with a 4xx when a caller exceeds its call rate; that passes.
  return isThrottling(error) || client::Retryable(&error);
}

Result<Map> RegionApi::callBody(const std::string& action, Map parameters) {
  parameters["RegionId"] = region_;
  const client::Params params = swas::ActionParams(action);
  const client::OpenApiRequest request{.Query = client::Query(parameters)};
  // One attempt per call in the client; the fleet's own rule decides about the next one,
  // because the client would not retry a throttled (4xx) answer.
  const client::RuntimeOptions runtime{};
  const Value retry = Map{{"retryable", true}, {"maxAttempts", kMaxRetries}};
  const Value backoff = Map{{"policy", "exponential"}, {"period", int64_t{1}}};
  Result<Map> result = client::RunAttempts(
      retry, backoff, [&] { return call_(client_, params, request, runtime); }, sleep_,
      RandomBelow, client::TimeLeft, {.worthRetrying = WorthRetrying, .minWait = leastWait});
  if (!result.ok()) return result.error();
  const Map* body = swas::BodyOf(*result);
  if (body == nullptr) return Error(action + ": the answer has no JSON object body");
  return *body;
}

Result<std::vector<std::string>> RegionApi::ListInstanceIds() {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (int64_t page = 1; page <= kMaxPages; ++page) {
    Result<Map> body = callBody("ListInstances", Map{{"PageSize", std::to_string(kPageSize)},
                                                     {"PageNumber", std::to_string(page)}});
    if (!body.ok()) return body.error();
    auto list = body->find("Instances");
    const List* instances = list == body->end() ? nullptr : list->second.As<List>();
    if (instances == nullptr) return Error("ListInstances: \"Instances\" is missing or not a list");
    for (const Value& v : *instances) {
      const Map* m = v.As<Map>();
      auto id = m ? m->find("InstanceId") : Map::const_iterator();
      const std::string* text = m && id != m->end() ? id->second.As<std::string>() : nullptr;
      if (text == nullptr || text->empty()) {
        return Error("ListInstances: an instance without an \"InstanceId\" text");
      }
      if (seen.insert(*text).second) ids.push_back(*text);
    }
    auto count = body->find("TotalCount");
    std::optional<int64_t> total = count == body->end() ? std::nullopt : WholeNumber(count->second);
    if (instances->size() < kPageSize) return ids;
    if (total && static_cast<int64_t>(ids.size()) >= *total) return ids;
  }
  return Error("ListInstances: more than " + std::to_string(kMaxPages) + " pages");
}

Result<Map> RegionApi::TrafficPackages(const std::vector<std::string>& ids) {
  List list(ids.begin(), ids.end());
  return callBody("ListInstancesTrafficPackages", Map{{"InstanceIds", WriteJson(list).value()}});
}

Status RegionApi::StopInstance(const std::string& id, const std::string& clientToken) {
  Result<Map> body = callBody("StopInstance", Map{{"InstanceId", id}, {"ClientToken", clientToken}});
  if (!body.ok()) return body.error();
  return Status::Ok();
}

Status RegionApi::StartInstance(const std::string& id, const std::string& clientToken) {
  Result<Map> body = callBody("StartInstance", Map{{"InstanceId", id}, {"ClientToken", clientToken}});
  if (!body.ok()) return body.error();
  return Status::Ok();
}

}  // namespace tg::fleet
