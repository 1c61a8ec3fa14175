// Mail handed to a server over SMTP, always encrypted: smtps:// speaks TLS from the first
// byte, smtp:// must be upgraded with STARTTLS or nothing is sent. The server's certificate
// is checked against the same roots as every HTTPS exchange (SSL_CERT_FILE, SSL_CERT_DIR).
//
//   Status s = SendMail({.Url = "smtps://mail.example.com", .From = "tg@example.com",
//                        .To = {"ops@example.com"}, .Message = composed}, ReadEnvSnapshot());
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "client/transport/env_snapshot.h"
#include "common/result.h"
#include "common/value.h"

namespace tg::transport {

struct MailDelivery {
  std::string Url;  // smtps://host[:port] or smtp://host[:port]
  std::string From;  // envelope sender, a bare address
  std::vector<std::string> To;  // envelope recipients, bare addresses
  OptString User, Password;  // logs in when User is set
  std::string Message;  // headers and body, CRLF line ends; dot-stuffing is libcurl's
  // The whole delivery, connection included; the run's deadline and this thread's
  // deadline scope end it sooner.
  std::chrono::milliseconds Limit{10000};
};

// Errors read "mail through URL: cause" and never hold the password.
Status SendMail(const MailDelivery& mail, const EnvSnapshot& env);

// A client's SMTP command as the DEBUG=acs trace shows it: the verb and what follows it,
// except for credentials. Anything after an AUTH mechanism, and every line that is no
// command (the answers to an AUTH challenge), is masked.
std::string traceSmtpCommand(std::string_view line);

}  // namespace tg::transport
