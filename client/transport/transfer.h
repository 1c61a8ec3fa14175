// One transfer's answer as it arrives from libcurl: the header block, the body decoded
// from gzip when the response says so, and the cap on what is held in memory.
//
//   BodyDecoder d(/*gzip=*/true);
//   if (!d.Feed(chunk)) ... d.Failure() says why;   d.Finish();   d.TakeBody();
#pragma once

#include <curl/curl.h>
#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/transport/failure.h"

namespace tg::transport {

// Response bodies are held in memory; anything larger fails the reading.
inline constexpr size_t kMaxResponseBodyBytes = size_t{8} << 20;

// Gzip bodies may hold several members, one after another, and decode to one body.
class BodyDecoder {
 public:
  explicit BodyDecoder(bool gzip = false) : gzip_(gzip) {}
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // False once the body cannot go on: over the cap or not valid gzip.
  bool Feed(std::string_view chunk);
  // Called once the transfer ended without error: a gzip member cut short fails here.
  void Finish();
  // The reading's error text, when there is one.
  std::optional<std::string> Failure() const;
  std::string TakeBody() { return std::exchange(body_, std::string()); }
  bool Gzip() const { return gzip_; }

 private:
  bool append(const char* data, size_t len);
  bool inflateChunk(std::string_view chunk);

  bool gzip_;
  std::string body_;
  bool tooLarge_ = false;
  bool started_ = false;  // zs_ initialised
  bool memberEnded_ = false;
  std::string gzipError_;
  z_stream zs_{};
};

// Where a transfer stood, for error texts that name what was going on when it failed.
struct TransferProgress {
  bool SocketOpened = false;  // a name was resolved and a new connection started
  bool SentAnything = false;  // so TCP is connected: a TLS hello, a CONNECT or the request
  bool ConnectSent = false;  // the CONNECT request went to the proxy
  bool RequestStarted = false;  // connected (proxy, tunnel and TLS included); sending
  bool HeaderSeen = false;  // a status line arrived
  bool Stalled = false;  // our no-progress check ended it
  long long HeaderBytes = 0;
  long long UploadTotal = 0, Uploaded = 0;
  long long LastMoved = -1;  // bytes moved both ways at the last progress call
  std::chrono::steady_clock::time_point LastMoveAt;
};

struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool sentAcceptEncoding = false;  // only then is a gzip answer decoded
  long status = 0;
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> headers;  // of the latest block
  // Set on the blank line that ends a final (non-1xx) header block: from then on a
  // failure belongs to the body.
  bool headersDone = false;
  std::optional<BodyDecoder> body;  // made once the final header block ended
  TransferProgress progress;
  std::chrono::seconds stall{0};  // the no-progress limit of this transfer; 0: none
  PeerNames peer;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  const std::string* header(std::string_view lowerName) const;
  // One header line as libcurl delivers it, line ending included.
  void onHeaderLine(std::string_view line);
};

// libcurl callbacks; `user` is the Transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user);
size_t onBody(char* data, size_t size, size_t count, void* user);

}  // namespace tg::transport
