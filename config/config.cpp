#include "config/config.h"

#include <algorithm>
#include <map>
#include <span>

#include <toml++/toml.h>

#include "common/enum_name.h"
#include "common/net_counter.h"
#include "common/private_file.h"
#include "common/text.h"
#include "common/url.h"
#include "config/duration.h"
#include "config/keys.h"

namespace tg::config {
namespace {

// A day: far beyond any run, small enough that no clock arithmetic can overflow.
constexpr int64_t kMaxTimeoutSeconds = 86400;
// Below this a bare number of bytes is far more likely a unit left out ("threshold = 10"
// meant as 10 GiB) than a threshold anyone wants: it would act only once nothing is left.
constexpr int64_t kLeastBareBytes = int64_t{1} << 20;
// A package lasts a month: a lead beyond the longest one would act while most of it is left.
constexpr std::chrono::seconds kLongestLeadTime = std::chrono::hours(24 * 31);

std::string quoted(std::string_view text) {
  std::string out(1, '"');
  out += text;
  out += '"';
  return out;
}

bool isLowerAlnumOrDash(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool isIdChar(char c) {
  return isLowerAlnumOrDash(c) || (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
}

// Every message of a parsed file reads "FILE:LINE: key: problem", so an operator can go
// straight to the line; keys inside tables carry the table's name ("instance.threshold").
class Reader {
 public:
  explicit Reader(const std::string& path) : path_(path) {}

  Error at(int line, std::string_view key, std::string_view problem) const {
    std::string text = path_;
    if (line > 0) {
      text += ':';
      text += std::to_string(line);
    }
    text += ": ";
    if (!key.empty()) text += std::string(key) + ": ";
    text += problem;
    return Error(std::move(text));
  }
  Error at(const toml::node& node, std::string_view key, std::string_view problem) const {
    return at(lineOf(node), key, problem);
  }

  static int lineOf(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

  // Refuses keys outside allowed, so a misspelt key is never silently ignored.
  Status onlyKeys(const toml::table& table, std::string_view prefix,
                  std::span<const std::string_view> allowed) const {
    // A std::map of keys, reported by line so the first mistake in the file comes first.
    const toml::key* first = nullptr;
    for (auto&& [key, node] : table) {
      bool known = false;
      for (std::string_view a : allowed) known = known || key.str() == a;
      if (known) continue;
      if (first == nullptr || key.source().begin.line < first->source().begin.line) first = &key;
    }
    if (first == nullptr) return Status::Ok();
    return at(static_cast<int>(first->source().begin.line), name(prefix, first->str()),
              "unknown key");
  }

  static std::string name(std::string_view prefix, std::string_view key) {
    return prefix.empty() ? std::string(key) : std::string(prefix) + "." + std::string(key);
  }

  Result<std::optional<std::string>> text(const toml::table& table, std::string_view prefix,
                                          std::string_view key) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::optional<std::string>();
    const auto* s = node->as_string();
    if (s == nullptr) return at(*node, name(prefix, key), "must be a string (in quotes)");
    return std::optional<std::string>(s->get());
  }

  Result<std::string> requiredText(const toml::table& table, int tableLine,
                                   std::string_view prefix, std::string_view key) const {
    auto value = text(table, prefix, key);
    if (!value.ok()) return value.error();
    if (!*value) return at(tableLine, name(prefix, key), "missing");
    if ((*value)->empty()) return at(*table.get(key), name(prefix, key), "must not be empty");
    return **value;
  }

  Result<std::optional<bool>> flag(const toml::table& table, std::string_view prefix,
                                   std::string_view key) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::optional<bool>();
    const auto* b = node->as_boolean();
    if (b == nullptr) return at(*node, name(prefix, key), "must be true or false");
    return std::optional<bool>(b->get());
  }

  Result<std::optional<std::chrono::seconds>> seconds(const toml::table& table,
                                                      std::string_view prefix,
                                                      std::string_view key) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::optional<std::chrono::seconds>();
    const auto* i = node->as_integer();
    if (i == nullptr) return at(*node, name(prefix, key), "must be a whole number of seconds");
    if (i->get() <= 0 || i->get() > kMaxTimeoutSeconds) {
      return at(*node, name(prefix, key),
                "must be from 1 to " + std::to_string(kMaxTimeoutSeconds) + " seconds");
    }
    return std::optional<std::chrono::seconds>(i->get());
  }

  // A duration such as "15min"; 0 is refused, as it would mean nothing at all.
  Result<std::optional<std::chrono::seconds>> duration(const toml::table& table,
                                                       std::string_view prefix,
                                                       std::string_view key) const {
    auto value = text(table, prefix, key);
    if (!value.ok()) return value.error();
    if (!*value) return std::optional<std::chrono::seconds>();
    Result<std::chrono::seconds> d = ParseDuration(**value);
    if (!d.ok()) return at(*table.get(key), name(prefix, key), d.error().Text());
    if (d->count() == 0) return at(*table.get(key), name(prefix, key), "must be longer than 0");
    return std::optional<std::chrono::seconds>(*d);
  }

  Result<std::optional<Amount>> amount(const toml::table& table, std::string_view prefix,
                                       std::string_view key) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::optional<Amount>();
    const std::string full = name(prefix, key);
    if (const auto* i = node->as_integer()) {
      Result<Amount> parsed = AmountFromInteger(i->get());
      if (!parsed.ok()) return at(*node, full, parsed.error().Text());
      return std::optional<Amount>(*parsed);
    }
    if (const auto* s = node->as_string()) {
      Result<Amount> parsed = ParseAmount(s->get());
      if (!parsed.ok()) return at(*node, full, quoted(s->get()) + ": " + parsed.error().Text());
      return std::optional<Amount>(*parsed);
    }
    return at(*node, full, "must be a number of bytes or a string such as \"10 GiB\" or \"5%\"");
  }

  Result<std::optional<Action>> action(const toml::table& table, std::string_view prefix,
                                       bool regionWide) const {
    auto value = text(table, prefix, "action");
    if (!value.ok()) return value.error();
    if (!*value) return std::optional<Action>();
    const toml::node& node = *table.get("action");
    const std::optional<Action> named = ActionNamed(**value);
    if (named && (*named != Action::Halt || !regionWide)) return named;
    if (named) {
      // "halt" powers off the machine running the tool, which only one instance can be.
      return at(node, name(prefix, "action"),
                "\"halt\" stops this machine and cannot apply to a whole region; use \"stop\", "
                "\"notify\" or \"lockdown\"");
    }
    return at(node, name(prefix, "action"),
              regionWide ? "must be \"stop\", \"notify\" or \"lockdown\""
                         : "must be \"halt\", \"stop\", \"notify\" or \"lockdown\"");
  }

