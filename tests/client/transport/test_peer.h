// Local peers for exchange tests: a scripted HTTP server on 127.0.0.1 (plain or TLS) that
// records every request's bytes, certificates made at test time, and child proxies.
//
//   TestPeer peer([](const std::string& req, int n) { return Reply{"HTTP/1.1 200 OK\r\n..."}; });
//   ... DoRequest against peer.port() ...; peer.requests()[0] is the bytes received.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tg::transport::testing {

struct Reply {
  std::string head;  // sent at once
  std::chrono::milliseconds stall{0};  // then a pause (ended early when the peer stops)
  std::string tail;  // then the rest
  bool close = false;  // close the connection after replying
  // Then, when set, one byte of `drip` (round and round) per interval until the client
  // goes or the peer stops.
  std::chrono::milliseconds dripEvery{0};
  std::string drip = "x";
};

// A certificate and key made with the openssl command line, in a fresh directory.
struct TestCert {
  std::string dir, certFile, keyFile, certPem, keyPem;

  // san like "IP:127.0.0.1"
  static TestCert Make(const std::string& name, const std::string& san) {
    TestCert c;
    c.dir = std::filesystem::temp_directory_path() / ("tg-transport-" + std::to_string(getpid()) + "-" + name);
    std::filesystem::create_directories(c.dir);
    c.certFile = c.dir + "/cert.pem";
    c.keyFile = c.dir + "/key.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -days 2 -subj /CN=" + name + " -addext subjectAltName=" + san +
                      " -keyout " + c.keyFile + " -out " + c.certFile + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
    c.certPem = ReadFile(c.certFile);
    c.keyPem = ReadFile(c.keyFile);
    return c;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

class TestPeer {
 public:
  using Responder = std::function<Reply(const std::string& request, int index)>;

  explicit TestPeer(Responder responder, const TestCert* cert = nullptr)
      : responder_(std::move(responder)) {
    // A client that hangs up mid-reply must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    if (cert != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(ctx_, cert->certFile.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, cert->keyFile.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_set_alpn_select_cb(ctx_, &TestPeer::onAlpn, this);
    }
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 16) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestPeer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
    for (int fd : fds_) close(fd);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  int connections() {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
  }
  bool alpnOffered() const { return alpnOffered_; }

 private:
  static int onAlpn(SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned int,
                    void* self) {
    static_cast<TestPeer*>(self)->alpnOffered_ = true;
    return SSL_TLSEXT_ERR_NOACK;
  }

  void acceptLoop() {
    while (true) {
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        close(fd);
        return;
      }
      ++connections_;
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  bool stopped() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopping_;
  }

  // Waits, ending early when the peer stops.
  void pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, d, [this] { return stopping_; });
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        close(fd);
        return;
      }
    }
    auto readSome = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::read(fd, buf, n)); };
    auto writeAll = [&](const std::string& s) {
      size_t off = 0;
      while (off < s.size()) {
        int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                    : static_cast<int>(::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL));
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
      }
      return true;
    };
    std::string buffer;
    bool open = true;
    while (open) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[65536];
        int n = readSome(chunk, sizeof chunk);
        if (n <= 0) { open = false; break; }
        buffer.append(chunk, static_cast<size_t>(n));
      }
      if (!open) break;
      size_t length = 0;
      std::string head = buffer.substr(0, end);
      for (std::string key : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
        size_t at = head.find(key);
        if (at != std::string::npos) length = std::stoul(head.substr(at + key.size()));
      }
      while (buffer.size() < end + 4 + length) {
        char chunk[65536];
        int n = readSome(chunk, sizeof chunk);
        if (n <= 0) { open = false; break; }
        buffer.append(chunk, static_cast<size_t>(n));
      }
      if (!open) break;
      std::string request = buffer.substr(0, end + 4 + length);
      buffer.erase(0, request.size());
      int index;
      {
        std::lock_guard<std::mutex> lock(mu_);
        index = static_cast<int>(requests_.size());
        requests_.push_back(request);
      }
      Reply reply = responder_(request, index);
      writeAll(reply.head);
      if (reply.stall.count() > 0) pause(reply.stall);
      writeAll(reply.tail);
      if (reply.dripEvery.count() > 0) {
        for (size_t i = 0; pause(reply.dripEvery), !stopped(); ++i) {
          if (!writeAll(std::string(1, reply.drip[i % reply.drip.size()]))) break;
        }
        break;
      }
      if (reply.close) break;
    }
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    std::lock_guard<std::mutex> lock(mu_);
    shutdown(fd, SHUT_RDWR);
  }

  Responder responder_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  std::atomic<bool> alpnOffered_{false};
  bool stopping_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
};

inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

inline bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A helper program started for one test and stopped (SIGTERM, then waited for) with it.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, int readyPort) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, args[0], &quiet, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    // Ready once it accepts connections; bounded so a broken helper fails the test quickly.
    for (int i = 0; i < 200 && !CanConnect(readyPort); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ChildProcess() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace tg::transport::testing
