// The HTTP/1.1 client for the user's local server: one request per call, the
// request body streamed while the answer may already arrive, the answer's
// body read in pieces straight into the caller's buffer, and a pool of
// kept-alive plain TCP connections. No proxy, no compression, no redirects,
// no cookies and no time-outs of its own: only the request's cancel token
// ends a request early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/http_syntax.h"
#include "net/cancel.h"

namespace bgt {

class TimerQueue;

// Where a request body comes from. Owned by the caller.
//
// Thread safety: read() is called from one thread at a time; abort() may be
// called from any thread, also while a read() blocks.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads at least one and at most `n` bytes into `dst`; 0 at the end of the
  // body. Blocks until data, the end or an error.
  virtual Result<size_t> read(char* dst, size_t n) = 0;
  // The transport reads no more: a blocked read must wake (and fail), later
  // reads may fail at once. May be called more than once.
  virtual void abort() = 0;
  // True when the body is known, without waiting, to have ended with no
  // bytes. A source that cannot tell returns false.
  virtual bool endedEmpty() { return false; }
};

// One request for the local server.
struct LocalRequest {
  enum class BodyKind {
    None,     // no body
    Length,   // exactly ContentLength bytes from Body
    Unknown,  // Body until its end, sent chunked (see LocalTransport::RoundTrip)
  };

  std::string Method;    // a token, sent as given
  std::string Target;    // the request-target (path and query), sent byte for byte
  std::string DialHost;  // the host to connect to; an IPv6 address without brackets
  int DialPort = 0;
  // The Host header value. A value holding any character but ASCII letters,
  // digits and !$%&'()*+,-.:;=[]_~ goes out as an empty Host line.
  std::string Host;
  // Further header lines, written in this order with names as given. Lines
  // named Host, Content-Length or Transfer-Encoding are not written: the
  // transport frames the request itself.
  HeaderPairs Headers;
  BodyKind Body = BodyKind::None;
  int64_t ContentLength = 0;  // for BodyKind::Length; not negative
  // The body for Length and Unknown. Must stay valid until the response body
  // is closed (or destroyed), or until RoundTrip returned an error.
  BodySource* Source = nullptr;
  // Cancels the request at any stage: connect, waiting for a free connection,
  // writing, the response head and the response body. May be null.
  std::shared_ptr<CancelToken> Cancel;
};

// The body of a local response.
//
// Thread safety: one thread at a time calls read() and close(); the
// request's cancel token may be cancelled from any thread, which makes a
// blocked read fail with cancelledError().
class LocalBody {
 public:
  virtual ~LocalBody() = default;
  // Reads the next piece of the body straight into `dst`: at least one and
  // at most `n` bytes (and no more than 64 KiB), or 0 once the body is
  // complete. Blocks. Errors: the connection's ("read: connection reset by
  // peer", "unexpected EOF" for a body that ended short), "malformed HTTP
  // response: ..." for a bad chunk, cancelledError(), or the request body's
  // failure when that ended the request. After an error every read fails
  // with the same error.
  virtual Result<size_t> read(char* dst, size_t n) = 0;
  // The whole rest of the body when it is at most `max` bytes and has
  // already arrived (which is how a small answer usually comes, in the
  // packets of its head); the body is then complete. Nothing otherwise, and
  // nothing is consumed. Never blocks. After an error, nothing, and read()
  // reports the error.
  // A body that cannot tell gives nothing.
  virtual std::optional<std::string> readIfArrived(size_t max) {
    (void)max;
    return std::nullopt;
  }
  // Ends the exchange. A connection whose response was not read to its end,
  // or whose request body was not sent whole, is closed; otherwise it went
  // back to the pool when the last byte was read. On return the transport no
  // longer uses the request's BodySource. Later reads return errors.
  virtual void close() = 0;
};

// The head of a local response and its body.
struct LocalResponse {
  int Status = 0;
  std::string Reason;
  // Every header line of the final answer in order, names as the server
  // wrote them (interim 1xx answers are dropped).
  HeaderPairs Headers;
  bool Chunked = false;        // the body came with chunked transfer coding
  int64_t ContentLength = -1;  // the declared length; -1 when not declared
  // Never null; an empty body (HEAD, 204, 304, length 0) reads its end at once.
  std::unique_ptr<LocalBody> Body;
};

// Settings of a transport; the defaults are the ones the tunnel run uses.
struct LocalTransportOptions {
  size_t MaxIdle = 256;          // idle connections kept, in all
  size_t MaxIdlePerHost = 256;   // idle connections kept for one host and port
  size_t MaxConnsPerHost = 256;  // connections to one host and port, idle ones included
  SteadyDuration IdleTimeout = std::chrono::seconds(90);
  // How long a GET, HEAD, DELETE, OPTIONS, PROPFIND or SEARCH of unknown
  // body length waits for its body's first byte or end.
  SteadyDuration BodyProbeWait = std::chrono::milliseconds(200);
  // Runs the idle time-outs; null: TimerQueue::shared(). Idle times are
  // measured on its clock. Must outlive the transport.
  TimerQueue* Timers = nullptr;
  // Starts a task; the request body is written by one. Empty: the shared
  // task pool.
  std::function<void(std::function<void()>)> Spawn;
};

// Sends requests to local servers over HTTP/1.1 and keeps their connections
// for reuse.
//
// Thread safety: safe. RoundTrip may run on many threads at once; each
// response body belongs to its caller. Response bodies may outlive the
// transport.
class LocalTransport {
 public:
  static std::unique_ptr<LocalTransport> make(LocalTransportOptions options = {});
  virtual ~LocalTransport() = default;

  // Sends `req` and reads the head of its final answer (1xx answers are
  // skipped). Blocks; waits for a connection when the host has
  // MaxConnsPerHost already.
  //
  // On the wire: "METHOD target HTTP/1.1", the Host line, the framing line,
  // then the request's headers. Framing: Length n sends "Content-Length: n"
  // and exactly n bytes; a body that ends short of n or runs past it fails
  // the request and closes the connection, and bytes beyond n are never
  // sent. Unknown sends "Transfer-Encoding: chunked"; for GET, HEAD, DELETE,
  // OPTIONS, PROPFIND and SEARCH the transport first waits BodyProbeWait for
  // the body's first byte or end, and a body that ended without a byte in
  // that time is not sent at all. A request without body carries
  // "Content-Length: 0" only for POST, PUT and PATCH. The body is written by
  // a task of its own while the answer is awaited, so a server may answer
  // before it read the body.
  //
  // A connection is reused only after its answer was read to its end and its
  // request written whole, and not after "Connection: close", an answer
  // delimited by the end of the connection, or HTTP/1.0 without keep-alive.
  // A request whose reused connection fails before any answer byte (the
  // server closed it while idle) is sent once more on a new connection when
  // nothing of its body was read yet.
  //
  // Errors: an invalid request (nothing is sent); the dial's ("dial tcp
  // HOST:PORT: connect: connection refused"); "writing the request: ...",
  // "reading the response: ..." around the connection's error ("connection
  // reset by peer", "unexpected EOF", "malformed HTTP response: ...");
  // "request body: ..." for a failed or wrongly sized body; cancelledError().
  virtual Result<LocalResponse> RoundTrip(LocalRequest req) = 0;

  // Idle connections, in all (for tests and diagnostics).
  virtual size_t idleCount() const = 0;
};

}  // namespace bgt