  const std::string& path() const { return path_; }

 private:
  const std::string& path_;
};

// Lower-case letters, digits and "-": the region becomes part of the endpoint's host name.
bool isRegionId(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isLowerAlnumOrDash(c)) return false;
  }
  return true;
}

// The id goes into a JSON array text unescaped, so quotes and backslashes must not reach it.
bool isInstanceId(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isIdChar(c)) return false;
  }
  return true;
}

// A host name with an optional port; no scheme, no path, no credentials.
bool isHost(std::string_view s) {
  const size_t colon = s.find(':');
  std::string_view host = s.substr(0, colon);
  if (host.empty() || host.front() == '.' || host.front() == '-') return false;
  for (char c : host) {
    if (!isIdChar(c) || c == '_') return false;
  }
  if (colon == std::string_view::npos) return true;
  std::string_view port = s.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A required region id under key; key names it in the message ("region.name").
Result<std::string> regionId(const Reader& r, const toml::table& t, int line,
                             std::string_view table, std::string_view key) {
  auto text = r.requiredText(t, line, table, key);
  if (!text.ok()) return text.error();
  if (!isRegionId(*text)) {
    return r.at(*t.get(key), std::string(table) + "." + std::string(key),
                "not a region id such as \"cn-hongkong\" (lower-case letters, digits, \"-\")");
  }
  return *text;
}

Result<std::optional<std::string>> endpoint(const Reader& r, const toml::table& table,
                                            std::string_view prefix) {
  auto value = r.text(table, prefix, "endpoint");
  if (!value.ok() || !*value) return value;
  if (!isHost(**value)) {
    return r.at(*table.get("endpoint"), Reader::name(prefix, "endpoint"),
                "must be a host name such as \"swas.cn-hongkong.aliyuncs.com\", without "
                "https:// or a path");
  }
  return value;
}

// A warning that could only come after the action would never be seen.
Status warnAbove(const Reader& r, const Guard& guard, int line, std::string_view prefix) {
  if (!guard.warnAt || guard.warnAt->unit != guard.threshold.unit) return Status::Ok();
  const bool above = guard.threshold.unit == Amount::Unit::Bytes
                         ? guard.warnAt->bytes > guard.threshold.bytes
                         : guard.warnAt->percent > guard.threshold.percent;
  if (above) return Status::Ok();
  return r.at(line, Reader::name(prefix, "warn_at"),
              "must be more than the threshold (" + guard.threshold.text + ")");
}

// The optional keys every guard shares: its own value, else the default passed in.
Status guardOptions(const Reader& r, const toml::table& table, std::string_view prefix,
                    Guard& guard) {
  auto warn = r.amount(table, prefix, "warn_at");
  if (!warn.ok()) return warn.error();
  if (*warn) guard.warnAt = **warn;
  auto start = r.flag(table, prefix, "start_when_renewed");
  if (!start.ok()) return start.error();
  if (*start) guard.startWhenRenewed = **start;
  auto lead = r.duration(table, prefix, "lead_time");
  if (!lead.ok()) return lead.error();
  if (*lead && **lead > kLongestLeadTime) {
    const toml::node& node = *table.get("lead_time");
    return r.at(node, Reader::name(prefix, "lead_time"),
                quoted(node.as_string()->get()) +
                    ": must be at most \"31d\"; a forecast further ahead acts while most of a "
                    "month's package is left");
  }
  if (*lead) guard.leadTime = **lead;
  return Status::Ok();
}

// keep_ports, then and then_at: a lockdown's own keys, refused on any other action so a
// table that reads as a lockdown never quietly stops or notifies instead.
Status lockdownOptions(const Reader& r, const toml::table& table, int line,
                       std::string_view prefix, bool regionWide, Guard& guard) {
  if (guard.action != Action::Lockdown) {
    for (std::string_view key : {"keep_ports", "then", "then_at"}) {
      if (const toml::node* node = table.get(key)) {
        return r.at(*node, Reader::name(prefix, key), "only goes with action = \"lockdown\"");
      }
    }
    // An [[instance]] that is no lockdown in a [[region]] that is one.
    guard.then.reset();
    guard.thenAt.reset();
    return Status::Ok();
  }
  if (const toml::node* node = table.get("keep_ports")) {
    const toml::array* list = node->as_array();
    if (list == nullptr) {
      return r.at(*node, Reader::name(prefix, "keep_ports"), "must be a list of port numbers, as in [22]");
    }
    guard.keepPorts.clear();
    for (const toml::node& each : *list) {
      const auto* port = each.as_integer();
      if (port == nullptr || port->get() < 1 || port->get() > 65535) {
        return r.at(each, Reader::name(prefix, "keep_ports"), "each port must be a number from 1 to 65535");
      }
      guard.keepPorts.push_back(static_cast<int>(port->get()));
    }
  }
  auto then = r.text(table, prefix, "then");
  if (!then.ok()) return then.error();
  if (*then) {
    const toml::node& node = *table.get("then");
    const std::optional<Action> named = ActionNamed(**then);
    if (named == Action::Halt && regionWide) {
      return r.at(node, Reader::name(prefix, "then"),
                  "\"halt\" stops this machine and cannot apply to a whole region; use \"stop\"");
    }
    if (named != Action::Stop && named != Action::Halt) {
      return r.at(node, Reader::name(prefix, "then"),
                  regionWide ? "must be \"stop\"" : "must be \"stop\" or \"halt\"");
    }
    guard.then = named;
  }
  auto thenAt = r.amount(table, prefix, "then_at");
  if (!thenAt.ok()) return thenAt.error();
  if (*thenAt) guard.thenAt = **thenAt;
  if (guard.then.has_value() != guard.thenAt.has_value()) {
    const char* missing = guard.then ? "then_at" : "then";
    return r.at(*table.get(guard.then ? "then" : "then_at"), Reader::name(prefix, missing),
                guard.then ? "missing: the remainder below the threshold at which the lockdown "
                             "gives way to it, as in then_at = \"2 GiB\""
                           : "missing: what follows the lockdown at then_at, \"stop\" or \"halt\"");
  }
  if (!guard.thenAt || guard.thenAt->unit != guard.threshold.unit) return Status::Ok();
  const bool below = guard.threshold.unit == Amount::Unit::Bytes
                         ? guard.thenAt->bytes < guard.threshold.bytes
                         : guard.thenAt->percent < guard.threshold.percent;
  if (below) return Status::Ok();
  // then_at may be its [[region]]'s, below that region's threshold but not this one.
  const toml::node* own = table.get("then_at");
  return r.at(own != nullptr ? Reader::lineOf(*own) : line, Reader::name(prefix, "then_at"),
              "must be less than the threshold (" + guard.threshold.text + ")");
}

// The tables of an array key ([[instance]], [[region]]); none when the key is absent.
Result<std::vector<const toml::table*>> tables(const Reader& r, const toml::table& root,
                                               std::string_view key) {
  std::vector<const toml::table*> out;
  const toml::node* node = root.get(key);
  if (node == nullptr) return out;
  const toml::array* array = node->as_array();
  if (array == nullptr || !array->is_array_of_tables()) {
    return r.at(*node, key, "must be tables written [[" + std::string(key) + "]]");
  }
  for (const toml::node& t : *array) out.push_back(t.as_table());
  return out;
}

// access_key_id, access_key_secret, security_token and profile of the top level or of an
// [[account]]: both keys or neither, a token only with them, a profile only without them.
Result<credentials::KeySpec> keySpec(const Reader& r, const toml::table& table, int line,
                                     std::string_view prefix) {
  credentials::KeySpec spec{.file = r.path()};
  for (auto [key, field] : {std::pair{"access_key_id", &spec.id},
                            std::pair{"access_key_secret", &spec.secret},
                            std::pair{"security_token", &spec.token},
                            std::pair{"profile", &spec.profile}}) {
    auto value = r.text(table, prefix, key);
    if (!value.ok()) return value.error();
    if (!*value) continue;
    const toml::node& node = *table.get(key);
    if ((*value)->empty()) return r.at(node, Reader::name(prefix, key), "must not be empty");
    // Pasted from the console; a stray space would only show as a signature mismatch later.
    if ((*value)->find_first_of(" \t\r\n") == 0 ||
        (*value)->find_last_of(" \t\r\n") == (*value)->size() - 1) {
      return r.at(node, Reader::name(prefix, key), "has white space at its start or end");
    }
    *field = *value;
  }
  if (spec.id.has_value() != spec.secret.has_value()) {
    const char* missing = spec.id ? "access_key_secret" : "access_key_id";
    return r.at(line, Reader::name(prefix, missing),
                std::string("missing (") + (spec.id ? "access_key_id" : "access_key_secret") +
                    " is given: write both, or neither to take the key from elsewhere)");
  }
  if (spec.token && !spec.id) {
    return r.at(*table.get("security_token"), Reader::name(prefix, "security_token"),
                "only goes with access_key_id and access_key_secret (temporary keys)");
  }
  if (spec.profile && spec.id) {
    return r.at(*table.get("profile"), Reader::name(prefix, "profile"),
                "the keys are written here already: give either the keys or a profile");
  }
  return spec;
}

// An account's name is also the prefix of its systemd credentials ("prod.access_key_id").
bool isAccountName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!isLowerAlnumOrDash(c) && !(c >= 'A' && c <= 'Z') && c != '_') return false;
  }
  return true;
}

