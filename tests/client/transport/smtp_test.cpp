#include "client/transport/smtp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace tg::transport {
namespace {

TEST(TraceSmtpCommand, MasksCredentialsOnly) {
  struct Row { const char* line; const char* shown; } rows[] = {
      {"EHLO host.example", "EHLO host.example"},
      {"MAIL FROM:<tg@example.com> SIZE=799", "MAIL FROM:<tg@example.com> SIZE=799"},
      {"RCPT TO:<ops@example.com>", "RCPT TO:<ops@example.com>"},
      {"STARTTLS", "STARTTLS"},
      {"AUTH PLAIN AHRnAHNlY3JldA==", "AUTH PLAIN ******"},
      {"auth login dGc=", "AUTH login ******"},
      {"AUTH LOGIN", "AUTH LOGIN"},
      // Answers to a challenge carry the user name or the password.
      {"dGc=", "******"},
      {"c2VjcmV0", "******"},
      {"", "******"},
  };
  for (const Row& row : rows) EXPECT_EQ(traceSmtpCommand(row.line), row.shown) << row.line;
}


// A mail server on 127.0.0.1 that offers login but no STARTTLS, and keeps every line it is sent.
class PlainMailServer {
 public:
  PlainMailServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no local socket";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainMailServer() {
    Lines();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Everything the client said, once it has gone.
  const std::vector<std::string>& Lines() {
    if (thread_.joinable()) {
      ::shutdown(listener_, SHUT_RDWR);
      thread_.join();
    }
    return lines_;
  }

 private:
  void serve() {
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    auto say = [c](const std::string& text) { (void)!::write(c, text.data(), text.size()); };
    say("220 mail.test ESMTP\r\n");
    std::string pending;
    char buf[1024];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = pending.find("\r\n")) != std::string::npos; pending.erase(0, end + 2)) {
        const std::string line = pending.substr(0, end);
        lines_.push_back(line);
        if (line.rfind("EHLO", 0) == 0) {
          say("250-mail.test\r\n250 AUTH PLAIN LOGIN\r\n");
        } else if (line == "QUIT") {
          say("221 bye\r\n");
        } else {
          say("250 ok\r\n");
        }
      }
    }
    ::close(c);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::string> lines_;
};

// A server that cannot encrypt gets neither the password nor the mail.
TEST(SendMail, RequiresStartTls) {
  PlainMailServer server;
  const std::string url = "smtp://127.0.0.1:" + std::to_string(server.port());
  Status sent = SendMail({.Url = url, .From = "tg@example.com", .To = {"ops@example.com"},
                          .User = "tg", .Password = "secret", .Message = "Subject: x\r\n\r\nbody\r\n"},
                         EnvSnapshot{});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().Text(), "mail through " + url +
                                     ": the server offers no STARTTLS, and mail is never sent unencrypted "
                                     "(use smtps:// if it takes TLS from the start)");
  for (const std::string& line : server.Lines()) {
    EXPECT_TRUE(line.rfind("EHLO", 0) == 0 || line == "QUIT") << line;
  }
}

}  // namespace
}  // namespace tg::transport
