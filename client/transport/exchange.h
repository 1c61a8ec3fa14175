// The HTTP exchange the client layer calls: one signed request out, its response back,
// redirects followed, through the pooled client its settings pick.
//
//   transport::GlobalInit();                               // once, in main, before any thread
//   Result<Response> r = transport::DoRequest(request, runtime);   // runtime: the call's map
//   if (r.ok()) Result<std::string> body = r->Body->ReadAll();
#pragma once

#include "client/transport/http.h"
#include "common/result.h"
#include "common/value.h"

namespace tg::transport {

// Sets up libcurl for the whole process. libcurl asks for this before any other thread
// runs, so the program calls it first thing and never again.
void GlobalInit();

// Sends one request and returns the response, whatever its status. Errors are the
// exchange's own (method, quoted URL, cause), never an SDKError.
Result<Response> DoRequest(Request& request, const Map& runtime);

// The same for a URL that is a credential in itself, as a chat robot's hook URL is (its
// token is its path or query): traces and errors name every URL of the exchange, a
// redirect's too, as "scheme://host[:port]/...", and no redirect is followed to another
// host or port.
Result<Response> DoRequestWithSecretUrl(Request& request, const Map& runtime);

}  // namespace tg::transport
