// SDKError: the client layer's error record for missing arguments and error responses.
//
//   auto e = NewSDKError(Map{{"code", "ParameterMissing"}, {"message", "'params' can not be unset"}});
//   e->Error();   // "SDKError:\n   StatusCode: 0\n   Code: ParameterMissing\n ..."
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/value.h"

namespace tg::client {

class SDKError {
 public:
  OptString Code;
  OptInt StatusCode;
  OptString Message;
  OptString Data;
  OptString Stack;
  OptString Description;
  std::optional<Map> AccessDeniedDetail;
  // Of an error response: the service's own message and the request id support asks for,
  // which Message holds inside the provider's wording.
  OptString ServiceMessage;
  OptString RequestId;

  // The five-line text, built on first use and kept.
  const std::string& Error() const;

 private:
  mutable OptString errMsg_;
};

std::shared_ptr<SDKError> NewSDKError(const Map& detail);

// The record as an error travelling up the call: its text plus the record itself.
tg::Error AsError(std::shared_ptr<const SDKError> sdk);

}  // namespace tg::client
