/*
 * Keeps one pooled client per tag string. Each client holds settings built once and a stack of
 * idle easy handles. A caller looks up the client by tag, calls Init to build or reuse the
 * settings, then takes a handle and gives it back when its transfer ends. GiveBack caps the stack
 * with MaxIdle from the settings, so before Init succeeds it sees the default of 2. Two mutexes
 * keep the once-only settings build apart from the frequent handle traffic.
 */
#include "client/transport/pool.h"

namespace tg::transport {
namespace {

std::string orEmpty(const OptString& s) { return s.value_or(std::string()); }

}  // namespace

// Fields are joined with no separator. For example, IgnoreSSL unset, ReadTimeout 5000,
// ConnectTimeout 10, no proxies and host "h" give "false500010h".
std::string getClientTag(const RuntimeObject& runtime, const std::string& host) {
  std::string tag = runtime.IgnoreSSL.value_or(false) ? "true" : "false";
  tag += std::to_string(runtime.ReadTimeout.value_or(0));
  tag += std::to_string(runtime.ConnectTimeout.value_or(0));
  tag += orEmpty(runtime.LocalAddr);
  tag += orEmpty(runtime.HttpProxy);
  tag += orEmpty(runtime.HttpsProxy);
  tag += orEmpty(runtime.NoProxy);
  tag += orEmpty(runtime.Socks5Proxy);
  tag += orEmpty(runtime.Socks5NetWork);
  tag += host;
  return tag;
}

Result<const HttpTransport*> PooledClient::Init(
    const std::function<Result<HttpTransport>()>& build) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed build leaves ifInit_ false and returns its error, so a later call runs build again.
  // Holding the lock means concurrent first calls build only once.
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
  // With the stack empty, a fresh handle is made. It may be null if curl_easy_init fails, and
  // HandleLease's destructor skips a null one.
  return CurlEasyPtr(curl_easy_init());
}

void PooledClient::GiveBack(CurlEasyPtr handle) {
  std::unique_lock<std::mutex> lock(idleMutex_);
  // A handle beyond MaxIdle is dropped rather than kept.
  if (idle_.size() < transport_.MaxIdle) {
    idle_.push_back(std::move(handle));
    return;
  }
  lock.unlock();
  handle.reset();  // closes its connection outside the lock
}

ClientPool& ClientPool::Get() {
  // Never destroyed: exchanges on other threads may outlive static destruction.
  static ClientPool* pool = new ClientPool();
  return *pool;
}

std::shared_ptr<PooledClient> ClientPool::For(const std::string& tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] inserts a null pointer for a new tag, which is filled under the lock, so every
  // caller for one tag gets the same client.
  std::shared_ptr<PooledClient>& entry = clients_[tag];
  if (!entry) entry = std::make_shared<PooledClient>();
  return entry;
}

}  // namespace tg::transport
