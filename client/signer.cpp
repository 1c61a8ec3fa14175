#include "client/signer.h"

namespace tg::client {

// Stand-in until signing lands.
Result<transport::Request> BuildRequest(Client&, const Params&, const OpenApiRequest&) {
  return Error("request signing is not built yet");
}

}  // namespace tg::client
