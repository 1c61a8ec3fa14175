#include "client/response.h"

namespace tg::client {

// Stand-in until response handling lands.
Result<Map> HandleResponse(Result<transport::Response> response, const Params&) {
  if (!response.ok()) return response.error();
  return Error("response handling is not built yet");
}

}  // namespace tg::client
