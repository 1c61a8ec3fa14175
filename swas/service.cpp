/*
 * Builds a region's default host name from its id, and the request description that every action
 * shares except for the action name.
 */
#include "swas/service.h"

namespace tg::swas {

std::string DefaultEndpoint(std::string_view region) {
  return "swas." + std::string(region) + ".aliyuncs.com";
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
