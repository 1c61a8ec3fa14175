/*
 * Sends one message over SMTP or SMTPS with a single libcurl easy handle that SendMail sets up and
 * performs once. SendMail first shortens the delivery's limit by any deadline in force. It then
 * builds the recipient list, puts the EHLO name in the URL path, applies the TLS settings and
 * streams the message through onRead from an Upload cursor. While tracing is on, onTrace splits
 * libcurl's protocol lines and masks credentials through traceSmtpCommand. On failure,
 * gatherMailFailure collects libcurl's code, text, last reply and TLS reason, describeMailFailure
 * words them, and the password is masked out of the final text.
 */
#include "client/transport/smtp.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client/transport/curl_handles.h"
#include "client/transport/failure.h"
#include "client/transport/hop.h"
#include "client/transport/process_state.h"
#include "client/transport/tls_internal.h"
#include "client/transport/trace.h"
#include "common/text.h"

namespace tg::transport {
namespace {

using std::chrono::milliseconds;

// Read cursor over the message: offset counts the bytes already handed to libcurl, so data.size()
// - offset is what is left.
struct Upload {
  std::string_view data;
  size_t offset = 0;
};

// Copies as much of the rest of the message as fits in libcurl's buffer, and returns 0 once offset
// reaches the end, which ends the upload. A 40000-byte message read into a 16384-byte buffer goes
// out as 16384, 16384, 7232, then 0.
size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, u->data.size() - u->offset);
  std::memcpy(buffer, u->data.data() + u->offset, n);
  u->offset += n;
  return n;
}

// libcurl hands over protocol lines whole, sometimes several at once.
int onTrace(CURL*, curl_infotype type, char* data, size_t size, void*) {
  // Only the command and reply lines are traced; data chunks and libcurl's informational text
  // return early.
  if (type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  std::string_view text(data, size);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With no newline left, the last piece is taken whole and text empties, which ends the loop,
    // so a chunk ending in "\n" logs no empty line after it.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (type == CURLINFO_HEADER_OUT) {
      // Outgoing lines pass through traceSmtpCommand so that AUTH credentials and challenge
      // answers never reach the trace; incoming replies are logged as they came.
      debugLog("> %s", {traceSmtpCommand(line)});
    } else {
      debugLog("< %s", {line});
    }
  }
  return 0;
}

// The name this machine gives in EHLO. libcurl's own is "localhost", which some servers
// count against a sender; a name that is not a plain host name is left to libcurl.
std::string ehloName() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // NUL-terminated even when it is cut short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  const std::string_view s(name);
  // Accepts only letters, digits, dots and hyphens, and no leading dot or hyphen: "build-01.lan"
  // passes, while "my_host" or an empty name gives "" and libcurl's default is kept.
  const bool plain = !s.empty() && s.front() != '.' && s.front() != '-' &&
                     s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789.-") == std::string_view::npos;
  return plain ? std::string(s) : "";
}

// Time left for the delivery: its own limit, cut short by the deadlines in force.
milliseconds timeLeft(milliseconds limit) {
  // A deadline already passed makes limit zero or negative; SendMail refuses to start in that
  // case.
  if (std::optional<Deadline> d = EffectiveDeadline()) {
    limit = std::min(limit, std::chrono::duration_cast<milliseconds>(d->At - Clock::now()));
  }
  return limit;
}

std::string secondsText(milliseconds ms) {
  char text[32];
  // 10000 ms prints "10s" and 1500 ms prints "1.5s".
  std::snprintf(text, sizeof text, ms.count() % 1000 == 0 ? "%.0fs" : "%.1fs",
                static_cast<double>(ms.count()) / 1000);
  return text;
}

// Everything describeMailFailure needs to word one failed delivery; limit is the time budget that
// was used, quoted for timeouts.
struct MailFailure {
  CURLcode code = CURLE_OK;
  std::string curlText;
  long reply = 0;  // the server's last reply code, 0 when none came
  std::string tlsReason;  // worded verification failure
  milliseconds limit{0};
};

std::string describeMailFailure(const MailFailure& f) {
  // Reply 535, for example, gives " (server answered 535)"; only some cases below append it.
  const std::string reply = f.reply > 0 ? " (server answered " + std::to_string(f.reply) + ")" : "";
  switch (f.code) {
    // CURLUSESSL_ALL, set in applyMailTls, turns a server without STARTTLS into this code instead
    // of a plain-text session.
    case CURLE_USE_SSL_FAILED:
      return "the server offers no STARTTLS, and mail is never sent unencrypted (use smtps:// "
             "if it takes TLS from the start)";
    case CURLE_LOGIN_DENIED:
      return "the server refused the user name or password" + reply;
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out after " + secondsText(f.limit);
    case CURLE_PEER_FAILED_VERIFICATION:
      // tlsReason is filled only for this code and is preferred; libcurl's text is the fallback
      // when it is empty.
      return "tls: failed to verify certificate: " + (f.tlsReason.empty() ? f.curlText : f.tlsReason);
    default:
      // The reply is appended only when libcurl's text does not already carry the number. With
      // reply 550, "RCPT failed: 550" stays as it is, while "Failed sending data to the peer"
      // gains " (server answered 550)".
      if (f.reply > 0 && f.curlText.find(std::to_string(f.reply)) == std::string::npos) {
        return f.curlText + reply;
      }
      return f.curlText;
  }
}