Result<std::vector<Account>> accounts(const Reader& r, const toml::table& root) {
  auto list = tables(r, root, "account");
  if (!list.ok()) return list.error();
  if (list->empty()) {
    auto spec = keySpec(r, root, 0, "");
    if (!spec.ok()) return spec.error();
    return std::vector<Account>{Account{.spec = std::move(*spec)}};
  }
  for (std::string_view key : {"access_key_id", "access_key_secret", "security_token", "profile"}) {
    if (const toml::node* node = root.get(key)) {
      return r.at(*node, key, "with [[account]] tables, each account's key goes in its table");
    }
  }
  std::vector<Account> out;
  for (const toml::table* t : *list) {
    const int line = Reader::lineOf(*t);
    if (Status s = r.onlyKeys(*t, "account", keys::kAccount); !s.ok()) {
      return s.error();
    }
    auto name = r.requiredText(*t, line, "account", "name");
    if (!name.ok()) return name.error();
    if (!isAccountName(*name)) {
      return r.at(*t->get("name"), "account.name",
                  "letters, digits, \"-\" and \"_\" only (it names the account's systemd "
                  "credentials, as in " + *name + ".access_key_id)");
    }
    for (const Account& a : out) {
      if (a.name == *name) {
        return r.at(*t->get("name"), "account.name",
                    "account " + *name + " is already listed at line " + std::to_string(a.line));
      }
    }
    auto spec = keySpec(r, *t, line, "account");
    if (!spec.ok()) return spec.error();
    spec->account = *name;
    out.push_back(Account{.name = *name, .spec = std::move(*spec), .line = line});
  }
  return out;
}

// The account a [[region]] or [[instance]] names; the only one when it names none.
Result<size_t> accountOf(const Reader& r, const toml::table& t, int line, std::string_view prefix,
                         const std::vector<Account>& accountList) {
  auto name = r.text(t, prefix, "account");
  if (!name.ok()) return name.error();
  const std::string key = Reader::name(prefix, "account");
  if (!*name) {
    if (accountList.size() == 1) return size_t{0};
    return r.at(line, key, "missing (the file has " + std::to_string(accountList.size()) +
                               " [[account]] tables)");
  }
  if (accountList.front().name.empty()) {
    return r.at(*t.get("account"), key, "names an account, but the file has no [[account]] table");
  }
  for (size_t i = 0; i < accountList.size(); ++i) {
    if (accountList[i].name == **name) return i;
  }
  return r.at(*t.get("account"), key, "no [[account]] is named " + quoted(**name));
}

