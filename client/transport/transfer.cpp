/*
 * Turns libcurl's header and body callbacks into one Transfer's view of the response. onHeader
 * feeds onHeaderLine, which restarts the header list at each status line. On the blank line that
 * ends a final block, it creates a BodyDecoder that decodes gzip only when Accept-Encoding was
 * sent and the answer says gzip. onBody then feeds each chunk to that decoder, which caps the body
 * held in memory and inflates one or more gzip members; returning short makes libcurl stop the
 * transfer.
 */
#include "client/transport/transfer.h"

#include "common/text.h"

namespace tg::transport {

BodyDecoder::~BodyDecoder() {
  if (started_) inflateEnd(&zs_);
}

bool BodyDecoder::Feed(std::string_view chunk) {
  return gzip_ ? inflateChunk(chunk) : append(chunk.data(), chunk.size());
}

void BodyDecoder::Finish() {
  // A gzip stream that started but never reached the end of a member is a cut-short body; an
  // earlier error is kept instead.
  if (gzip_ && started_ && !memberEnded_ && gzipError_.empty()) gzipError_ = "unexpected EOF";
}

std::optional<std::string> BodyDecoder::Failure() const {
  // Words the operators' log filters already know; the cap is named in MiB.
  if (tooLarge_) return "response body exceeds " + std::to_string(kMaxResponseBodyBytes >> 20) + " MiB";
  if (!gzipError_.empty()) return gzipError_;
  return std::nullopt;
}

bool BodyDecoder::append(const char* data, size_t len) {
  // A chunk that would take the body past the cap is refused whole; a body of exactly the cap is
  // accepted.
  if (body_.size() + len > kMaxResponseBodyBytes) {
    tooLarge_ = true;
    return false;
  }
  body_.append(data, len);
  return true;
}

bool BodyDecoder::inflateChunk(std::string_view chunk) {
  if (!started_) {
    // 16 + MAX_WBITS makes zlib expect a gzip wrapper.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) {
      gzipError_ = "gzip: cannot start decoder";
      return false;
    }
    started_ = true;
  }
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
  zs_.avail_in = static_cast<uInt>(chunk.size());
  while (true) {
    if (memberEnded_) {
      if (zs_.avail_in == 0) return true;
      // inflateReset keeps next_in and avail_in, so the remaining input is decoded as the next
      // member.
      inflateReset(&zs_);  // the next member starts here
      memberEnded_ = false;
    }
    char out[16384];
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = sizeof out;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    if (!append(out, sizeof out - zs_.avail_out)) return false;
    if (rc == Z_STREAM_END) {
      memberEnded_ = true;
      continue;
    }
    // Z_BUF_ERROR means no progress is possible without more input. Z_OK with all input taken and
    // output room left means this chunk is done. A full output buffer loops again to drain more.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs_.avail_in == 0 && zs_.avail_out != 0)) return true;
    if (rc != Z_OK) {
      gzipError_ = std::string("gzip: ") + (zs_.msg != nullptr ? zs_.msg : "invalid data");
      return false;
    }
  }
}

const std::string* Transfer::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (EqualsIgnoreCase(name, lowerName)) return &value;
  }
  return nullptr;
}

void Transfer::onHeaderLine(std::string_view line) {
  progress.HeaderBytes += static_cast<long long>(line.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    progress.HeaderSeen = true;
    // Each status line starts a new block, so headers of interim or earlier responses are dropped.
    headers.clear();
    headersDone = false;
    size_t space = line.find(' ');
    statusText = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
    // "HTTP/1.1 200 OK" gives statusText "200 OK" and status 200.
    status = static_cast<long>(ReadInt64(statusText, 10, IntForm::kLeading).value);
  } else if (line.empty()) {
    // Interim 1xx blocks such as 100 Continue end here without creating a body.
    if (status >= 200) {
      headersDone = true;
      const std::string* encoding = header("content-encoding");
      body.emplace(sentAcceptEncoding && encoding != nullptr && EqualsIgnoreCase(*encoding, "gzip"));
    }
  } else if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    // A folded line continues the previous header's value.
    if (std::string_view more = Trim(line, kBlank); !more.empty()) {
      headers.back().second += " ";
      headers.back().second += more;
    }
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = Trim(line.substr(colon + 1), kBlank);
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->onHeaderLine(std::string_view(data, size * count));
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  if (!t->body) t->body.emplace(false);  // a body without a header block end: kept plain
  // Returning 0 instead of len tells libcurl to abort the transfer.
  return t->body->Feed(std::string_view(data, len)) ? len : 0;
}

}  // namespace tg::transport