MailFailure gatherMailFailure(CURL* h, CURLcode rc, const char* errorBuffer, const PeerNames& peer,
                              const std::string& host, milliseconds limit) {
  MailFailure f{.code = rc, .limit = limit};
  // The error buffer holds libcurl's detailed message when it wrote one; otherwise the generic
  // text for the code is used.
  f.curlText = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
  // The code of the server's last reply; it stays 0 when no reply came.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.reply);
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    long verify = 0;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
    // libcurl checks the host name itself, after OpenSSL accepted the chain.
    const bool hostMismatch = f.curlText.find("target host name") != std::string::npos;
    // A verify result of 0 means OpenSSL accepted the chain, so the failure lies in the host-name
    // check and is worded from the captured peer names. Any other result is worded from OpenSSL's
    // code.
    f.tlsReason = hostMismatch || verify == 0 ? hostMismatchReason(peer, host)
                                              : verifyFailureReason(verify);
  }
  return f;
}

// TLS on every connection, from the start or after STARTTLS, and checked as an HTTPS
// connection is.
void applyMailTls(CURL* h, const EnvSnapshot& env, PeerNames& peer) {
  // An empty SSL_CERT_FILE or SSL_CERT_DIR counts as unset, so an exported but empty variable is
  // treated like a missing one.
  auto nonEmpty = [](const OptString& s) { return s && !s->empty() ? s : std::nullopt; };
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes libcurl check that the certificate names the host it connected to.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  applyRoots(h, HttpTransport{.CaFile = nonEmpty(env.SSL_CERT_FILE), .CaDir = nonEmpty(env.SSL_CERT_DIR)},
             CURLOPT_CAINFO_BLOB, CURLOPT_CAINFO, CURLOPT_CAPATH);
  // Must be set before the perform, so that the leaf certificate's names land in peer for the
  // mismatch wording.
  capturePeerNames(h, &peer);
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty pattern would match at every position, so it is refused.
  if (what.empty()) return;
  // The search resumes after the inserted text, so replaced text is not matched again: replacing
  // "ab" with "xab" in "abab" gives "xabxab".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string traceSmtpCommand(std::string_view line) {
  const size_t space = line.find(' ');
  // Only the verb is upper-cased, and only for matching; what is returned keeps the line's own
  // case.
  const std::string verb = ToUpperAscii(std::string(line.substr(0, space)));
  if (verb == "AUTH") {
    // "AUTH PLAIN <credentials>": the mechanism stays readable.
    const std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    const size_t end = rest.find(' ');
    return "AUTH " + std::string(rest.substr(0, end)) + (end == std::string_view::npos ? "" : " ******");
  }
  // Known commands are shown whole, since their arguments are addresses or host names.
  for (const char* known : {"EHLO", "HELO", "STARTTLS", "MAIL", "RCPT", "DATA", "QUIT", "RSET", "NOOP"}) {
    if (verb == known) return std::string(line);
  }
  // Any other line, such as an answer to an AUTH challenge, is masked completely.
  return "******";
}

Status SendMail(const MailDelivery& mail, const EnvSnapshot& env) {
  const std::string prefix = "mail through " + mail.Url + ": ";
  // The delivery's own limit, shortened by the effective deadline; it serves below as both the
  // total timeout and the connect timeout.
  const milliseconds limit = timeLeft(mail.Limit);
  if (limit.count() <= 0) return Error(prefix + "no time was left to send it");
  // A malformed URL fails here, before a handle is made; the parsed host is used later to word a
  // certificate mismatch.
  Result<UrlParts> parts = splitUrl(mail.Url);
  if (!parts.ok()) return Error(prefix + parts.error().Text());

  CurlEasyPtr handle(curl_easy_init());
  if (!handle) return Error(prefix + "out of memory");
  CURL* h = handle.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  PeerNames peer;
  Upload upload{mail.Message};
  SlistPtr recipients;
  for (const std::string& to : mail.To) {
    // Each recipient is wrapped in angle brackets for RCPT TO.
    curl_slist* grown = curl_slist_append(recipients.get(), ("<" + to + ">").c_str());
    if (grown == nullptr) return Error(prefix + "out of memory");
    (void)recipients.release();
    recipients.reset(grown);
  }
  const std::string ehlo = ehloName();
  const std::string url = ehlo.empty() ? mail.Url : mail.Url + "/" + ehlo;
  const std::string from = "<" + mail.From + ">";

  // errorBuffer, url, from, recipients, upload and peer are handed to libcurl by pointer, so they
  // must stay alive until curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  // Keeps libcurl's timeouts from relying on signals.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Limits the handle to smtp and smtps, so a URL of any other scheme fails.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // A mail server is reached directly: the proxies in the environment are for HTTPS.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  applyMailTls(h, env, peer);
  if (mail.User) {
    curl_easy_setopt(h, CURLOPT_USERNAME, mail.User->c_str());
    // A user set without a password logs in with an empty password.
    curl_easy_setopt(h, CURLOPT_PASSWORD, mail.Password.value_or("").c_str());
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.Message.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // The whole delivery and the connection phase share the same budget.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  if (ProcessState::Get().TraceOn()) {
    debugLog("> SMTP %s", {mail.Url});
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onTrace);
    // Turning on verbose output is what makes libcurl call onTrace.
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // only feeds onTrace; nothing is printed
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return Status::Ok();
  std::string text =
      prefix + describeMailFailure(gatherMailFailure(h, rc, errorBuffer, peer, hostName(parts->Host), limit));
  // No server text is known to echo a password; should one ever, it goes no further.
  if (mail.Password) replaceAll(text, *mail.Password, "******");
  return Error(text);
}

}  // namespace tg::transport
