// The client pool: one pooled client per client tag, each with the settings fixed at its
// first successful exchange and the idle easy handles that keep its connections alive.
//
//   std::shared_ptr<PooledClient> c = ClientPool::Get().For(getClientTag(runtime, host));
//   Result<const HttpTransport*> tr = c->Init([&] { return getHttpTransport(...); });
//   HandleLease lease(*c);   // lease.get() is a CURL* no other transfer uses meanwhile
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/transport/curl_handles.h"
#include "client/transport/http.h"
#include "client/transport/settings.h"
#include "common/result.h"

namespace tg::transport {

// The key of a pooled client: the runtime settings it is told apart by, then the host.
std::string getClientTag(const RuntimeObject& runtime, const std::string& host);

// Each idle easy handle keeps its own live connection; a handle is never used by two
// transfers at once, because a libcurl connection cache is not safe for that.
class PooledClient {
 public:
  // The settings, built by `build` the first time it succeeds. A failure leaves the
  // client uninitialised, so the next exchange for the tag tries again.
  Result<const HttpTransport*> Init(const std::function<Result<HttpTransport>()>& build);

  CurlEasyPtr Take();
  void GiveBack(CurlEasyPtr handle);

 private:
  std::mutex mutex_;  // held only while ifInit_ is tested and, once, the settings built
  bool ifInit_ = false;
  HttpTransport transport_;  // fixed once ifInit_ is set, so read without the lock

  std::mutex idleMutex_;
  std::vector<CurlEasyPtr> idle_;
};

class HandleLease {
 public:
  explicit HandleLease(PooledClient& client) : client_(client), handle_(client.Take()) {}
  ~HandleLease() {
    if (handle_) client_.GiveBack(std::move(handle_));
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  CURL* get() const { return handle_.get(); }

 private:
  PooledClient& client_;
  CurlEasyPtr handle_;
};

// Entries are made on first use and never removed.
class ClientPool {
 public:
  // The process's one pool, made on first use.
  static ClientPool& Get();

  std::shared_ptr<PooledClient> For(const std::string& tag);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<PooledClient>> clients_;
};

}  // namespace tg::transport
