// The service's regions and what a listing says of each instance's addresses: how the tool
// finds, without being told, which instance the machine it runs on is.
//
//   Result<std::vector<Region>> regions = ListRegions(api);
//   Result<std::vector<ListedInstance>> rows = ListAddressedInstances(apiOfOneRegion);
//   if (rows->front().HasAddress(LocalAddresses())) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/value.h"
#include "swas/api.h"

namespace tg::swas {

struct Region {
  std::string id;         // "cn-hongkong"
  std::string localName;  // as the service names it for people; may be empty
  std::string endpoint;   // the host to call there
};

// ListRegions' "Regions" [{RegionId, LocalName, RegionEndpoint}], in answer order. A region
// id that could not be a host name's label is an error; an endpoint that is not a host name
// is replaced by the region's public host, since the tool would never call anything else.
Result<std::vector<Region>> ReadRegions(const Map& body);

// One row of ListInstances, with what tells it apart for people.
struct ListedInstance {
  std::string id, name, region;
  std::string innerAddress, publicAddress;  // empty when the row has none

  bool HasAddress(const std::vector<std::string>& addresses) const;
};

// The row's InstanceId (required), InstanceName, InnerIpAddress and PublicIpAddress.
Result<ListedInstance> ReadListedInstance(const Map& row, const std::string& region);

inline constexpr char kListRegions[] = "ListRegions";

// The regions the account may use, asked of the region the api calls.
Result<std::vector<Region>> ListRegions(RegionApi& api);

// Every instance of the api's region, with its addresses.
Result<std::vector<ListedInstance>> ListAddressedInstances(RegionApi& api);

// Region and instance ids go into host names and into the configuration file: letters,
// digits, '-', '_' and '.', and not empty.
bool PlainId(std::string_view id);

}  // namespace tg::swas
