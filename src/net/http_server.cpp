// The HTTP/1.1 server on the event loop. A listener accepts connections up
// to the limit; each connection reads into its own buffer and feeds Beast's
// request parser from it, hands a whole request to the handler, and waits
// for the answer before it parses the next. Everything a connection writes
// (heads, bodies, stream pieces) goes through one queue with one write in
// flight; what queues meanwhile goes out in the next write. A connection
// that ends after its last answer shuts its sending side down and reads
// (and drops) what the peer still sends for a moment, so that the peer sees
// the answer rather than a reset.
#include "net/http_server.h"

// g++ with sanitizers reports a boost::optional inside Beast's parser as maybe
// uninitialised; it is not, and the warning comes from the inlined header code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "base/notification.h"
#include "net/loop_internal.h"

namespace bgt {

namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;

// --- the request ------------------------------------------------------------

std::string_view HttpServerRequest::header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (ascii::iequals(n, name)) return v;
  }
  return {};
}

bool HttpServerRequest::hasHeader(std::string_view name) const {
  for (const auto& h : Headers) {
    if (ascii::iequals(h.first, name)) return true;
  }
  return false;
}

namespace httpserver {

// How much one read takes from the socket.
constexpr size_t kReadChunk = 16384;
// How long, and for how many bytes, a connection that ends after its last
// answer goes on reading what the peer still sends before it closes.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = size_t{1} << 20;
// How long the listener waits before it accepts again after a failed accept
// (out of descriptors, say), so that a lasting fault does not spin the loop.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// A write buffer larger than this is given back once written.
constexpr size_t kKeepWriteCapacity = 65536;

// The text of a system error as a sentence fragment: "address already in
// use" rather than "Address already in use".
std::string lowerFirst(std::string text) {
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = ascii::lower(text[0]);
  }
  return text;
}

// "HOST:PORT", with brackets around an IPv6 address.
std::string hostPort(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? fmt("[%s]:%d", host, port)
                                             : fmt("%s:%d", host, port);
}

// "HTTP/1.1 404 Not Found\r\n"; an unknown status has an empty reason.
std::string statusLine(int status) {
  http::status s = http::int_to_status(static_cast<unsigned>(status));
  std::string_view reason;
  if (s != http::status::unknown) {
    auto r = http::obsolete_reason(s);
    reason = std::string_view(r.data(), r.size());
  }
  return fmt("HTTP/1.1 %d %s\r\n", status, reason);
}

