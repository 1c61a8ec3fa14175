// The response half of one attempt: an error response (400 to 599) becomes an SDKError,
// anything else the result map {"body", "headers", "statusCode"}.
//
//   Result<Map> result = HandleResponse(transport::DoRequest(req, runtime), params);
#pragma once

#include "client/models.h"
#include "client/transport/http.h"
#include "common/result.h"
#include "common/value.h"

namespace tg::client {

Result<Map> HandleResponse(Result<transport::Response> response, const Params& params);

}  // namespace tg::client