Result<std::vector<RegionEntry>> regions(const Reader& r, const toml::table& root,
                                         const Guard& defaults,
                                         const std::vector<Account>& accountList) {
  auto list = tables(r, root, "region");
  if (!list.ok()) return list.error();
  std::vector<RegionEntry> out;
  std::map<std::pair<size_t, std::string>, int> seen;
  for (const toml::table* t : *list) {
    const int line = Reader::lineOf(*t);
    if (Status s = r.onlyKeys(*t, "region", keys::kRegion); !s.ok()) {
      return s.error();
    }
    RegionEntry e{.guard = defaults, .line = line};
    auto name = regionId(r, *t, line, "region", "name");
    if (!name.ok()) return name.error();
    e.name = *name;
    // Two accounts may each have servers in one region; one account lists a region once.
    auto account = accountOf(r, *t, line, "region", accountList);
    if (!account.ok()) return account.error();
    e.account = *account;
    if (auto [it, fresh] = seen.emplace(std::pair(e.account, e.name), line); !fresh) {
      return r.at(*t->get("name"), "region.name",
                  "region " + e.name + " is already listed at line " +
                      std::to_string(it->second));
    }
    auto instances = r.requiredText(*t, line, "region", "instances");
    if (!instances.ok()) return instances.error();
    if (*instances != "all") {
      return r.at(*t->get("instances"), "region.instances",
                  "must be \"all\" (list single instances as [[instance]] tables)");
    }
    auto threshold = r.amount(*t, "region", "threshold");
    if (!threshold.ok()) return threshold.error();
    if (!*threshold) return r.at(line, "region.threshold", "missing");
    e.guard.threshold = **threshold;
    auto action = r.action(*t, "region", true);
    if (!action.ok()) return action.error();
    if (!*action) return r.at(line, "region.action", "missing (\"stop\", \"notify\" or \"lockdown\")");
    e.guard.action = **action;
    if (Status s = guardOptions(r, *t, "region", e.guard); !s.ok()) return s.error();
    if (Status s = warnAbove(r, e.guard, line, "region"); !s.ok()) return s.error();
    if (Status s = lockdownOptions(r, *t, line, "region", true, e.guard); !s.ok()) return s.error();
    auto host = endpoint(r, *t, "region");
    if (!host.ok()) return host.error();
    e.endpoint = *host;
    out.push_back(std::move(e));
  }
  return out;
}

// An instance's guard: its own keys over those of the region it is in when that region is
// guarded as a whole, else over the file's defaults.
Status instanceGuard(const Reader& r, const toml::table& t, int line, const Guard& defaults,
                     const std::vector<RegionEntry>& regionList, InstanceEntry& e) {
  const RegionEntry* inRegion = nullptr;
  for (const RegionEntry& g : regionList) {
    if (g.name == e.region && g.account == e.account) inRegion = &g;
  }
  e.guard = inRegion != nullptr ? inRegion->guard : defaults;
  auto threshold = r.amount(t, "instance", "threshold");
  if (!threshold.ok()) return threshold.error();
  if (*threshold) {
    e.guard.threshold = **threshold;
  } else if (inRegion == nullptr) {
    return r.at(line, "instance.threshold", "missing");
  }
  auto action = r.action(t, "instance", false);
  if (!action.ok()) return action.error();
  if (*action) {
    e.guard.action = **action;
  } else if (inRegion == nullptr) {
    return r.at(line, "instance.action",
                "missing (\"halt\", \"stop\", \"notify\" or \"lockdown\")");
  }
  if (Status s = guardOptions(r, t, "instance", e.guard); !s.ok()) return s;
  if (Status s = warnAbove(r, e.guard, line, "instance"); !s.ok()) return s;
  return lockdownOptions(r, t, line, "instance", false, e.guard);
}

