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
#include <string_view>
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

// The parsing of one response, fed with received bytes by its caller: the
// head of the final answer, then (for a chunked body) the chunks. Length and
// close-delimited bodies need no parsing: the caller reads them itself,
// `framing()` and `length()` say how much. HttpResponseReader drives it over
// a blocking reader; the local transport drives it from the event loop.
//
// Thread safety: not safe; one caller at a time.
class HttpResponseParser {
 public:
  explicit HttpResponseParser(bool headRequest = false, size_t maxHead = kMaxResponseHead);
  ~HttpResponseParser();
  HttpResponseParser(const HttpResponseParser&) = delete;
  HttpResponseParser& operator=(const HttpResponseParser&) = delete;

  // Parses the head of the final answer from `data`, which holds every byte
  // received and not yet consumed. Returns how many bytes of `data` it
  // consumed; `head` is set once the final head is complete (interim 1xx
  // answers other than 101 are consumed and dropped, up to
  // kMaxInterimAnswers). When `head` is still unset, call again with more
  // bytes behind the rest. Errors: "malformed HTTP response: ...".
  Result<size_t> feedHead(std::string_view data, std::optional<HttpResponseHead>& head);
  // True when `data` (as for feedHead) reached the head limit without a
  // head: more bytes will not help.
  bool headTooLong(std::string_view data) const { return data.size() >= maxHead_; }

  // Decodes chunked body bytes from `data` into `dst` (at most `n`). Returns
  // how many bytes of `data` it consumed and how many it wrote to `dst`;
  // neither, with the body not done, means that it needs more bytes.
  // Errors: "malformed HTTP response: ..."; the chunks in front of a fault
  // are returned first, and the fault on the next call.
  struct Decoded {
    size_t consumed = 0;
    size_t produced = 0;
  };
  Result<Decoded> feedChunked(std::string_view data, char* dst, size_t n);

  BodyFraming framing() const;
  // Length bodies: the bytes still to come; the caller counts them down
  // with took().
  uint64_t left() const;
  void took(size_t n);
  // True once the body is complete; markDone() for a close-delimited body
  // whose connection ended.
  bool done() const;
  void markDone();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t maxHead_;
};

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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bgt