// True when the comma-separated list `value` holds `token` (any case).
bool hasToken(std::string_view value, std::string_view token) {
  for (;;) {
    size_t comma = value.find(',');
    if (ascii::iequals(ascii::trimAsciiSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// Appends the handler's header lines to `out`, without the ones the server
// writes itself (the framing and Connection) and without any that would
// break the head. Returns true when the handler asked to close the
// connection ("Connection: close").
bool appendHeaders(std::string& out, const HeaderPairs& headers) {
  bool close = false;
  for (const auto& [name, value] : headers) {
    if (!validHeaderName(name) || !validHeaderValue(value)) continue;
    if (ascii::iequals(name, "connection")) {
      close = close || hasToken(value, "close");
      continue;
    }
    if (ascii::iequals(name, "content-length") || ascii::iequals(name, "transfer-encoding")) {
      continue;
    }
    out.append(name).append(": ").append(value).append("\r\n");
  }
  return close;
}

class Conn;

// What the listener and its connections share. Held by the server, by each
// connection and by the operations in progress; the connections it lists
// are let go when it closes, which ends the cycle.
struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(EventLoop& l, HttpServerOptions o, HttpHandler h)
      : loop(l),
        options(o),
        handler(std::make_shared<const HttpHandler>(std::move(h))),
        acceptor(ioOf(l)) {}

  EventLoop& loop;
  const HttpServerOptions options;
  // Copied before each call, so that a handler that closes the server (or
  // destroys it) does not destroy itself while it runs. Null once closed.
  std::shared_ptr<const HttpHandler> handler;
  Tcp::acceptor acceptor;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;
  EventLoop::TimerId retryTimer = 0;
  bool closed = false;

  void accept();
  void onAccept(const boost::system::error_code& ec, Tcp::socket sock);
  void close();
};

class StreamImpl;

// One connection. The server's list holds it, and so does each operation
// in progress; responders and streams refer to it weakly.
//
// Thread safety: the loop's thread only.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<ServerState> server, Tcp::socket sock)
      : server_(std::move(server)), loop_(server_->loop), sock_(std::move(sock)) {}

  EventLoop& loop() const { return loop_; }

  void start() {
    enterReading();
    readMore();
  }

  // Closes the socket at once: operations in progress end, a stream ends,
  // and the server lets the connection go. Any number of times. The caller
  // holds a reference (the server's may be the last).
  void closeNow();

  // The responder's calls for the request numbered `seq`.
  void respond(uint64_t seq, HttpServerResponse response);
  std::shared_ptr<HttpServerStream> stream(uint64_t seq, int status, const HeaderPairs& headers);
  void unanswered(uint64_t seq);

  // The stream's calls.
  bool streamSend(std::string_view data);
  void streamClose();

 private:
  enum class Phase {
    Reading,    // reading and parsing a request
    Handling,   // the handler has the request; no answer yet
    Writing,    // a whole answer is going out
    Streaming,  // a stream's head went out; its pieces follow
    Finishing,  // the last bytes go out, then the connection ends
    Closed,
  };

  void enterReading();
  void armIdle();
  void cancelTimer(EventLoop::TimerId& id);

  void readMore();
  void onRead(const boost::system::error_code& ec, size_t n);
  void onEof();
  void parse();
  void dispatch();
  void fail(int status);

  void queue(std::string_view bytes);
  void startWrite();
  void onWritten(const boost::system::error_code& ec);
  void onFlushed();
  void finish();
  void lingerClose();
  size_t queued() const { return pending_.size() + inflight_.size(); }

  const std::shared_ptr<ServerState> server_;
  EventLoop& loop_;
  Tcp::socket sock_;
  Phase phase_ = Phase::Reading;

  // Reading. `in_` holds what was read and not parsed yet.
  std::array<char, kReadChunk> rbuf_{};
  std::string in_;
  bool reading_ = false;
  bool peerEof_ = false;  // the peer ended its side: nothing more comes
  size_t lingered_ = 0;   // bytes dropped while finishing
  std::optional<http::request_parser<http::string_body>> parser_;
  size_t headBytes_ = 0;  // bytes of the current head the parser consumed
  bool continueChecked_ = false;

  // The request being answered.
  uint64_t seq_ = 0;
  bool keepAlive_ = false;
  bool headRequest_ = false;
  bool http10_ = false;
  bool closeAfter_ = false;  // the connection ends once the answer is out

  // Writing: `inflight_` is being written, `pending_` waits behind it.
  std::string pending_;
  std::string inflight_;
  bool writing_ = false;

  std::shared_ptr<StreamImpl> stream_;
  bool streamClosing_ = false;  // close() was called: end once flushed

  EventLoop::TimerId idleTimer_ = 0;
  EventLoop::TimerId lingerTimer_ = 0;
};

class StreamImpl final : public HttpServerStream {
 public:
  StreamImpl(EventLoop& loop, std::weak_ptr<Conn> conn) : loop_(loop), conn_(std::move(conn)) {}

  bool send(std::string_view data) override {
    loop_.assertOnLoop();
    if (ended_) return false;
    auto c = conn_.lock();
    if (!c) return false;
    return c->streamSend(data);
  }

  void close() override {
    loop_.assertOnLoop();
    if (ended_) return;
    auto c = conn_.lock();
    end();
    if (c) c->streamClose();
  }

  bool closed() const override {
    loop_.assertOnLoop();
    return ended_;
  }

  void onClose(std::function<void()> fn) override {
    loop_.assertOnLoop();
    if (!fn) return;
    if (ended_) {
      loop_.post(std::move(fn));
      return;
    }
    callbacks_.push_back(std::move(fn));
  }

  // Marks the stream ended and runs its callbacks, posted: the caller may be
  // in a call of the stream's user.
  void end() {
    if (ended_) return;
    ended_ = true;
    if (callbacks_.empty()) return;
    loop_.post([fns = std::move(callbacks_)] {
      for (const auto& fn : fns) fn();
    });
    callbacks_.clear();
  }

 private:
  EventLoop& loop_;
  std::weak_ptr<Conn> conn_;
  bool ended_ = false;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace httpserver

// --- the responder ----------------------------------------------------------

struct HttpResponder::State {
  std::weak_ptr<httpserver::Conn> conn;
  uint64_t seq = 0;
  bool answered = false;

  ~State() {
    if (answered) return;
    auto c = conn.lock();
    // Off the loop only when the loop itself is going away.
    if (c && c->loop().onLoop()) c->unanswered(seq);
  }
};

void HttpResponder::respond(HttpServerResponse response) const {
  if (!state_) return;
  auto c = state_->conn.lock();
  if (c) c->loop().assertOnLoop();
  if (state_->answered) return;
  state_->answered = true;
  if (c) c->respond(state_->seq, std::move(response));
}

std::shared_ptr<HttpServerStream> HttpResponder::stream(int status, HeaderPairs headers) const {
  if (!state_) return nullptr;
  auto c = state_->conn.lock();
  if (!c) return nullptr;
  c->loop().assertOnLoop();
  if (state_->answered) return nullptr;
  state_->answered = true;
  return c->stream(state_->seq, status, headers);
}

namespace httpserver {

// --- the listener -----------------------------------------------------------

void ServerState::accept() {
  acceptor.async_accept(
      [self = shared_from_this()](const boost::system::error_code& ec, Tcp::socket sock) {
        self->onAccept(ec, std::move(sock));
      });
}

void ServerState::onAccept(const boost::system::error_code& ec, Tcp::socket sock) {
  if (closed) return;
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    if (ec == asio::error::connection_aborted) return accept();
    // Out of descriptors or memory: try again in a moment.
    std::weak_ptr<ServerState> weak = weak_from_this();
    retryTimer = loop.after(kAcceptRetry, [weak] {
      auto self = weak.lock();
      if (!self || self->closed) return;
      self->retryTimer = 0;
      self->accept();
    });
    return;
  }
  if (conns.size() >= options.MaxConnections) {
    boost::system::error_code ignored;
    sock.close(ignored);
    return accept();
  }
  boost::system::error_code ignored;
  sock.set_option(Tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Conn>(shared_from_this(), std::move(sock));
  conns.emplace(conn.get(), conn);
  conn->start();
  accept();
}

void ServerState::close() {
  if (closed) return;
  closed = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (retryTimer != 0) loop.cancel(retryTimer);
  retryTimer = 0;
  auto all = std::move(conns);
  conns.clear();
  for (auto& entry : all) entry.second->closeNow();
  handler.reset();
}

// --- reading requests -------------------------------------------------------

void Conn::cancelTimer(EventLoop::TimerId& id) {
  if (id != 0) loop_.cancel(id);
  id = 0;
}

void Conn::closeNow() {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  cancelTimer(idleTimer_);
  cancelTimer(lingerTimer_);
  boost::system::error_code ignored;
  sock_.close(ignored);
  if (stream_) stream_->end();
  pending_.clear();
  in_.clear();
  parser_.reset();
  server_->conns.erase(this);
}

// A new request may start: a fresh parser, and the idle timer runs until the
// whole request is there.
void Conn::enterReading() {
  phase_ = Phase::Reading;
  parser_.emplace();
  parser_->header_limit(
      static_cast<std::uint32_t>(std::min<size_t>(server_->options.MaxHead, UINT32_MAX)));
  parser_->body_limit(static_cast<std::uint64_t>(server_->options.MaxBody));
  parser_->eager(true);
  headBytes_ = 0;
  continueChecked_ = false;
  armIdle();
}

void Conn::armIdle() {
  cancelTimer(idleTimer_);
  std::weak_ptr<Conn> weak = weak_from_this();
  idleTimer_ = loop_.after(server_->options.IdleTimeout, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->idleTimer_ = 0;
    if (self->phase_ == Phase::Reading) self->closeNow();
  });
}

// Keeps one read in flight while there is a use for what it brings: a
// request being read; the peer's end (or the bytes of its next request, up
// to a bound) while one is answered; the peer's end of a stream; what a
// finishing peer still sends, which is dropped.
void Conn::readMore() {
  if (reading_ || peerEof_ || phase_ == Phase::Closed) return;
  if ((phase_ == Phase::Handling || phase_ == Phase::Writing) && in_.size() >= kReadChunk) return;
  reading_ = true;
  sock_.async_read_some(asio::buffer(rbuf_),
                        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                          self->onRead(ec, n);
                        });
}

void Conn::onRead(const boost::system::error_code& ec, size_t n) {
  reading_ = false;
  if (phase_ == Phase::Closed) return;
  if (ec == asio::error::eof) return onEof();
  if (ec) return closeNow();
  switch (phase_) {
    case Phase::Reading:
      in_.append(rbuf_.data(), n);
      parse();
      break;
    case Phase::Handling:
    case Phase::Writing:
      in_.append(rbuf_.data(), n);
      break;
    case Phase::Streaming:
      break;  // a stream's peer has nothing more to say
    case Phase::Finishing:
      lingered_ += n;
      if (lingered_ > kLingerBytes) return closeNow();
      break;
    case Phase::Closed:
      return;
  }
  readMore();
}

void Conn::onEof() {
  peerEof_ = true;
  switch (phase_) {
    case Phase::Reading:
      // What is buffered was parsed as it came: it is not a whole request.
      closeNow();
      return;
    case Phase::Handling:
    case Phase::Writing:
      // A peer that ended its side after its request still gets the answer;
      // the connection ends after it.
      closeAfter_ = true;
      return;
    case Phase::Streaming:
      closeNow();
      return;
    case Phase::Finishing:
      if (!writing_ && pending_.empty()) closeNow();
      return;
    case Phase::Closed:
      return;
  }
}

// Feeds the buffered bytes to the parser until they run out, the request is
// whole (it goes to the handler) or the request is refused.
void Conn::parse() {
  while (phase_ == Phase::Reading && !in_.empty()) {
    boost::system::error_code ec;
    const bool inHead = !parser_->is_header_done();
    size_t used = parser_->put(asio::buffer(in_.data(), in_.size()), ec);
    if (inHead) headBytes_ += used;
    in_.erase(0, used);
    if (ec == http::error::need_more) {
      // The parser counts its limit from the fields on; the whole head
      // (request line included) is held to it here.
      if (!parser_->is_header_done() && headBytes_ + in_.size() >= server_->options.MaxHead) {
        return fail(431);
      }
      return;
    }
    if (ec == http::error::header_limit) return fail(431);
    if (ec == http::error::body_limit) return fail(413);
    if (ec) return fail(400);
    if (parser_->is_done()) return dispatch();
    if (parser_->is_header_done() && !continueChecked_) {
      continueChecked_ = true;
      const auto& msg = parser_->get();
      auto expect = msg[http::field::expect];
      if (msg.version() >= 11 &&
          ascii::iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
        queue("HTTP/1.1 100 Continue\r\n\r\n");
        startWrite();
      }
    }
    if (used == 0) return;
  }
}

void Conn::dispatch() {
  cancelTimer(idleTimer_);
  phase_ = Phase::Handling;
  http::request<http::string_body> msg = parser_->release();
  keepAlive_ = msg.keep_alive();
  http10_ = msg.version() < 11;
  headRequest_ = msg.method() == http::verb::head;
  closeAfter_ = !keepAlive_;
  parser_.reset();

  HttpServerRequest req;
  auto method = msg.method_string();
  req.Method.assign(method.data(), method.size());
  auto target = msg.target();
  req.Target.assign(target.data(), target.size());
  for (const auto& field : msg) {
    auto name = field.name_string();
    auto value = field.value();
    req.Headers.emplace_back(std::string(name.data(), name.size()),
                             std::string(value.data(), value.size()));
  }
  req.Body = std::move(msg.body());

  seq_++;
  auto state = std::make_shared<HttpResponder::State>();
  state->conn = weak_from_this();
  state->seq = seq_;
  std::shared_ptr<const HttpHandler> handler = server_->handler;
  // The handler may close this connection or the whole server; both stay
  // alive until it returns.
  auto self = shared_from_this();
  readMore();
  // Without a handler, the responder's end answers 500.
  if (handler && *handler) (*handler)(std::move(req), HttpResponder(std::move(state)));
}

// Refuses the request being read with `status` and ends the connection.
void Conn::fail(int status) {
  cancelTimer(idleTimer_);
  parser_.reset();
  in_.clear();
  auto r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  std::string reason(r.data(), r.size());
  std::string out = statusLine(status);
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += fmt("Content-Length: %d\r\nConnection: close\r\n\r\n", reason.size() + 1);
  out += reason;
  out += "\n";
  queue(out);
  finish();
}

// --- answers ----------------------------------------------------------------

void Conn::respond(uint64_t seq, HttpServerResponse response) {
  if (phase_ != Phase::Handling || seq != seq_) return;
  int status = response.Status;
  if (status < 200 || status > 999) {
    status = 500;
    response.Headers.clear();
    response.Body = "internal server error: bad status\n";
  }
  // 204 and 304 have no body, and no length.
  const bool bodyless = status == 204 || status == 304;
  std::string out = statusLine(status);
  if (appendHeaders(out, response.Headers)) closeAfter_ = true;
  if (!bodyless) out += fmt("Content-Length: %d\r\n", response.Body.size());
  if (closeAfter_) {
    out += "Connection: close\r\n";
  } else if (http10_) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!bodyless && !headRequest_) out += response.Body;
  phase_ = Phase::Writing;
  queue(out);
  startWrite();
}

std::shared_ptr<HttpServerStream> Conn::stream(uint64_t seq, int status,
                                               const HeaderPairs& headers) {
  if (phase_ != Phase::Handling || seq != seq_) return nullptr;
  if (status < 200 || status > 999) status = 500;
  std::string out = statusLine(status);
  appendHeaders(out, headers);
  out += "Connection: close\r\n\r\n";
  stream_ = std::make_shared<StreamImpl>(loop_, weak_from_this());
  // The connection ends with the stream: a request that came behind this
  // one is not answered.
  in_.clear();
  queue(out);
  if (headRequest_) {
    // The head is the whole answer.
    stream_->end();
    finish();
    return stream_;
  }
  phase_ = Phase::Streaming;
  startWrite();
  readMore();
  return stream_;
}

void Conn::unanswered(uint64_t seq) {
  respond(seq, HttpServerResponse{500,
                                  {{"Content-Type", "text/plain; charset=utf-8"}},
                                  "internal server error: no answer\n"});
}

bool Conn::streamSend(std::string_view data) {
  if (phase_ != Phase::Streaming || streamClosing_) return false;
  if (data.empty()) return true;
  if (queued() + data.size() > server_->options.MaxStreamQueue) {
    // The peer stopped reading.
    auto self = shared_from_this();
    closeNow();
    return false;
  }
  queue(data);
  startWrite();
  return true;
}

void Conn::streamClose() {
  if (phase_ != Phase::Streaming || streamClosing_) return;
  streamClosing_ = true;
  finish();
}

// --- writing ----------------------------------------------------------------

void Conn::queue(std::string_view bytes) { pending_.append(bytes); }

void Conn::startWrite() {
  if (writing_ || pending_.empty() || phase_ == Phase::Closed) return;
  inflight_.swap(pending_);
  pending_.clear();
  writing_ = true;
  asio::async_write(sock_, asio::buffer(inflight_),
                    [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                      self->onWritten(ec);
                    });
}

void Conn::onWritten(const boost::system::error_code& ec) {
  writing_ = false;
  inflight_.clear();
  if (inflight_.capacity() > kKeepWriteCapacity) std::string().swap(inflight_);
  if (phase_ == Phase::Closed) return;
  if (ec) return closeNow();
  if (!pending_.empty()) return startWrite();
  onFlushed();
}

// Everything queued went out.
void Conn::onFlushed() {
  switch (phase_) {
    case Phase::Writing:
      if (closeAfter_) return finish();
      enterReading();
      parse();
      if (phase_ == Phase::Reading && peerEof_) return closeNow();
      readMore();
      return;
    case Phase::Finishing:
      return lingerClose();
    case Phase::Reading:    // a 100 Continue went out
    case Phase::Handling:   // the same, with the request now whole
    case Phase::Streaming:  // the stream waits for more
    case Phase::Closed:
      return;
  }
}

// Ends the connection once what is queued went out.
void Conn::finish() {
  phase_ = Phase::Finishing;
  cancelTimer(idleTimer_);
  if (writing_ || !pending_.empty()) {
    startWrite();
    readMore();
    return;
  }
  lingerClose();
}

// Everything went out: the sending side ends, and what the peer still sends
// is read and dropped until it ends too, or for a moment at most. Closing
// with unread bytes would reset the connection, and the peer could lose the
// answer it has not read yet.
void Conn::lingerClose() {
  if (peerEof_) return closeNow();
  boost::system::error_code ec;
  sock_.shutdown(Tcp::socket::shutdown_send, ec);
  if (ec) return closeNow();
  std::weak_ptr<Conn> weak = weak_from_this();
  cancelTimer(lingerTimer_);
  lingerTimer_ = loop_.after(kLingerTime, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->lingerTimer_ = 0;
    self->closeNow();
  });
  readMore();
}

