// The HTTP/1.1 client for the user's local server, on the event loop: one
// exchange per request, the request body pushed in as it arrives while the
// answer may already come, the answer's body read in pieces straight into
// the caller's buffer when the caller has room for it, and a pool of
// kept-alive connections, plain TCP or TLS. No proxy, no compression, no redirects,
// no cookies and no time-outs of its own: the caller ends an exchange early
// by closing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/http_syntax.h"
#include "net/local_pool.h"
#include "net/local_request.h"
#include "net/loop.h"

namespace bgt {

// The most bytes one body read returns.
inline constexpr size_t kMaxBodyRead = 262144;

// The head of a local server's final answer.
struct LocalResponseHead {
  int Status = 0;
  std::string Reason;
  // Every header line of the final answer in order, names as the server
  // wrote them (interim 1xx answers are dropped).
  HeaderPairs Headers;
  bool Chunked = false;        // the body comes with chunked transfer coding
  int64_t ContentLength = -1;  // the declared length; -1 when not declared
  bool NoBody = false;         // HEAD, 204, 304, length 0: the body is complete
};

// What an exchange tells its owner. Both run on the loop, never from within
// a call of the owner into the exchange, and never after close().
struct LocalExchangeHandler {
  // The final answer's head, or why there is none; exactly once. After an
  // error the exchange is over (close() is still the owner's to call).
  // Errors: the dial's ("dial tcp HOST:PORT: connect: connection refused"),
  // "reading the response: the server answered with TLS" (of kind
  // ErrorKind::TlsAnswer) when the answer starts like a TLS record,
  // "writing the request: ...", "reading the response: ..." around the
  // connection's error ("connection reset by peer", "unexpected EOF",
  // "malformed HTTP response: ..."), "request body: ..." for a wrongly sized
  // body.
  std::function<void(Result<LocalResponseHead>)> onHead;
  // Request body bytes that went to the server's socket after writeBody
  // returned (those it took at once are writeBody's result).
  std::function<void(size_t n)> onBodyWritten;
  // The dial was refused and the exchange waits for the server to come back
  // (LocalTransportOptions::WaitRefused); at most once. May be empty.
  std::function<void()> onWaiting;
};

// One request and its answer.
//
// Thread safety: the loop's thread only.
class LocalExchange {
 public:
  using ReadFn = std::function<void(Result<size_t>)>;

  virtual ~LocalExchange() = default;

  // Request body bytes, in order (for the Length and Unknown kinds). Returns
  // how many of them the socket took at once; the rest is copied and goes
  // out as the socket drains (reported by onBodyWritten). A body longer than
  // its declared length fails the exchange: its head handler (or the next
  // body read) gets "request body: longer than its length of N bytes".
  virtual size_t writeBody(std::string_view data) = 0;
  // The end of the request body. One shorter than its declared length fails
  // the exchange with "request body: ended after X of N bytes".
  virtual void endBody() = 0;
  // Request body bytes copied and not yet written to the socket.
  virtual size_t bodyQueued() const = 0;

  // Reads the next piece of the answer's body (after the head arrived): at
  // least one and at most `n` bytes (and no more than kMaxBodyRead) into
  // `dst` (0 once the body is complete). When they are at hand the result is returned and `done` is
  // not called; otherwise nothing is returned, `dst` must stay valid, and
  // `done` runs with the result later. Errors: "reading the response body:
  // ..." around the connection's error, or the request body's failure.
  virtual std::optional<Result<size_t>> readBody(char* dst, size_t n, ReadFn done) = 0;

  // True once the answer's body is known to be complete without a further
  // read: no body, or every declared byte read, or the last chunk parsed.
  virtual bool bodyComplete() const = 0;

  // How long the exchange waited for a server that refused the dial: until
  // its connection came, or until it gave up; zero when it did not wait.
  virtual SteadyDuration waited() const { return SteadyDuration::zero(); }

  // Ends the exchange: no handler runs from now on. A connection whose
  // answer was read to its end and whose request went whole goes back to
  // the pool; any other is closed. Any number of times.
  virtual void close() = 0;
};

// Settings of a transport; the defaults are the ones the tunnel run uses.
struct LocalTransportOptions {
  LocalPoolOptions Pool;
  // How long a GET, HEAD, DELETE, OPTIONS, PROPFIND or SEARCH of unknown
  // body length waits for its body's first byte or end.
  SteadyDuration BodyProbeWait = std::chrono::milliseconds(200);
  // How long an exchange whose dial was refused dials again, after a pause
  // that grows from kWaitRefusedFirstPause to kWaitRefusedMaxPause, before
  // it fails with the refusal; zero: it fails at once. A dial that fails any
  // other way (a time-out, an unknown host) is not repeated.
  SteadyDuration WaitRefused = SteadyDuration::zero();
  // https to the local server: every new connection runs a TLS handshake
  // with these settings (made once with TlsClientConfig::make) before its
  // first request; null: plain TCP. A failed handshake is the exchange's
  // error: "tls: certificate verify failed: ..." (ErrorKind::CertVerify),
  // "tls: handshake: ...".
  std::shared_ptr<const TlsClientConfig> Tls;
  // The name sent as SNI and checked against the certificate; empty: the
  // request's DialHost.
  std::string ServerName;
  // How long a TLS handshake may take once the TCP connection is up.
  SteadyDuration TlsHandshakeTimeout = std::chrono::seconds(10);
};

inline constexpr SteadyDuration kWaitRefusedFirstPause = std::chrono::milliseconds(100);
inline constexpr SteadyDuration kWaitRefusedMaxPause = std::chrono::milliseconds(500);

// Starts exchanges with local servers over HTTP/1.1 and keeps their
// connections for reuse.
//
// Thread safety: the loop's thread only, also for the destructor.
class LocalTransport {
 public:
  static std::unique_ptr<LocalTransport> make(EventLoop& loop, LocalTransportOptions options = {});
  virtual ~LocalTransport() = default;

  // Starts `req`: a connection is taken from the pool or dialled, the head
  // goes out (with the first body bytes in the same write when they are
  // there), and the head of the final answer is reported to `handler`.
  // An invalid request is reported there too, with nothing sent.
  //
  // On the wire: "METHOD target HTTP/1.1", the Host line, the framing line,
  // then the request's headers. Framing: Length n sends "Content-Length: n"
  // and exactly n bytes. Unknown sends "Transfer-Encoding: chunked"; for
  // GET, HEAD, DELETE, OPTIONS, PROPFIND and SEARCH the exchange first waits
  // BodyProbeWait for the body's first byte or end, and a body that ended
  // without a byte in that time is not sent at all. A request without body
  // carries "Content-Length: 0" only for POST, PUT and PATCH.
  //
  // A connection is reused only after its answer was read to its end and its
  // request written whole, and not after "Connection: close", an answer
  // delimited by the end of the connection, or HTTP/1.0 without keep-alive.
  // A request whose reused connection fails before any answer byte (the
  // server closed it as the request went out) is sent once more on a new
  // connection when none of its body bytes were written yet.
  virtual std::shared_ptr<LocalExchange> start(LocalRequest req, LocalExchangeHandler handler) = 0;

  // Idle connections, in all (for tests and diagnostics).
  virtual size_t idleCount() const = 0;

  virtual EventLoop& loop() const = 0;
};

}  // namespace bgt
