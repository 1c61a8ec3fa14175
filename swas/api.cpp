/*
 * RegionApi runs each action for one region through callBody, which stamps the region, asks the
 * optional gate before every attempt, retries through client::RunAttempts and hands back the
 * answer's JSON object body. ListInstances pages through the listing on top of callBody and merges
 * pages into a Discovery keyed by ids escaped with OneLineId. When a later page fails it returns
 * what it has, along with the page to resume from. The status, start, stop and firewall calls are
 * single callBody calls whose ids are sent as one JSON array text.
 */
#include "swas/api.h"

#include <set>

#include "client/deadline.h"
#include "client/retry.h"
#include "client/sdk_error.h"
#include "common/json.h"
#include "common/random.h"
#include "swas/errors.h"
#include "swas/service.h"
#include "swas/usage.h"

namespace tg::swas {
namespace {

// The back-off starts at no wait at all, which only meets a throttled caller's limit again.
int64_t leastWait(const Error& error) { return IsThrottling(error) ? 1 : 0; }

// Ids travel as one JSON array text, e.g. {"a","b"} becomes ["a","b"]; value() takes the written
// text without checking for an error.
std::string idList(const std::vector<std::string>& ids) {
  return WriteJson(List(ids.begin(), ids.end())).value();
}

// Null both when the key is missing and when it holds something other than a list, so callers
// treat the two alike.
const List* listOf(const Map& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? nullptr : it->second.As<List>();
}

// Null for a non-map entry, a missing key or a non-text value alike.
const std::string* textOf(const Value& entry, const char* key) {
  const Map* m = entry.As<Map>();
  if (m == nullptr) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : it->second.As<std::string>();
}

// One page's instances into the discovery; how many were new.
Result<size_t> takePage(const List& instances, Discovery& found, std::set<std::string>& seen) {
  // Any entry without a non-empty InstanceId fails the whole page, even after earlier pages
  // succeeded.
  size_t added = 0;
  for (const Value& v : instances) {
    const std::string* given = textOf(v, "InstanceId");
    if (given == nullptr || given->empty()) {
      return Error("ListInstances: an instance without an \"InstanceId\" text");
    }
    const std::string id = OneLineId(*given);
    // Duplicates are judged on the escaped id, and seen already holds ids carried over from the
    // earlier listing, so those are skipped here.
    if (!seen.insert(id).second) continue;
    const std::string* status = textOf(v, "Status");
    found.status[id] = status ? StatusNamed(*status) : InstanceStatus::Unknown;
    found.ids.push_back(id);
    // textOf returned non-null above only for a map, so v is a map here.
    found.rows[id] = *v.As<Map>();
    ++added;
  }
  return added;
}

}  // namespace

// Doubles a backslash and writes control bytes 0x00-0x1F and 0x7F as \x plus two lowercase hex
// digits, so a tab becomes \x09 and a\b becomes a\\b. Other bytes, non-ASCII included, pass
// unchanged, and distinct ids stay distinct.
std::string OneLineId(std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : id) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool WorthRetrying(const Error& error) {
  // A host that does not resolve will not resolve a second later either: a wrong region id.
  const FailureKind kind = error.Kind();
  if (kind == FailureKind::kHostNotResolved || kind == FailureKind::kProxyNotResolved) return false;
  // The service refuses with a 4xx when a caller exceeds its call rate; that passes.
  return IsThrottling(error) || client::Retryable(&error);
}

Result<Map> RegionApi::callBody(const std::string& action, Map parameters) {
  // Assigned on every call, so a RegionId the caller put in parameters is replaced by this
  // object's region.
  parameters["RegionId"] = region_;
  const client::Params params = swas::ActionParams(action);
  const client::OpenApiRequest request{.Query = client::Query(parameters)};
  // One attempt per call in the client; the fleet's own rule decides about the next one,
  // because the client would not retry a throttled (4xx) answer.
  const client::RuntimeOptions runtime{};
  // At most kMaxRetries attempts with exponential back-off; leastWait raises the first wait to 1
  // only for throttling errors.
  const Value retry = Map{{"retryable", true}, {"maxAttempts", kMaxRetries}};
  const Value backoff = Map{{"policy", "exponential"}, {"period", int64_t{1}}};
  bool held = false;  // the gate said no: that answer is final for this run
  // A gate refusal sets held, which makes the worthRetrying predicate below false, so the gate's
  // error ends the run at once. The answered hook fires after every admitted call, whether it
  // failed or not; the throttled hook fires only for throttling errors.
  auto attempt = [&]() -> Result<Map> {
    if (gate_.admit) {
      if (Status admitted = gate_.admit(action); !admitted.ok()) {
        held = true;
        return admitted.error();
      }
    }
    Result<Map> result = call_(client_, params, request, runtime);
    if (gate_.answered) gate_.answered(action);
    if (gate_.throttled && !result.ok() && IsThrottling(result.error())) gate_.throttled(action);
    return result;
  };
  Result<Map> result = client::RunAttempts(
      retry, backoff, attempt, sleep_, RandomBelow, client::TimeLeft,
      {.worthRetrying = [&held](const Error& e) { return !held && WorthRetrying(e); },
       .minWait = leastWait});
  if (!result.ok()) return result.error();
  // Even a successful call fails here, naming the action, when BodyOf finds no object in the
  // answer.
  const Map* body = swas::BodyOf(*result);
  if (body == nullptr) return Error(action + ": the answer has no JSON object body");
  return *body;
}

Result<Discovery> RegionApi::ListInstances(const ListingSoFar& from) {
  Discovery found;
  std::set<std::string> seen;
  // Carried-over ids come first in their given order with duplicates dropped; their status and
  // rows are not filled in here.
  for (const std::string& id : from.ids) {
    if (seen.insert(id).second) found.ids.push_back(id);
  }
  std::optional<int64_t> hint;
  // Resumes at from.nextPage, and any value below 1 starts at page 1.
  for (int64_t page = std::max<int64_t>(from.nextPage, 1);; ++page) {
    if (page > kMaxPages) {
      found.note = "listing stopped after " + std::to_string(kMaxPages) + " pages";
      return found;
    }
    Result<Map> body = callBody(kListInstances, Map{{"PageSize", std::to_string(kPageSize)},
                                                     {"PageNumber", std::to_string(page)}});
    // With nothing known yet, carried-over ids included, the failure is the result. Otherwise the
    // partial discovery is returned with stoppedBy set and nextPage pointing at the failed page so
    // a later call can retry it.
    if (!body.ok()) {
      if (found.ids.empty()) return body.error();
      found.stoppedBy = body.error();
      found.nextPage = page;
      return found;
    }
    const List* instances = listOf(*body, "Instances");
    if (instances == nullptr) return Error("ListInstances: \"Instances\" is missing or not a list");
    Result<size_t> added = takePage(*instances, found, seen);
    if (!added.ok()) return added.error();
    // Each page carrying TotalCount replaces the hint, so the last one wins.
    if (auto count = body->find("TotalCount"); count != body->end()) hint = WholeNumber(count->second);
    // A short page ends the listing: if kPageSize were 100, a page of 37 instances is the last.
    if (instances->size() < kPageSize) break;
    // A full page with nothing new: the answers repeat, and more pages would only repeat too.
    if (*added == 0) {
      found.note = "ListInstances answered page " + std::to_string(page) + " with instances already listed";
      return found;
    }
  }
  // Reached only through a short page, so neither the page cap nor the repeat stop runs this
  // check. A mismatch only adds a note.
  if (hint && *hint != static_cast<int64_t>(found.ids.size())) {
    found.note = "ListInstances said TotalCount " + std::to_string(*hint) + " but listed " +
                 std::to_string(found.ids.size()) + " instances; all of them are guarded";
  }
  return found;
}

Result<Map> RegionApi::TrafficPackages(const std::vector<std::string>& ids) {
  return callBody(kListTrafficPackages, Map{{"InstanceIds", idList(ids)}});
}

Result<std::map<std::string, InstanceStatus>> RegionApi::InstanceStatuses(
    const std::vector<std::string>& ids) {
  // Only page 1 is requested, so statuses beyond one page are never asked for.
  Result<Map> body = callBody(kListInstanceStatus, Map{{"InstanceIds", idList(ids)},
                                                        {"PageSize", std::to_string(kPageSize)},
                                                        {"PageNumber", "1"}});
  if (!body.ok()) return body.error();
  const List* statuses = listOf(*body, "InstanceStatuses");
  if (statuses == nullptr) {
    return Error("ListInstanceStatus: \"InstanceStatuses\" is missing or not a list");
  }
  std::map<std::string, InstanceStatus> out;
  for (const Value& v : *statuses) {
    const std::string* id = textOf(v, "InstanceId");
    const std::string* status = textOf(v, "Status");
    // Entries lacking an id or status text are skipped silently, and the id is escaped to match
    // the keys ListInstances uses.
    if (id != nullptr && status != nullptr) out[OneLineId(*id)] = StatusNamed(*status);
  }
  return out;
}

Status RegionApi::StopInstances(const std::vector<std::string>& ids, const std::string& clientToken) {
  Result<Map> body = callBody(kStopInstances, Map{{"InstanceIds", idList(ids)}, {"ClientToken", clientToken}});
  if (!body.ok()) return body.error();
  return Status::Ok();
}

Status RegionApi::StartInstances(const std::vector<std::string>& ids, const std::string& clientToken) {
  Result<Map> body = callBody(kStartInstances, Map{{"InstanceIds", idList(ids)}, {"ClientToken", clientToken}});
  if (!body.ok()) return body.error();
  return Status::Ok();
}

Result<std::vector<FirewallRule>> RegionApi::FirewallRules(const std::string& instance) {
  // Routing through callBody gives the firewall listing the same region, gate and retry handling
  // as the other calls.
  return ListFirewallRules(instance, region_, [this](const char* action, Map parameters) {
    return callBody(action, std::move(parameters));
  });
}

Status RegionApi::ChangeFirewallRule(const char* action, const std::string& instance,
                                     const std::string& ruleId, const std::string& clientToken) {
  Result<Map> body = callBody(action, RuleParams(instance, region_, ruleId, clientToken));
  if (!body.ok()) return body.error();
  return Status::Ok();
}

}  // namespace tg::swas
