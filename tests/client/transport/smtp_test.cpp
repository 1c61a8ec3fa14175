#include "client/transport/smtp.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tg::transport
