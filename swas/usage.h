// Reading the service's answer to ListInstancesTrafficPackages: which entry belongs to an
// instance, and what its numbers say. Every form of the tool reads the answer here; how
// forgiving the number reading is, is a parameter.
//
//   Result<Usages> usages = ReadUsages(body);
//   Result<const Map*> entry = usages->For("i-1");
//   Result<Reading> r = ReadPackage(**entry, Leniency::Strict);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/value.h"

namespace tg::swas {

enum class Leniency {
  // Remainder and total must be whole numbers: a fleet acts on nothing less.
  Strict,
  // The command's forgiving reading: an unreadable remainder counts as 0 (never acted on),
  // and the total is used only when it is a whole number above 0.
  Lenient,
};

// One instance's package, as read.
struct Reading {
  int64_t remaining = 0;
  // The remainder stood in the answer as a whole number; the lenient reading takes anything
  // else as 0, which must never pass for a used-up package.
  bool remainingWhole = true;
  std::optional<int64_t> total;     // always set by the strict reading
  std::optional<int64_t> used;      // TrafficUsed, where the answer gives it
  std::optional<int64_t> overflow;  // TrafficOverflow: overage already billed
  std::string package;  // changes when the package is renewed
  // Set by CheckContract: a remainder of 0 means the package is used up...
  bool exhausted = false;
  // ...or, with a total of 0 or none, that the plan has no package to measure.
  bool noPackage = false;
};

// The answer's "InstanceTrafficPackageUsages".
class Usages {
 public:
  explicit Usages(const List& list);

  // The entry naming this instance; exactly one must.
  Result<const Map*> For(const std::string& instance) const;
  // Whether any entry names it: the service answers for the instances it has.
  bool Names(const std::string& instance) const { return byInstance_.count(instance) != 0; }
  // The first entry, whatever instance it names.
  Result<const Map*> First() const;

 private:
  const List& list_;
  std::map<std::string, std::vector<const Map*>> byInstance_;
};

// The answer body's usages list; the error names what is missing.
Result<Usages> ReadUsages(const Map& body);

// The "body" member of a call's result, when it is an object.
const Map* BodyOf(const Map& result);

Result<Reading> ReadPackage(const Map& usage, Leniency leniency);

// Holds a reading to what the service documents: 0 <= remaining <= total, and used +
// remaining = total where used is given. A reading that breaks it is malformed and must
// never be acted on; the error says how. Marks an exhausted package and a plan without one.
Status CheckContract(Reading& reading);

}  // namespace tg::swas
