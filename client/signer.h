// Request signing: every attempt builds a fresh Request and signs it with the ACS3 scheme.
//
//   Result<transport::Request> r = BuildRequest(client, params, request);
//   // r->Headers["Authorization"] == "ACS3-HMAC-SHA256 Credential=...,SignedHeaders=...,Signature=..."
#pragma once

#include "client/client.h"
#include "client/models.h"
#include "client/transport/http.h"
#include "common/result.h"

namespace tg::client {

// The request half of one attempt: a new date, nonce and signature each time. Takes and
// clears the client's one-shot headers on RPC-style requests.
Result<transport::Request> BuildRequest(Client& client, const Params& params,
                                        const OpenApiRequest& request);

}  // namespace tg::client
