#include "swas/service.h"

namespace tg::swas {

std::string DefaultEndpoint(std::string_view region) {
  return "swas." + std::string(region) + ".aliyuncs.com";
}

std::string EndpointFor(const config::File& file, const std::string& region) {
  for (const config::RegionEntry& r : file.regions) {
    if (r.name == region && r.endpoint) return *r.endpoint;
  }
  if (file.endpoint) return *file.endpoint;
  return DefaultEndpoint(region);
}

client::Params ActionParams(const std::string& action) {
  return client::Params{
      .Action = action,
      .Version = "2020-06-01",
      .Protocol = "HTTPS",
      .Pathname = "/",
      .Method = "POST",
      .AuthType = "AK",
      .BodyType = "json",
      .ReqBodyType = "json",
      .Style = "RPC",
  };
}

}  // namespace tg::swas
