// Notices by mail: a plain-text UTF-8 message composed from a subject and a body, and
// handed to the [email] table's server over TLS.
//
//   std::string m = ComposeEmail(file.email.value(), "traffic-guard: 2 stopped", text, now, id);
//   Status s = SendEmail(file.email.value(), "traffic-guard: 2 stopped", text, 10s);
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/config.h"

namespace tg::fleet {

// The whole message with CRLF line ends: Date (UTC), From, To, Subject, Message-ID,
// Auto-Submitted, MIME-Version and Content-Type/-Transfer-Encoding headers, then the body
// in quoted-printable. The subject is one line of text: line breaks and other control
// characters become spaces, and it is encoded per RFC 2047 when it is not short plain
// ASCII. Bytes that are not UTF-8 become U+FFFD in subject and body. `messageId` is
// "<unique@domain>".
std::string ComposeEmail(const config::Email& email, std::string_view subject,
                         std::string_view body, std::time_t date, std::string_view messageId);

// Composes and sends one message to every address of email.to, within `limit` and the
// deadlines in force. Errors read "mail through URL: cause" and never show the password.
Status SendEmail(const config::Email& email, std::string_view subject, std::string_view body,
                 std::chrono::milliseconds limit);

}  // namespace tg::fleet
