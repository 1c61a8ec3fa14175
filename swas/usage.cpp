/*
 * Reads the ListInstancesTrafficPackages answer. ReadUsages finds its list, Usages indexes the
 * entries by InstanceId, and ReadPackage turns one entry into a Reading under strict or lenient
 * number rules. CheckContract must run on that Reading next: only it checks the numbers against
 * each other and sets exhausted and noPackage. Usages holds a reference to the answer's list and
 * pointers into it, so the body must outlive it.
 */
#include "swas/usage.h"

#include "common/lenient.h"

namespace tg::swas {
namespace {

// A missing or absent key and a value WholeNumber cannot read are both errors; the second kind
// shows the value's printed form.
Result<int64_t> wholeNumber(const Map& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->second.IsAbsent()) {
    return Error(std::string("\"") + key + "\" is missing");
  }
  if (std::optional<int64_t> n = WholeNumber(it->second)) return *n;
  return Error(std::string("\"") + key + "\" is not an integer: " + PrintForm(it->second));
}

// An optional amount: absent, or not a whole number, reads as not given.
std::optional<int64_t> optionalWholeNumber(const Map& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? std::nullopt : WholeNumber(it->second);
}

// Only number text: a total the service sent in any other shape is not trusted as one.
std::optional<int64_t> usableTotal(const Map& usage) {
  auto it = usage.find("TrafficPackageTotal");
  if (it == usage.end() || !it->second.Is<NumberText>()) return std::nullopt;
  std::optional<int64_t> total = WholeNumber(it->second);
  // A total of 0 or less counts as not given, so a remainder of 0 later reads as noPackage rather
  // than exhausted.
  if (!total || *total <= 0) return std::nullopt;
  return total;
}

// The total alone does not change when a package of the same size follows; its time fields
// do, where the answer carries them.
std::string packageKey(const Map& usage, const std::optional<int64_t>& total) {
  // Total 1000 with a StartTime gives "total=1000;StartTime=" followed by its printed form; an
  // unread total is written as "?".
  std::string key = "total=" + (total ? std::to_string(*total) : std::string("?"));
  for (const char* name : {"StartTime", "ExpireTime", "ExpiredTime"}) {
    auto it = usage.find(name);
    if (it != usage.end() && !it->second.IsAbsent()) {
      key += std::string(";") + name + "=" + PrintForm(it->second);
    }
  }
  return key;
}

}  // namespace

// Entries that are not objects, or have no text InstanceId, stay out of the index; every entry for
// one id is kept, so For can refuse the ambiguity.
Usages::Usages(const List& list) : list_(list) {
  for (const Value& v : list_) {
    const Map* m = v.As<Map>();
    if (m == nullptr) continue;
    auto id = m->find("InstanceId");
    if (const std::string* text = id == m->end() ? nullptr : id->second.As<std::string>()) {
      byInstance_[*text].push_back(m);
    }
  }
}

Result<const Map*> Usages::For(const std::string& instance) const {
  auto found = byInstance_.find(instance);
  if (found == byInstance_.end()) return Error("no traffic package for this instance");
  if (found->second.size() > 1) return Error("more than one traffic package for this instance");
  return found->second.front();
}

// Reads the list itself, not the index, so it also returns an entry that has no InstanceId.
Result<const Map*> Usages::First() const {
  if (list_.empty()) return Error("\"InstanceTrafficPackageUsages\" is empty");
  const Map* first = list_.front().As<Map>();
  if (first == nullptr) return Error("the first traffic package is not an object");
  return first;
}

// The Usages returned refers to the list inside body, which must stay alive while it is used.
Result<Usages> ReadUsages(const Map& body) {
  auto it = body.find("InstanceTrafficPackageUsages");
  const List* list = it == body.end() ? nullptr : it->second.As<List>();
  if (list == nullptr) return Error("\"InstanceTrafficPackageUsages\" is missing or not a list");
  return Usages(*list);
}

const Map* BodyOf(const Map& result) {
  auto it = result.find("body");
  return it == result.end() ? nullptr : it->second.As<Map>();
}

// Strict fails on the first missing or non-integer value, remainder before total. Lenient does not
// fail here, but records whether the remainder was a whole number.
Result<Reading> ReadPackage(const Map& usage, Leniency leniency) {
  Reading reading;
  switch (leniency) {
    case Leniency::Strict: {
      Result<int64_t> remaining = wholeNumber(usage, "TrafficPackageRemaining");
      if (!remaining.ok()) return remaining.error();
      Result<int64_t> total = wholeNumber(usage, "TrafficPackageTotal");
      if (!total.ok()) return total.error();
      reading.remaining = *remaining;
      reading.total = *total;
      break;
    }
    case Leniency::Lenient: {
      auto it = usage.find("TrafficPackageRemaining");
      // A missing key is passed on as a default-constructed Value.
      const Value& remaining = it == usage.end() ? Value() : it->second;
      reading.remaining = LenientRemainder(remaining);
      reading.remainingWhole = WholeNumber(remaining).has_value();
      reading.total = usableTotal(usage);
      break;
    }
  }
  // Both modes read used and overflow the same way; a bad value is just left unset.
  reading.used = optionalWholeNumber(usage, "TrafficUsed");
  reading.overflow = optionalWholeNumber(usage, "TrafficOverflow");
  // The key takes the total as read, so a lenient reading without a usable total writes "?".
  reading.package = packageKey(usage, reading.total);
  return reading;
}

// The checks run in order and the first broken one is returned: remaining 300 with total 1000 and
// used 700 passes, and used 600 fails because 600 + 300 is not 1000.
Status CheckContract(Reading& reading) {
  const std::string left = std::to_string(reading.remaining);
  if (reading.remaining < 0) return Error("malformed answer: a negative remainder (" + left + ")");
  if (reading.total && reading.remaining > *reading.total) {
    return Error("malformed answer: more left (" + left + ") than the package holds (" +
                 std::to_string(*reading.total) + ")");
  }
  if (reading.used && reading.total && *reading.used + reading.remaining != *reading.total) {
    return Error("malformed answer: used (" + std::to_string(*reading.used) + ") and left (" +
                 left + ") do not add up to the total (" + std::to_string(*reading.total) + ")");
  }
  if (reading.overflow && *reading.overflow < 0) {
    return Error("malformed answer: a negative overage (" + std::to_string(*reading.overflow) + ")");
  }
  // Only a remainder of exactly 0 sets a flag. A whole remainder with a total above 0 is exhausted
  // (0 of 1000); an unreadable lenient remainder or a missing total gives noPackage.
  if (reading.remaining == 0) {
    reading.exhausted = reading.remainingWhole && reading.total && *reading.total > 0;
    reading.noPackage = !reading.exhausted;
  }
  return Status::Ok();
}

}  // namespace tg::swas
