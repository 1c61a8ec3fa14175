#include "client/client.h"

namespace tg::client {

// Stand-in until request execution lands: the signed-request route is not wired yet.
Result<Map> Client::DoRequest(const Params&, const OpenApiRequest&, const RuntimeOptions&) {
  return Error("the signed-request route is not built yet");
}

}  // namespace tg::client
