#include <chrono>
#include <thread>

#include "client/client.h"
#include "client/deadline.h"
#include "client/response.h"
#include "client/retry.h"
#include "client/runtime.h"
#include "client/signer.h"
#include "client/transport/exchange.h"
#include "client/validate.h"
#include "common/random.h"

namespace tg::client {

Result<Map> Client::DoRequest(const Params& params, const OpenApiRequest& request,
                              const RuntimeOptions& runtime) {
  if (Status s = Validate(params); !s.ok()) return s.error();
  if (Status s = Validate(request); !s.ok()) return s.error();
  if (Status s = Validate(runtime); !s.ok()) return s.error();

  const Map runtimeMap = BuildRuntimeMap(runtime, *this);

  // Every attempt signs afresh: a new date, nonce and signature on each retry.
  auto attempt = [&]() -> Result<Map> {
    Result<transport::Request> built = BuildRequest(*this, params, request);
    if (!built.ok()) return built.error();
    transport::Request& req = built.value();
    Result<transport::Response> response =
        exchange ? exchange(req, runtimeMap) : transport::DoRequest(req, runtimeMap);
    return HandleResponse(std::move(response), params);
  };
  auto sleepFor = [this](int64_t seconds) {
    if (sleep) {
      sleep(seconds);
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
  };
  auto random = [this](int64_t bound) {
    return randomBelow ? randomBelow(bound) : RandomBelow(bound);
  };

  return RunAttempts(runtimeMap.at("retry"), runtimeMap.at("backoff"), attempt, sleepFor, random,
                     TimeLeft);
}

}  // namespace tg::client
