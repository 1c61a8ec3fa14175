/*
 * Reads the ListRegions and ListInstances answers into Region and ListedInstance values, checking
 * each id against a set of characters before it is used. ReadRegions refuses a bad region id but
 * replaces a bad endpoint with DefaultEndpoint. ListAddressedInstances needs a complete listing
 * from RegionApi::ListInstances, then keeps only the rows with a plain id. HasAddress compares a
 * row's two addresses with a given list.
 */
#include "swas/regions.h"

#include <algorithm>

#include "common/text.h"
#include "swas/service.h"

namespace tg::swas {
namespace {

// A missing key and a value that is not text both give empty text, which the callers' checks then
// refuse.
std::string textOf(const Map& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return {};
  const std::string* text = it->second.As<std::string>();
  return text ? *text : std::string();
}

// A host name the tool may call: dotted labels of lower-case letters, digits and '-'.
bool hostName(std::string_view host) {
  // 253 is the length limit of a whole host name; upper-case letters are refused, so an endpoint
  // in capitals falls back to DefaultEndpoint.
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '-' || c == '.';
  });
}

bool regionId(std::string_view id) {
  // At most 63 characters, the limit of one host-name label, made of lower-case letters, digits
  // and '-'.
  return !id.empty() && id.size() <= 63 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '-';
         });
}

}  // namespace

// Unlike regionId this also allows upper case, '_' and '.', up to 128 characters: "i-1" passes, "a
// b" fails.
bool PlainId(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || IsUpperAscii(c) || IsDigit(c) || c == '-' || c == '_' || c == '.';
         });
}

Result<std::vector<Region>> ReadRegions(const Map& body) {
  auto it = body.find("Regions");
  const List* list = it == body.end() ? nullptr : it->second.As<List>();
  if (list == nullptr) return Error("ListRegions: \"Regions\" is missing or not a list");
  std::vector<Region> out;
  for (const Value& v : *list) {
    const Map* m = v.As<Map>();
    if (m == nullptr) return Error("ListRegions: a region that is not an object");
    Region r{.id = textOf(*m, "RegionId"), .localName = textOf(*m, "LocalName"),
             .endpoint = textOf(*m, "RegionEndpoint")};
    if (!regionId(r.id)) return Error("ListRegions: a region without a usable \"RegionId\"");
    // The id has already passed regionId, so DefaultEndpoint builds a host from valid label
    // characters.
    if (!hostName(r.endpoint)) r.endpoint = DefaultEndpoint(r.id);
    out.push_back(std::move(r));
  }
  return out;
}

bool ListedInstance::HasAddress(const std::vector<std::string>& addresses) const {
  for (const std::string& a : addresses) {
    // Empty entries are skipped, so a row without a public address never matches an empty address
    // in the list.
    if (!a.empty() && (a == innerAddress || a == publicAddress)) return true;
  }
  return false;
}

Result<ListedInstance> ReadListedInstance(const Map& row, const std::string& region) {
  ListedInstance out{.id = textOf(row, "InstanceId"), .name = textOf(row, "InstanceName"),
                     .region = region, .innerAddress = textOf(row, "InnerIpAddress"),
                     .publicAddress = textOf(row, "PublicIpAddress")};
  // Only the id is checked; name and addresses may be empty.
  if (!PlainId(out.id)) return Error("ListInstances: an instance without a usable \"InstanceId\"");
  return out;
}

Result<std::vector<Region>> ListRegions(RegionApi& api) {
  // Asked with no parameters through CallAction, so it passes the same gate and retries as the
  // other calls.
  Result<Map> body = api.CallAction(kListRegions, {});
  if (!body.ok()) return body.error();
  return ReadRegions(*body);
}

Result<std::vector<ListedInstance>> ListAddressedInstances(RegionApi& api) {
  Result<Discovery> listing = api.ListInstances();
  if (!listing.ok()) return listing.error();
  // Part of a region is no answer to whether this machine is in it.
  if (listing->stoppedBy) return *listing->stoppedBy;
  std::vector<ListedInstance> out;
  for (const std::string& id : listing->ids) {
    // An id that could not be written into a file is no instance to choose.
    Result<ListedInstance> row = ReadListedInstance(listing->rows[id], api.region());
    if (row.ok()) out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace tg::swas
