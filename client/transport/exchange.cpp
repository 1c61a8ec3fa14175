#include "client/transport/http.h"

namespace tg::transport {

// Stand-in until the HTTP exchange lands.
RuntimeObject NewRuntimeObject(const Map&) { return {}; }
Result<Response> DoRequest(Request&, const Map&) { return Error("HTTP exchange is not built yet"); }

}  // namespace tg::transport
