/*
 * Composes a plain-text mail message and sends it through the SMTP transport. ComposeEmail writes
 * the headers in a fixed order. The subject goes out as one plain line or as base64 encoded words
 * split on whole characters, and the recipients are folded at 78 columns. The body is repaired to
 * UTF-8 and written in quoted-printable. SendEmail stamps the current time, builds a Message-ID
 * from it and hands the message to transport::SendMail with a snapshot of the environment.
 */
#include "fleet/email.h"

#include <cstdio>
#include <ctime>

#include "client/transport/env_snapshot.h"
#include "client/transport/smtp.h"
#include "common/random.h"
#include "common/utf8_internal.h"

namespace tg::fleet {
namespace {

// Header lines are kept within the 78 characters mail asks for; a quoted-printable line
// within the 76 its encoding allows, soft line break included.
constexpr size_t kHeaderLine = 78;
// put() breaks before a line would pass 75 characters, so the "=" of a soft break ends it at 76 at
// most.
constexpr size_t kEncodedLine = 76;
// Text bytes per encoded word: "Subject: " (or the folding space), "=?UTF-8?B?", the
// base64 of 39 bytes and "?=" make 73 characters at most.
constexpr size_t kWordBytes = 39;

// Each byte where no valid sequence starts becomes one U+FFFD, and scanning resumes at the next
// byte.
std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const size_t n = internal::ValidUtf8Length(p, end);
    if (n == 0) {
      out += internal::kReplacementUtf8;
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

// Standard alphabet with "=" padding: "ab" makes n = 0x616200 and encodes as "YWI=".
std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) n |= static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < data.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }
bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// One header line, whatever the text holds: no line break can reach the header block.
std::string subjectHeader(std::string_view subject) {
  std::string text = validUtf8(subject);
  // A plain subject must not hold "=?", which mail readers would take for the start of an encoded
  // word.
  bool plain = text.find("=?") == std::string::npos;
  for (char& c : text) {
    if (isControl(c)) c = ' ';
    plain = plain && isAscii(c);
  }
  // 9 is the length of "Subject: "; a 60-character ASCII subject makes a 69-character line and
  // stays plain.
  if (plain && text.size() + 9 <= kHeaderLine) return "Subject: " + text + "\r\n";
  std::string out = "Subject:";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    // Whole characters only: a word must decode to valid UTF-8 on its own.
    while (i + n < text.size()) {
      const size_t len = internal::ValidUtf8Length(bytes + i + n, bytes + text.size());
      // A word stops before a character that would take it past 39 bytes: 14 three-byte characters
      // (42 bytes) go out as a word of 13 characters and one of 1.
      if (n + len > kWordBytes) break;
      n += len;
    }
    // Each word after the first starts a folded line, which begins with a space.
    out += i == 0 ? " " : "\r\n ";
    out += "=?UTF-8?B?" + base64(std::string_view(text).substr(i, n)) + "?=";
    i += n;
  }
  return out + "\r\n";
}

std::string toHeader(const std::vector<std::string>& to) {
  std::string out = "To:";
  size_t column = out.size();
  for (size_t i = 0; i < to.size(); ++i) {
    const std::string piece = to[i] + (i + 1 < to.size() ? "," : "");
    // The first address never breaks the line, and no address is split, so one longer than the
    // limit still makes a longer line.
    if (i > 0 && column + 1 + piece.size() > kHeaderLine) {
      out += "\r\n";
      column = 0;
    }
    out += " " + piece;
    column += 1 + piece.size();
  }
  return out + "\r\n";
}

std::string dateHeader(std::time_t date) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&date, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "Date: %s, %02d %s %04d %02d:%02d:%02d +0000\r\n",
                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return text;
}

// Quoted-printable keeps every line short and the message 7-bit, whatever the server
// supports; line ends of any kind become CRLF.
std::string quotedPrintable(std::string_view text) {
  std::string out;
  size_t column = 0;
  // A token is written whole, so an "=XX" escape is never split by a soft break.
  auto put = [&](std::string_view token) {
    if (column + token.size() > kEncodedLine - 1) {
      out += "=\r\n";
      column = 0;
    }
    out += token;
    column += token.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // A CR LF pair counts as one line end; a lone CR or LF also becomes CRLF.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
      column = 0;
      continue;
    }
    // Space at a line's end is dropped by some mail software, so it is written encoded.
    const bool lineEnd = i + 1 == text.size() || text[i + 1] == '\r' || text[i + 1] == '\n';
    const auto u = static_cast<unsigned char>(c);
    // Printable ASCII other than "=" goes out as it is, and so do space and tab unless a line end
    // follows. Every other byte is escaped, so UTF-8 "é" (C3 A9) becomes "=C3=A9".
    if ((u >= 33 && u <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnd)) {
      put(std::string_view(&c, 1));
    } else {
      const char hex[] = {'=', "0123456789ABCDEF"[u >> 4], "0123456789ABCDEF"[u & 15]};
      put(std::string_view(hex, 3));
    }
  }
  // An empty body still ends with one CRLF.
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

std::string newMessageId(const std::string& from, std::time_t now) {
  char id[64];
  std::snprintf(id, sizeof id, "<%llx.%016llx@", static_cast<unsigned long long>(now),
                static_cast<unsigned long long>(RandomInt63()));
  // The domain is everything after the first "@" of from; with no "@", npos + 1 wraps to 0 and the
  // whole address is used.
  return id + from.substr(from.find('@') + 1) + ">";
}

}  // namespace

std::string ComposeEmail(const config::Email& email, std::string_view subject,
                         std::string_view body, std::time_t date, std::string_view messageId) {
  std::string m = dateHeader(date);
  m += "From: traffic-guard <" + email.from + ">\r\n";
  m += toHeader(email.to);
  m += subjectHeader(subject);
  m += "Message-ID: " + std::string(messageId) + "\r\n";
  // Tells vacation responders and the like not to answer a machine.
  m += "Auto-Submitted: auto-generated\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += "Content-Transfer-Encoding: quoted-printable\r\n";
  // The empty line ends the header block.
  m += "\r\n";
  m += quotedPrintable(validUtf8(body));
  return m;
}

Status SendEmail(const config::Email& email, std::string_view subject, std::string_view body,
                 std::chrono::milliseconds limit) {
  // The Date header and the Message-ID share this one timestamp.
  const std::time_t now = std::time(nullptr);
  return transport::SendMail({.Url = email.url,
                              .From = email.from,
                              .To = email.to,
                              .User = email.user,
                              .Password = email.password,
                              .Message = ComposeEmail(email, subject, body, now,
                                                      newMessageId(email.from, now)),
                              .Limit = limit},
                             transport::ReadEnvSnapshot());
}

}  // namespace tg::fleet