Result<std::vector<InstanceEntry>> instances(const Reader& r, const toml::table& root,
                                             const Guard& defaults,
                                             const std::vector<RegionEntry>& regionList,
                                             const std::vector<Account>& accountList) {
  auto list = tables(r, root, "instance");
  if (!list.ok()) return list.error();
  std::vector<InstanceEntry> out;
  std::map<std::pair<std::string, std::string>, int> seen;
  int haltLine = 0;
  for (const toml::table* t : *list) {
    const int line = Reader::lineOf(*t);
    if (Status s = r.onlyKeys(*t, "instance", keys::kInstance); !s.ok()) {
      return s.error();
    }
    InstanceEntry e{.line = line};
    auto region = regionId(r, *t, line, "instance", "region");
    if (!region.ok()) return region.error();
    e.region = *region;
    auto account = accountOf(r, *t, line, "instance", accountList);
    if (!account.ok()) return account.error();
    e.account = *account;
    auto id = r.requiredText(*t, line, "instance", "id");
    if (!id.ok()) return id.error();
    if (!isInstanceId(*id)) {
      return r.at(*t->get("id"), "instance.id",
                  "not an instance id (letters, digits, \"-\", \"_\" and \".\")");
    }
    e.id = *id;
    if (auto [it, fresh] = seen.emplace(std::pair(e.region, e.id), line); !fresh) {
      return r.at(*t->get("id"), "instance.id",
                  "instance " + e.id + " in " + e.region + " is already listed at line " +
                      std::to_string(it->second));
    }

    if (Status s = instanceGuard(r, *t, line, defaults, regionList, e); !s.ok()) return s.error();

    // "halt" means the machine running this tool, and that is one instance.
    if (e.guard.action == Action::Halt || e.guard.then == Action::Halt) {
      if (haltLine != 0) {
        const char* key = e.guard.action == Action::Halt ? "action" : "then";
        return r.at(*t->get(key), std::string("instance.") + key,
                    "only one instance can halt this machine; the first is at line " +
                        std::to_string(haltLine));
      }
      haltLine = line;
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::optional<Webhook>> webhook(const Reader& r, const toml::table& root) {
  const toml::node* node = root.get("webhook");
  if (node == nullptr) return std::optional<Webhook>();
  const toml::table* t = node->as_table();
  if (t == nullptr) return r.at(*node, "webhook", "must be a table written [webhook]");
  const int line = Reader::lineOf(*t);
  if (Status s = r.onlyKeys(*t, "webhook", keys::kWebhook); !s.ok()) {
    return s.error();
  }
  Webhook w;
  auto url = r.requiredText(*t, line, "webhook", "url");
  if (!url.ok()) return url.error();
  // The body carries instance names and amounts; it never travels in clear text.
  if (UrlSplit u = SplitUrl(*url); u.Scheme != "https" || (u.Authority.empty() && u.Rest.empty()) ||
                                   url->find_first_of(" \t\r\n") != std::string::npos) {
    return r.at(*t->get("url"), "webhook.url", "must be an https:// URL");
  }
  w.url = *url;
  auto format = r.text(*t, "webhook", "format");
  if (!format.ok()) return format.error();
  const std::optional<WebhookFormat> named =
      format->has_value() ? WebhookFormatNamed(**format) : WebhookFormat::Generic;
  if (!named) {
    return r.at(*t->get("format"), "webhook.format",
                "must be one of generic, slack, dingtalk, feishu, wecom, telegram");
  }
  w.format = *named;
  auto chat = r.text(*t, "webhook", "chat_id");
  if (!chat.ok()) return chat.error();
  if (w.format == WebhookFormat::Telegram && (!*chat || (*chat)->empty())) {
    return r.at(line, "webhook.chat_id", "missing (telegram needs the chat to write to)");
  }
  if (w.format != WebhookFormat::Telegram && *chat) {
    return r.at(*t->get("chat_id"), "webhook.chat_id", "only used with format = \"telegram\"");
  }
  w.chatId = *chat;
  auto secret = r.text(*t, "webhook", "secret");
  if (!secret.ok()) return secret.error();
  if (*secret) {
    if (w.format != WebhookFormat::DingTalk && w.format != WebhookFormat::Feishu) {
      return r.at(*t->get("secret"), "webhook.secret", "only used with format = \"dingtalk\" or \"feishu\"");
    }
    if ((*secret)->empty()) return r.at(*t->get("secret"), "webhook.secret", "must not be empty");
  }
  w.secret = *secret;
  auto timeout = r.seconds(*t, "webhook", "timeout");
  if (!timeout.ok()) return timeout.error();
  if (*timeout) w.timeout = **timeout;
  return std::optional<Webhook>(std::move(w));
}

Status callSettings(const Reader& r, const toml::table& root, File& f) {
  if (const toml::node* node = root.get("api_calls_per_minute")) {
    const auto* i = node->as_integer();
    if (i == nullptr || i->get() < 1 || i->get() > 1000) {
      return r.at(*node, "api_calls_per_minute", "must be a whole number from 1 to 1000");
    }
    f.apiCallsPerMinute = i->get();
  }
  auto every = r.text(root, "", "discover_every");
  if (!every.ok()) return every.error();
  if (*every) {
    Result<std::chrono::seconds> d = ParseDuration(**every);
    if (!d.ok()) return r.at(*root.get("discover_every"), "discover_every", d.error().Text());
    f.discoverEvery = *d;
  }
  auto maxRead = r.duration(root, "", "max_read_interval");
  if (!maxRead.ok()) return maxRead.error();
  if (*maxRead) f.maxReadInterval = **maxRead;
  return Status::Ok();
}

// smtps://host[:port] or smtp://host[:port]: nothing else, so no user name or password
// rides in the URL, where it would show in messages.
bool isMailServerUrl(std::string_view url) {
  const UrlSplit u = SplitUrl(url);
  if ((u.Scheme != "smtps" && u.Scheme != "smtp") || u.UserInfo || !u.Rest.empty()) return false;
  if (!isHost(u.Authority) || (u.Port && u.Port->empty())) return false;
  if (!u.Port) return true;
  const int64_t port = ReadInt64(*u.Port).value;
  return port >= 1 && port <= 65535;
}

// local@domain in plain ASCII. Narrower than what mail allows, so that an address can go
// into a header or an SMTP command as it is: no spaces, quotes, angle brackets or commas.
bool isMailAddress(std::string_view s) {
  const size_t at = s.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == s.size()) return false;
  for (char c : s.substr(0, at)) {
    if (!isIdChar(c) && std::string_view("!#$%&'*+/=?^`{|}~-").find(c) == std::string_view::npos) {
      return false;
    }
  }
  const std::string_view domain = s.substr(at + 1);
  return isHost(domain) && domain.find(':') == std::string_view::npos && domain.back() != '.' &&
         domain.find('_') == std::string_view::npos;
}

Result<std::string> mailAddress(const Reader& r, const toml::node& node, std::string_view key) {
  const auto* s = node.as_string();
  if (s == nullptr) return r.at(node, key, "must be a string (in quotes)");
  if (!isMailAddress(s->get())) {
    // Shown quoted, line breaks escaped, so the message stays one line.
    std::string shown;
    for (char c : s->get()) {
      shown += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return r.at(node, key, quoted(shown) + ": not a mail address such as ops@example.com");
  }
  return s->get();
}

// The password as the file holds it, without the line end an editor adds.
Result<std::string> passwordFromFile(const Reader& r, const toml::table& t) {
  const toml::node& node = *t.get("password_file");
  const auto* path = node.as_string();
  if (path == nullptr || path->get().empty() || path->get().front() != '/') {
    return r.at(node, "email.password_file", "must be the absolute path of a file");
  }
  Result<std::string> text = ReadPrivateFile(path->get(), "the mail password");
  if (!text.ok()) return r.at(node, "email.password_file", text.error().Text());
  std::string password = std::move(text).value();
  if (password.ends_with('\n')) password.pop_back();
  if (password.ends_with('\r')) password.pop_back();
  if (password.empty()) return r.at(node, "email.password_file", path->get() + ": empty");
  if (password.find_first_of("\r\n") != std::string::npos) {
    return r.at(node, "email.password_file", path->get() + ": more than one line");
  }
  return password;
}

// A password given only with a user, and then exactly once: in this file, or in a file of
// its own, which a secret store can provision and rotate without touching this one.
Status mailLogin(const Reader& r, const toml::table& t, int line, Email& e) {
  auto user = r.text(t, "email", "user");
  if (!user.ok()) return user.error();
  const toml::node* password = t.get("password");
  const toml::node* file = t.get("password_file");
  if (*user && ((*user)->empty() || (*user)->find_first_of("\r\n") != std::string::npos)) {
    return r.at(*t.get("user"), "email.user", "must be one line, not empty");
  }
  if (!*user && (password != nullptr || file != nullptr)) {
    return r.at(password != nullptr ? *password : *file,
                password != nullptr ? "email.password" : "email.password_file",
                "only used with user");
  }
  if (!*user) return Status::Ok();
  if (password != nullptr && file != nullptr) {
    return r.at(*file, "email.password_file", "give password or password_file, not both");
  }
  if (password == nullptr && file == nullptr) {
    return r.at(line, "email.password", "missing (or password_file)");
  }
  e.user = **user;
  if (file != nullptr) {
    auto read = passwordFromFile(r, t);
    if (!read.ok()) return read.error();
    e.password = std::move(read).value();
    return Status::Ok();
  }
  auto text = r.requiredText(t, line, "email", "password");
  if (!text.ok()) return text.error();
  e.password = std::move(text).value();
  return Status::Ok();
}

Result<std::optional<Email>> email(const Reader& r, const toml::table& root) {
  const toml::node* node = root.get("email");
  if (node == nullptr) return std::optional<Email>();
  const toml::table* t = node->as_table();
  if (t == nullptr) return r.at(*node, "email", "must be a table written [email]");
  const int line = Reader::lineOf(*t);
  if (Status s = r.onlyKeys(*t, "email", keys::kEmail); !s.ok()) {
    return s.error();
  }
  Email e;
  auto url = r.requiredText(*t, line, "email", "url");
  if (!url.ok()) return url.error();
  // Mail always travels encrypted: smtp:// is upgraded with STARTTLS or not sent at all.
  if (!isMailServerUrl(*url)) {
    return r.at(*t->get("url"), "email.url",
                "must be smtps://HOST[:PORT] (TLS from the start, usually port 465) or "
                "smtp://HOST[:PORT] (upgraded with STARTTLS, usually port 587)");
  }
  e.url = *url;
  if (t->get("from") == nullptr) return r.at(line, "email.from", "missing");
  auto from = mailAddress(r, *t->get("from"), "email.from");
  if (!from.ok()) return from.error();
  e.from = *from;
  const toml::node* to = t->get("to");
  if (to == nullptr) return r.at(line, "email.to", "missing");
  const toml::array* list = to->as_array();
  if (list == nullptr) {
    return r.at(*to, "email.to", "must be a list of addresses, as in [\"ops@example.com\"]");
  }
  if (list->empty()) return r.at(*to, "email.to", "must name at least one address");
  for (const toml::node& each : *list) {
    auto address = mailAddress(r, each, "email.to");
    if (!address.ok()) return address.error();
    e.to.push_back(*address);
  }
  if (Status s = mailLogin(r, *t, line, e); !s.ok()) return s.error();
  return std::optional<Email>(std::move(e));
}

// A number without a unit, as written: a TOML integer, or a text of digits alone ("10"),
// which reads as the same bytes; nullopt for anything else.
std::optional<std::string> bareNumber(const toml::node& node) {
  if (const auto* i = node.as_integer()) return std::to_string(i->get());
  const auto* s = node.as_string();
  if (s == nullptr || s->get().empty()) return std::nullopt;
  for (char c : s->get()) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return s->get();
}

// A bare number of bytes below 1 MiB in threshold, warn_at or then_at, quoted or not.
Status plausibleBareBytes(const Reader& r, const toml::table& table, std::string_view prefix) {
  for (std::string_view key : {"threshold", "warn_at", "then_at"}) {
    const toml::node* node = table.get(key);
    const std::optional<std::string> bare = node != nullptr ? bareNumber(*node) : std::nullopt;
    if (!bare) continue;
    // Digits beyond the 64-bit range are refused by the amount's own reading.
    const IntReading bytes = ReadInt64(*bare);
    if (!bytes.ok() || bytes.value >= kLeastBareBytes) continue;
    return r.at(*node, Reader::name(prefix, key),
                *bare + ": a bare number is bytes; below 1 MiB this is almost surely a mistake: "
                        "write a unit, e.g. \"10 GiB\"");
  }
  return Status::Ok();
}

// interface, metering_lag and halt_takes: this server's own count of what it sends, which
// only the instance that halts this server uses. They sit at the top level, as the machine
// and the service's lag do not change from one table to another, and a file holds one halt.
Status ownCounter(const Reader& r, const toml::table& root, File& f) {
  auto interface = r.text(root, "", "interface");
  if (!interface.ok()) return interface.error();
  if (*interface && !IsInterfaceName(**interface)) {
    return r.at(*root.get("interface"), "interface",
                "not an interface name such as \"eth0\" (see ip link)");
  }
  f.interface = *interface;
  auto lag = r.duration(root, "", "metering_lag");
  if (!lag.ok()) return lag.error();
  if (*lag && **lag > kMostMeteringLag) {
    return r.at(*root.get("metering_lag"), "metering_lag", "must be at most \"6h\"");
  }
  if (*lag) f.meteringLag = **lag;
  auto takes = r.duration(root, "", "halt_takes");
  if (!takes.ok()) return takes.error();
  if (*takes) f.haltTakes = **takes;
  const bool halts = std::any_of(f.instances.begin(), f.instances.end(), [](const InstanceEntry& e) {
    return e.guard.action == Action::Halt;
  });
  for (const char* key : {"interface", "metering_lag", "halt_takes"}) {
    if (!halts && root.get(key) != nullptr) {
      return r.at(*root.get(key), key, "only used with an [[instance]] whose action is \"halt\"");
    }
  }
  return Status::Ok();
}

// Mistakes in a file that reads well, refused before anything acts on it. Checked once the
// whole file is read, as "notify" depends on tables that may come later.
Status plausible(const Reader& r, const toml::table& root, const File& f) {
  if (Status s = plausibleBareBytes(r, root, ""); !s.ok()) return s;
  const bool canNotify =
      f.webhook.has_value() || f.email.has_value() || f.notifyCommand.has_value();
  auto check = [&](const toml::table& t, const Guard& guard, int line,
                   std::string_view prefix) -> Status {
    if (Status s = plausibleBareBytes(r, t, prefix); !s.ok()) return s;
    if (guard.action != Action::Notify || canNotify) return Status::Ok();
    // Own or taken from its [[region]], which is then refused first.
    const toml::node* own = t.get("action");
    return r.at(own != nullptr ? Reader::lineOf(*own) : line, Reader::name(prefix, "action"),
                "action = \"notify\" needs a [webhook], [email] or notify_command to tell anyone");
  };
  // The same tables the entries were read from, in the same order.
  auto regionTables = tables(r, root, "region");
  auto instanceTables = tables(r, root, "instance");
  if (!regionTables.ok() || !instanceTables.ok()) return Status::Ok();
  for (size_t i = 0; i < f.regions.size(); ++i) {
    const RegionEntry& e = f.regions[i];
    if (Status s = check(*(*regionTables)[i], e.guard, e.line, "region"); !s.ok()) return s;
  }
  for (size_t i = 0; i < f.instances.size(); ++i) {
    const InstanceEntry& e = f.instances[i];
    if (Status s = check(*(*instanceTables)[i], e.guard, e.line, "instance"); !s.ok()) return s;
  }
  return Status::Ok();
}

Result<File> fromTable(const Reader& r, const toml::table& root) {
  if (Status s = r.onlyKeys(root, "", keys::kTop); !s.ok()) {
    return s.error();
  }
  File f{.path = r.path()};
  auto accountList = accounts(r, root);
  if (!accountList.ok()) return accountList.error();
  f.accounts = std::move(*accountList);
  auto host = endpoint(r, root, "");
  if (!host.ok()) return host.error();
  f.endpoint = *host;
  auto timeout = r.seconds(root, "", "timeout");
  if (!timeout.ok()) return timeout.error();
  if (*timeout) f.timeout = **timeout;
  if (Status s = callSettings(r, root, f); !s.ok()) return s.error();

  auto command = r.text(root, "", "notify_command");
  if (!command.ok()) return command.error();
  if (*command) {
    // Run without a shell: a path with arguments or spaces would never start.
    if ((*command)->empty() || (*command)->front() != '/' ||
        (*command)->find_first_of(" \t\r\n") != std::string::npos) {
      return r.at(*root.get("notify_command"), "notify_command",
                  "must be the absolute path of a program, without arguments");
    }
    f.notifyCommand = *command;
  }
  auto metrics = r.text(root, "", "metrics_file");
  if (!metrics.ok()) return metrics.error();
  if (*metrics) {
    // node-exporter's textfile collector reads only *.prom files: any other name would be
    // written faithfully and never seen.
    if ((*metrics)->empty() || (*metrics)->front() != '/' || !(*metrics)->ends_with(".prom")) {
      return r.at(*root.get("metrics_file"), "metrics_file",
                  "must be an absolute path ending in .prom, e.g. "
                  "/var/lib/prometheus/node-exporter/traffic-guard.prom");
    }
    f.metricsFile = *metrics;
  }
  auto hook = webhook(r, root);
  if (!hook.ok()) return hook.error();
  f.webhook = *hook;
  auto mail = email(r, root);
  if (!mail.ok()) return mail.error();
  f.email = std::move(*mail);

  // Top-level warn_at and start_when_renewed are defaults for every table below; the
  // threshold and action of the defaults are never used, each table must give its own.
  Guard defaults;
  if (Status s = guardOptions(r, root, "", defaults); !s.ok()) return s.error();
  auto regionList = regions(r, root, defaults, f.accounts);
  if (!regionList.ok()) return regionList.error();
  f.regions = std::move(*regionList);
  auto instanceList = instances(r, root, defaults, f.regions, f.accounts);
  if (!instanceList.ok()) return instanceList.error();
  f.instances = std::move(*instanceList);
  if (f.instances.empty() && f.regions.empty()) {
    return r.at(0, "", "nothing to guard: add an [[instance]] table");
  }
  if (Status s = plausible(r, root, f); !s.ok()) return s.error();
  if (Status s = ownCounter(r, root, f); !s.ok()) return s.error();
  return f;
}

// toml++ 3.3 asks of every character outside strings and comments, and of a character that
// follows a backslash in a """multi-line""" string, whether it is white space. Its table of
// white space has holes: for many characters beyond ASCII (U+00A1 to U+0499, Latin, Greek
// and Cyrillic letters among them, and U+FB26 to U+FEFE) the answer runs into code it marks
// unreachable, which is undefined behaviour. Keys and values outside quotes are ASCII in any
// valid file, so any other byte there is refused before toml++ sees it; quoted strings and
// comments keep what they hold (and toml++ refuses invalid UTF-8 in them itself).
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }
bool isBlankOrNewline(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the string that opens at text[i] ends, one past its closing quote, or at the newline
// that cuts a one-line string short; nullopt at a character after a backslash in a multi-line
// basic string that is not ASCII. Counts the lines it crosses.
std::optional<size_t> stringEnd(std::string_view text, size_t i, int& line) {
  const char quote = text[i];
  const bool multi = text.substr(i, 3) == std::string(3, quote);
  for (i += multi ? 3 : 1; i < text.size();) {
    const char c = text[i];
    if (c == '\n' && !multi) return i;
    if (c == quote) {
      // In a multi-line string one or two quotes are text; three to five end it.
      size_t run = 1;
      while (multi && run < 5 && i + run < text.size() && text[i + run] == quote) ++run;
      i += run;
      if (!multi || run >= 3) return i;
      continue;
    }
    if (c == '\\' && quote == '"' && i + 1 < text.size()) {
      ++i;
      if (!multi) {
        if (text[i] != '\n') ++i;
        continue;
      }
      // A line-ending backslash: toml++ skips the white space and asks of what follows.
      const bool lineEnding = isBlankOrNewline(text[i]);
      while (lineEnding && i < text.size() && isBlankOrNewline(text[i])) line += text[i++] == '\n';
      if (i < text.size() && !isAscii(text[i])) return std::nullopt;
      if (!lineEnding) ++i;
      continue;
    }
    line += c == '\n';
    ++i;
  }
  return i;
}

// Follows the file's structure just far enough to know where toml++ reads a quoted string or
// a comment; every other byte must be ASCII. A quote opens a string only where a key or a
// value starts: toml++ reads a value that starts otherwise (a number, a date, a boolean, or
// a mistake such as =+"...") up to the next space, comma, bracket or "#", quotes and all, and
// asks of each of its characters whether it ends the value. Wherever the file stops making
// sense the scan takes what follows for such a value, the safe side: toml++ stops there with
// an error of its own.
class AsciiScan {
 public:
  AsciiScan(const Reader& r, std::string_view text) : r_(r), text_(text) {}

  Status Run() {
    if (text_.starts_with(kByteOrderMark)) i_ = kByteOrderMark.size();
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (!isAscii(c)) {
        return r_.at(line_, "", "a character beyond ASCII outside quotes or a comment (only "
                                "strings and comments may hold one)");
      }
      if (Status s = assumed(c); !s.ok()) return s;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++line_;
        ++i_;
        if (open_.empty()) expect_ = Expect::Statement;
      } else if (c == '#') {
        i_ = std::min(text_.find('\n', i_), text_.size());
      } else if ((c == '"' || c == '\'') && expect_ != Expect::AfterKey &&
                 expect_ != Expect::AfterValue) {
        std::optional<size_t> end = stringEnd(text_, i_, line_);
        if (!end) {
          return r_.at(line_, "", "a character beyond ASCII after a backslash in a multi-line "
                                  "string (write it as \\uXXXX or without the backslash)");
        }
        i_ = *end;
        expect_ = expect_ == Expect::Value ? Expect::AfterValue : Expect::AfterKey;
      } else if (!structure(c)) {
        if (Status s = bare(); !s.ok()) return s;
      }
    }
    return Status::Ok();
  }

 private:
  enum class Expect { Statement, Key, AfterKey, Value, AfterValue };

  static bool isKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  }
  static bool endsValue(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ']' || c == '}' ||
           c == ',' || c == '#';
  }
  char top() const { return open_.empty() ? '\0' : open_.back(); }
  void close(Expect next, size_t width = 1) {
    open_.pop_back();
    i_ += width;
    expect_ = next;
  }

  // Where toml++ takes what comes next for granted without looking (a debug build asserts
  // it; otherwise it is undefined what follows): the first thing after "[" or "[[" in a table
  // header starts a name, and a "}" where an array expects a value is not there (and, in
  // bare(), a digit follows the "T" of a date and time).
  Status assumed(char c) {
    if (headerName_ && c != ' ' && c != '\t') {
      headerName_ = false;
      if (!isKeyChar(c) && c != '"' && c != '\'' && c != ']') {
        return r_.at(line_, "", "a table header must start with a name, as in [webhook] or "
                                "[[instance]]");
      }
    }
    if (c == '}' && expect_ == Expect::Value && top() == '[') {
      return r_.at(line_, "", "\"}\" where the array expects a value or \"]\"");
    }
    return Status::Ok();
  }

  // Brackets, braces, dots, equals signs and commas where they belong, and bare keys; false
  // for anything else, which the caller reads as a value.
  bool structure(char c) {
    const Expect e = expect_;
    const bool keyStart = e == Expect::Statement || e == Expect::Key;
    if (e == Expect::Statement && c == '[') {
      const bool array = text_.substr(i_, 2) == "[[";
      open_ += array ? 'A' : 'H';  // [[table]] or [table]
      i_ += array ? 2 : 1;
      expect_ = Expect::Key;
      headerName_ = true;
    } else if (keyStart && isKeyChar(c)) {
      while (i_ < text_.size() && isKeyChar(text_[i_])) ++i_;
      expect_ = Expect::AfterKey;
    } else if (e == Expect::AfterKey && (c == '.' || c == '=')) {
      ++i_;
      expect_ = c == '.' ? Expect::Key : Expect::Value;
    } else if (e == Expect::AfterKey && c == ']' && top() == 'H') {
      close(Expect::AfterValue);
    } else if (e == Expect::AfterKey && top() == 'A' && text_.substr(i_, 2) == "]]") {
      close(Expect::AfterValue, 2);
    } else if (e == Expect::Value && (c == '[' || c == '{')) {
      open_ += c;
      ++i_;
      expect_ = c == '[' ? Expect::Value : Expect::Key;
    } else if ((e == Expect::Value || e == Expect::AfterValue) && c == ']' && top() == '[') {
      close(Expect::AfterValue);
    } else if ((e == Expect::Key || e == Expect::AfterValue) && c == '}' && top() == '{') {
      close(Expect::AfterValue);
    } else if (e == Expect::AfterValue && c == ',' && (top() == '[' || top() == '{')) {
      ++i_;
      expect_ = top() == '[' ? Expect::Value : Expect::Key;
    } else {
      return false;
    }
    return true;
  }

  // A value that is not a string, array or table, up to whatever ends it.
  Status bare() {
    const size_t start = i_;
    do {
      if (!isAscii(text_[i_])) {
        return r_.at(line_, "", "a character beyond ASCII outside quotes or a comment (only "
                                "strings and comments may hold one)");
      }
      ++i_;
    } while (i_ < text_.size() && !endsValue(text_[i_]));
    expect_ = Expect::AfterValue;
    // A date followed by "T" is read on as a time that starts with a digit, unchecked.
    const std::string_view value = text_.substr(start, i_ - start);
    auto digits = [&value](size_t from, size_t count) {
      for (size_t k = from; k < from + count; ++k) {
        if (k >= value.size() || value[k] < '0' || value[k] > '9') return false;
      }
      return true;
    };
    const bool dateAndT = value.size() > 10 && digits(0, 4) && value[4] == '-' && digits(5, 2) &&
                          value[7] == '-' && digits(8, 2) && (value[10] == 'T' || value[10] == 't');
    if (dateAndT && !digits(11, 1)) {
      return r_.at(line_, "", "a date and time needs the time right after the \"T\"");
    }
    // Ten characters (underscores aside) with "-" where a date has them, a space and a digit:
    // the time is read on, and must not end at that digit.
    std::string shape;
    for (char c : value) {
      if (c != '_') shape += c;
    }
    const bool dateLike = shape.size() == 10 && digits(0, 1) && shape[4] == '-' && shape[7] == '-';
    if (dateLike && text_.substr(i_, 1) == " " && i_ + 2 < text_.size() && text_[i_ + 1] >= '0' &&
        text_[i_ + 1] <= '9' && endsValue(text_[i_ + 2])) {
      return r_.at(line_, "", "a date and time needs the time after the space, as in "
                              "1979-05-27 07:32:00");
    }
    return Status::Ok();
  }

  const Reader& r_;
  std::string_view text_;
  size_t i_ = 0;
  int line_ = 1;
  Expect expect_ = Expect::Statement;
  bool headerName_ = false;  // a table header's name comes next
  std::string open_;  // enclosing '[' arrays, '{' tables, and 'H' [table] or 'A' [[table]]
};

}  // namespace

