// Reading HTTP/1.1 responses from a buffered reader: the head of the final
// answer (interim 1xx answers skipped), then the body in pieces, framed by
// its length, by chunks or by the end of the connection. Used by the
// WebSocket opening handshake and by the local HTTP transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/buf_reader.h"

namespace bgt {

// How a response's body is delimited.
enum class BodyFraming {
  None,     // no body: HEAD, 1xx, 204, 304, or a zero length
  Length,   // Content-Length bytes
  Chunked,  // chunked transfer coding
  Close,    // everything until the server closes the connection
};

// The head of a response.
struct HttpResponseHead {
  int Status = 0;
  std::string Reason;
  // Every header line in the order received, names as the server wrote them.
  std::vector<std::pair<std::string, std::string>> Headers;
  BodyFraming Framing = BodyFraming::None;
  uint64_t ContentLength = 0;  // for BodyFraming::Length
  // The connection may carry another request once the body is read to its
  // end (HTTP/1.1 without "Connection: close", or HTTP/1.0 keep-alive).
  bool KeepAlive = false;
};

// The largest response head read, the largest body piece returned, and the
// most interim (1xx) answers skipped before the final one.
inline constexpr size_t kMaxResponseHead = 65536;
inline constexpr size_t kMaxBodyPiece = 65536;
inline constexpr int kMaxInterimAnswers = 32;

// Reads one response. Bytes behind it (a 101 answer's frames, the next
// response) stay in the reader.
//
// Thread safety: not safe; one reader at a time.
class HttpResponseReader {
 public:
  // `r` must outlive this object. `headRequest`: the request was HEAD, so the
  // answer has no body whatever its head says.
  explicit HttpResponseReader(BufReader& r, bool headRequest = false,
                              size_t maxHead = kMaxResponseHead);
  ~HttpResponseReader();
  HttpResponseReader(const HttpResponseReader&) = delete;
  HttpResponseReader& operator=(const HttpResponseReader&) = delete;

  // Reads the head of the final answer; up to kMaxInterimAnswers 1xx answers
  // other than 101 are read and dropped. Called once. Errors: the stream's
  // (an end before the head is unexpectedEof()), "malformed HTTP response:
  // ..." (a head over the limit, more interim answers, and a transfer coding
  // other than chunked among them).
  Result<HttpResponseHead> readHead();

  // Reads the next piece of the body into `dst`: at least one and at most
  // min(n, kMaxBodyPiece) bytes, or 0 once the body is complete. Length and
  // close-delimited bodies are read straight into `dst`. Errors: the
  // stream's; unexpectedEof() for a body that ends early; "malformed HTTP
  // response: ..." for a bad chunk.
  Result<size_t> readBody(char* dst, size_t n);

  // True once the body has been read to its end (at once for no body).
  bool bodyDone() const;

  // True when the rest of a length-delimited body (or no body) is at most
  // `max` bytes and already buffered, so that reading it to its end never
  // waits for the network.
  bool bodyBuffered(size_t max) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bgt
