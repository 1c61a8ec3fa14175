#include "client/transport/pool.h"

namespace tg::transport {

Result<const HttpTransport*> PooledClient::Init(
    const std::function<Result<HttpTransport>()>& build) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ifInit_) {
    Result<HttpTransport> built = build();
    if (!built.ok()) return built.error();
    transport_ = std::move(built).value();
    ifInit_ = true;
  }
  return &transport_;
}

CurlEasyPtr PooledClient::Take() {
  {
    std::lock_guard<std::mutex> lock(idleMutex_);
    if (!idle_.empty()) {
      CurlEasyPtr h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return CurlEasyPtr(curl_easy_init());
}

void PooledClient::GiveBack(CurlEasyPtr handle) {
  std::unique_lock<std::mutex> lock(idleMutex_);
  if (idle_.size() < transport_.MaxIdle) {
    idle_.push_back(std::move(handle));
    return;
  }
  lock.unlock();
  handle.reset();  // closes its connection outside the lock
}

std::shared_ptr<PooledClient> ClientPool::For(const std::string& tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<PooledClient>& entry = clients_[tag];
  if (!entry) entry = std::make_shared<PooledClient>();
  return entry;
}

}  // namespace tg::transport
