/*
 * Reads the service's error code out of an SDK error, and tells throttling refusals apart by that
 * code's prefix.
 */
#include "swas/errors.h"

#include "client/sdk_error.h"

namespace tg::swas {

std::string CodeOf(const Error& error) {
  const client::SDKError* sdk = error.Sdk();
  return sdk != nullptr && sdk->Code ? *sdk->Code : std::string();
}

bool IsThrottling(const Error& error) { return CodeOf(error).rfind(kThrottlingPrefix, 0) == 0; }

}  // namespace tg::swas
