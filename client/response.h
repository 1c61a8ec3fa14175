// The response half of one attempt: an error response (400 to 599) becomes an SDKError,
// anything else the result map {"body", "headers", "statusCode"}.
//
//   Result<Map> result = HandleResponse(transport::DoRequest(req, runtime), params);
#pragma once

#include <string>

#include "client/models.h"
#include "client/transport/http.h"
#include "common/result.h"
#include "common/value.h"

namespace tg::client {

Result<Map> HandleResponse(Result<transport::Response> response, const Params& params);

// Body readers: each reads the stream to its end.
Result<std::string> ReadAsBytes(const StreamPtr& stream);
Result<std::string> ReadAsString(const StreamPtr& stream);
// The first JSON value of the body; an empty body gives the absent value and no error.
Result<Value> ReadAsJSON(const StreamPtr& stream);

// Shape checks; the rejected value is shown in its print form: "[1 a] is not a map",
// "abc is not a byte sequence".
Result<Map> AssertAsMap(const Value& value);
Result<std::string> AssertAsBytes(const Value& value);

// Normalises a value by writing it as JSON and reading it back into out.
Status Convert(const Value& in, Map& out);

}  // namespace tg::client
