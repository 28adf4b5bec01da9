// A small HTTP/1.1 server on the event loop, for pages and JSON APIs that the
// program serves to the user's own browser: keep-alive connections, one
// request at a time per connection, whole responses with a length, and
// responses streamed piece by piece (Server-Sent Events). Bounded in
// connections, head and body size; no TLS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/http_syntax.h"
#include "net/loop.h"

namespace bgt {

// One request as it arrived.
struct HttpServerRequest {
  std::string Method;
  std::string Target;  // the request-target as sent: path and query
  HeaderPairs Headers;  // every header line in order, names as sent
  std::string Body;

  // The value of the first header line named `name` (any case), or empty.
  std::string_view header(std::string_view name) const;
  // True when a header line named `name` (any case) is present.
  bool hasHeader(std::string_view name) const;
};

// A whole response. The server adds Content-Length (and Connection: close
// when the connection ends after it); the handler's headers go out as given.
struct HttpServerResponse {
  int Status = 200;
  HeaderPairs Headers;
  std::string Body;
};

// A response whose body goes out piece by piece until either side ends it.
// Its head carries no length; the connection closes when it ends.
//
// Thread safety: the loop's thread only.
class HttpServerStream {
 public:
  virtual ~HttpServerStream() = default;
  // Queues `data` behind what is queued. False, with nothing queued, once the
  // stream has ended; a stream whose peer lets more than MaxStreamQueue
  // bytes pile up is ended (a reader that stopped reading).
  virtual bool send(std::string_view data) = 0;
  // Ends the stream once what is queued went out. Any number of times.
  virtual void close() = 0;
  virtual bool closed() const = 0;
  // Runs once when the stream ends, whoever ended it (the peer, close(),
  // the server's close()); at once when it already has. Always posted to
  // the loop, never from inside the call that ended the stream or added
  // the callback.
  virtual void onClose(std::function<void()> fn) = 0;
};

// Answers one request, exactly once: with respond(), or by turning the
// response into a stream. Copies refer to the same request; one that was
// never answered when its last copy goes answers 500. Answering after the
// connection ended does nothing.
//
// Thread safety: the loop's thread only.
class HttpResponder {
 public:
  void respond(HttpServerResponse response) const;
  // Sends the head of `status` with `headers` and returns the stream for
  // the body; null when the connection has ended.
  std::shared_ptr<HttpServerStream> stream(int status, HeaderPairs headers) const;

  struct State;
  explicit HttpResponder(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Runs on the loop for each request.
using HttpHandler = std::function<void(HttpServerRequest request, HttpResponder responder)>;

struct HttpServerOptions {
  // Connections open at once; one past it is closed at once.
  size_t MaxConnections = 32;
  // The largest request head and body; past them the request is answered
  // 431 or 413 and the connection closed.
  size_t MaxHead = 16384;
  size_t MaxBody = size_t{4} << 20;
  // Bytes one stream may have queued towards a peer that does not read.
  size_t MaxStreamQueue = size_t{1} << 20;
  // A connection with no request in progress for this long is closed.
  SteadyDuration IdleTimeout = std::chrono::seconds(60);
};

// Thread safety: listen() and close() may be called from any thread (off
// the loop they run there and wait); everything else belongs to the loop's
// thread. The handler runs on the loop.
class HttpServer {
 public:
  // Binds `host` (an IPv4 or IPv6 address, without brackets) and `port` (0:
  // any free port) and starts accepting. Errors name the address: "listen
  // tcp 127.0.0.1:4040: address already in use".
  static Result<std::unique_ptr<HttpServer>> listen(EventLoop& loop, const std::string& host,
                                                    int port, HttpServerOptions options,
                                                    HttpHandler handler);
  virtual ~HttpServer() = default;

  // The port actually bound.
  virtual int port() const = 0;
  // Connections open now.
  virtual size_t connections() const = 0;
  // Stops accepting and closes every connection and stream; no handler runs
  // afterwards. Any number of times; the destructor does it too (on the
  // loop, or off it while the loop runs).
  virtual void close() = 0;
};

}  // namespace bgt