// --- the server -------------------------------------------------------------

class ServerImpl final : public HttpServer {
 public:
  ServerImpl(std::shared_ptr<ServerState> state, int port)
      : state_(std::move(state)), port_(port) {}
  ~ServerImpl() override { close(); }

  int port() const override { return port_; }

  size_t connections() const override {
    state_->loop.assertOnLoop();
    return state_->conns.size();
  }

  void close() override {
    EventLoop& loop = state_->loop;
    if (loop.onLoop()) {
      state_->close();
      return;
    }
    auto done = std::make_shared<Notification>();
    loop.post([state = state_, done] {
      state->close();
      done->notify();
    });
    done->wait();
  }

 private:
  std::shared_ptr<ServerState> state_;
  const int port_;
};

Result<std::unique_ptr<HttpServer>> listenOnLoop(EventLoop& loop, const std::string& host, int port,
                                                 const HttpServerOptions& options,
                                                 HttpHandler handler) {
  const std::string prefix = "listen tcp " + hostPort(host, port);
  if (port < 0 || port > 65535) return Error(prefix + ": invalid port");
  boost::system::error_code ec;
  asio::ip::address addr = asio::ip::make_address(host, ec);
  if (ec) return Error(prefix + ": not an IP address");
  auto state = std::make_shared<ServerState>(loop, options, std::move(handler));
  Tcp::endpoint ep(addr, static_cast<uint16_t>(port));
  Tcp::acceptor& a = state->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(Tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  Tcp::endpoint bound;
  if (!ec) bound = a.local_endpoint(ec);
  if (ec) return Error(prefix + ": " + lowerFirst(ec.message()));
  state->accept();
  return std::unique_ptr<HttpServer>(new ServerImpl(std::move(state), bound.port()));
}

}  // namespace httpserver

Result<std::unique_ptr<HttpServer>> HttpServer::listen(EventLoop& loop, const std::string& host,
                                                       int port, HttpServerOptions options,
                                                       HttpHandler handler) {
  if (loop.onLoop()) {
    return httpserver::listenOnLoop(loop, host, port, options, std::move(handler));
  }
  using Answer = std::optional<Result<std::unique_ptr<HttpServer>>>;
  auto answer = std::make_shared<Answer>();
  auto done = std::make_shared<Notification>();
  loop.post([&loop, host, port, options, handler = std::move(handler), answer, done]() mutable {
    answer->emplace(httpserver::listenOnLoop(loop, host, port, options, std::move(handler)));
    done->notify();
  });
  done->wait();
  return std::move(**answer);
}

}  // namespace bgt
