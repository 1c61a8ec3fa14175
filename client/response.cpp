#include "client/response.h"

namespace tg::client {

// Stand-ins until response handling lands.
Result<Map> HandleResponse(Result<transport::Response> response, const Params&) {
  if (!response.ok()) return response.error();
  return Error("response handling is not built yet");
}
Result<std::string> ReadAsBytes(const StreamPtr&) { return Error("not implemented"); }
Result<std::string> ReadAsString(const StreamPtr&) { return Error("not implemented"); }
Result<Value> ReadAsJSON(const StreamPtr&) { return Error("not implemented"); }
Result<Map> AssertAsMap(const Value&) { return Error("not implemented"); }
Result<std::string> AssertAsBytes(const Value&) { return Error("not implemented"); }
Status Convert(const Value&, Map&) { return Error("not implemented"); }

}  // namespace tg::client