std::string_view ActionName(Action action) {
  switch (action) {
    case Action::Halt: return "halt";
    case Action::Stop: return "stop";
    case Action::Notify: return "notify";
    case Action::Lockdown: return "lockdown";
  }
  return "halt";
}

std::optional<Action> ActionNamed(std::string_view name) {
  return EnumNamed<Action, Action::Lockdown>(ActionName, name);
}

std::string_view WebhookFormatName(WebhookFormat format) {
  switch (format) {
    case WebhookFormat::Generic: return "generic";
    case WebhookFormat::Slack: return "slack";
    case WebhookFormat::DingTalk: return "dingtalk";
    case WebhookFormat::Feishu: return "feishu";
    case WebhookFormat::WeCom: return "wecom";
    case WebhookFormat::Telegram: return "telegram";
  }
  return "generic";
}

std::optional<WebhookFormat> WebhookFormatNamed(std::string_view name) {
  return EnumNamed<WebhookFormat, WebhookFormat::Telegram>(WebhookFormatName, name);
}

Result<File> Parse(std::string_view text, const std::string& path) {
  const Reader reader(path);
  if (Status s = AsciiScan(reader, text).Run(); !s.ok()) return s.error();
  try {
    const toml::table root = toml::parse(text, path);
    return fromTable(reader, root);
  } catch (const toml::parse_error& e) {
    return reader.at(static_cast<int>(e.source().begin.line), "", e.description());
  }
}

Result<File> Load(const std::string& path) {
  Result<std::string> text = ReadPrivateFile(path);
  if (!text.ok()) return text.error();
  return Parse(*text, path);
}

}  // namespace tg::config
