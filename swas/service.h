// What this tool knows about the Simple Application Server service itself: where each
// region's API answers, and how every action it calls is described. Kept in one room so a
// change of the service's contract is made once.
//
//   client::Config c{.Endpoint = swas::DefaultEndpoint("cn-hongkong")};
//   client.CallApi(&swas::ActionParams("StopInstance"), &request, &runtime);
#pragma once

#include <string>
#include <string_view>

#include "client/models.h"

namespace tg::swas {

// "swas.<region>.aliyuncs.com": the service's public host for a region.
std::string DefaultEndpoint(std::string_view region);

// The actions this tool calls.
inline constexpr char kListInstances[] = "ListInstances";
inline constexpr char kListTrafficPackages[] = "ListInstancesTrafficPackages";
inline constexpr char kListInstanceStatus[] = "ListInstanceStatus";
inline constexpr char kStopInstances[] = "StopInstances";
inline constexpr char kStartInstances[] = "StartInstances";

// Every action: API version 2020-06-01, RPC style, POST, JSON both ways.
client::Params ActionParams(const std::string& action);

}  // namespace tg::swas
