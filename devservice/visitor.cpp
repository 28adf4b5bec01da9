// The public listener: visitor HTTP requests and WebSocket upgrades become
// streams on the tunnel's control connection.
//
// Each visitor connection has its own thread with blocking sockets; the control
// connection's reader only queues into a stream's channel, so a slow or stalled
// visitor never holds up the other streams. Response bodies are granted back to
// the client with Credit once the visitor's socket took them, so a slow visitor
// slows the client down instead of filling memory here.
//
// The streams' states are in stream_relay.h and the head checks in
// http_head.h; this file holds the sockets, threads and locks around them.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/ascii.h"
#include "base/format.h"
#include "devservice/http_head.h"
#include "devservice/server_internal.h"
#include "devservice/stream_relay.h"

namespace bgt::devservice {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAnswerTimeout = std::chrono::minutes(5);
constexpr auto kWsAcceptTimeout = std::chrono::seconds(30);
constexpr size_t kWsQueueLimit = 16 * 1024 * 1024;      // towards one visitor
constexpr size_t kControlQueueLimit = 8 * 1024 * 1024;  // before visitor reads pause

// The visitor side of one HTTP stream: the stream's state under a lock, and
// the means to wake the visitor's thread and to end the visitor's connection.
class HttpChannel : public StreamChannel {
 public:
  explicit HttpChannel(int fd) : fd_(fd), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~HttpChannel() override {
    if (wake_ >= 0) ::close(wake_);
  }

  void onFrame(const Frame& f) override {
    MutexLock l(mu_);
    apply(state_.onFrame(f));
  }

  void onGone() override {
    MutexLock l(mu_);
    apply(state_.onGone());
  }

  // Waits until some request body may be sent or an event is queued. Returns
  // the bytes that may be sent now (0 when an event came first or time ran out).
  int64_t waitWindow() {
    MutexLock l(mu_);
    auto deadline = Clock::now() + kAnswerTimeout;
    while (state_.window() <= 0 && !state_.hasEvent()) {
      if (!cv_.waitUntil(mu_, deadline)) break;
    }
    return state_.hasEvent() ? 0 : std::max<int64_t>(state_.window(), 0);
  }
  void spend(int64_t n) {
    MutexLock l(mu_);
    state_.spend(n);
  }
  int64_t inflight() {
    MutexLock l(mu_);
    return state_.inflight();
  }
  // The next event; nothing when none came in time. Meanwhile it watches the
  // visitor's socket (`visitorFd`), and a visitor that hangs up becomes the
  // event VisitorGone, so that the client can drop the stream at once.
  std::optional<HttpEvent> next(int visitorFd) {
    auto deadline = Clock::now() + kAnswerTimeout;
    for (;;) {
      {
        MutexLock l(mu_);
        if (std::optional<HttpEvent> e = state_.take()) return e;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fds[2] = {{visitorFd, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
      if (n < 0 && errno != EINTR) return std::nullopt;
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake_, &v, sizeof v);
      }
      if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        MutexLock l(mu_);
        if (!state_.hasEvent()) return HttpEvent{HttpEvent::VisitorGone, 0, {}, {}};
      }
    }
  }
  // The visitor took `n` bytes: the client may send that many more.
  void consumed(int64_t n) {
    MutexLock l(mu_);
    state_.consumed(n);
  }
  // From now on an abort shuts the visitor's socket down, so that a thread
  // blocked writing to a stalled visitor wakes up.
  void headWritten() {
    MutexLock l(mu_);
    headWritten_ = true;
  }
  void forgetSocket() {
    MutexLock l(mu_);
    fd_ = -1;
  }
  // True once the client sent response body beyond the window. The visitor's
  // socket is then shut down, so a write to it failing says nothing about the
  // visitor.
  bool violated() {
    MutexLock l(mu_);
    return state_.violated();
  }

 private:
  void apply(HttpStreamState::Effect e) REQUIRES(mu_) {
    if (e.abortVisitor && headWritten_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (e.wake) {
      // Both kinds of waiter: the condition variable and the poll of next().
      cv_.broadcast();
      uint64_t one = 1;
      [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
    }
  }

  Mutex mu_;
  CondVar cv_;
  int fd_ GUARDED_BY(mu_);
  const int wake_;  // eventfd that next() polls beside the visitor's socket
  bool headWritten_ GUARDED_BY(mu_) = false;
  HttpStreamState state_ GUARDED_BY(mu_);
};

// The visitor side of one WebSocket stream: the stream's state under a lock,
// the visitor's WebSocket once it is open, and the waiter for the upgrade's
// answer.
class WsChannel : public StreamChannel {
 public:
  WsChannel(Core& core, std::shared_ptr<ControlConn> conn) : core_(core), conn_(std::move(conn)) {}
  void setSid(uint32_t sid) {
    MutexLock l(mu_);
    state_.setSid(sid);
  }

  void onFrame(const Frame& f) override {
    MutexLock l(mu_);
    apply(state_.onFrame(f));
  }

  void onGone() override {
    MutexLock l(mu_);
    apply(state_.onGone());
  }

  // Waits for WsAccept or its refusal; Waiting when none came in time.
  WsRelay::Answer waitAnswer(std::string* protocol) {
    MutexLock l(mu_);
    auto deadline = Clock::now() + kWsAcceptTimeout;
    while (state_.answer() == WsRelay::Answer::Waiting) {
      if (!cv_.waitUntil(mu_, deadline)) break;
    }
    *protocol = state_.protocol();
    return state_.answer();
  }

  // The visitor's WebSocket is open: deliver what came meanwhile.
  void attach(const std::shared_ptr<WsPeer>& peer) {
    MutexLock l(mu_);
    peer_ = peer;
    apply(state_.onAttached());
  }

  WsHandlers handlers() {
    WsHandlers h;
    // The session owns the handlers; they hold the channel, which holds the
    // connection: the cycle ends when the session reports its end.
    auto self = weakSelf_.lock();
    h.onMessage = [self](std::string data, bool binary) {
      auto frame = encodeWsData(self->sid(), data, binary);
      if (frame) self->conn_->send(std::move(*frame));
    };
    h.onClose = [self](int code, std::string reason) { self->onVisitorClosed(code, reason); };
    h.canRead = [self] { return self->conn_->queuedBytes() < kControlQueueLimit; };
    return h;
  }

  void setSelf(const std::shared_ptr<WsChannel>& self) { weakSelf_ = self; }

 private:
  uint32_t sid() {
    MutexLock l(mu_);
    return state_.sid();
  }

  // Carries a step out. Under the lock, so that what reaches the visitor keeps
  // the order of the steps; the peer and the connection only queue.
  void apply(WsRelay::Step s) REQUIRES(mu_) {
    if (s.answered) cv_.broadcast();
    std::shared_ptr<WsPeer> peer = peer_.lock();
    if (peer) {
      for (WsRelay::Message& m : s.toVisitor) peer->send(std::move(m.data), m.binary);
      if (!s.toVisitor.empty()) {
        WsRelay::Step more = state_.onVisitorBacklog(peer->queuedBytes());
        if (more.closeVisitor) s.closeVisitor = std::move(more.closeVisitor);
        for (std::string& f : more.toClient) s.toClient.push_back(std::move(f));
        s.resets += more.resets;
      }
      if (s.closeVisitor) peer->close(s.closeVisitor->first, std::move(s.closeVisitor->second));
    }
    for (std::string& f : s.toClient) conn_->send(std::move(f));
    if (s.resets > 0) core_.counters.rstSent.fetch_add(s.resets, std::memory_order_relaxed);
  }

  void onVisitorClosed(int code, const std::string& reason) {
    uint32_t sid;
    {
      MutexLock l(mu_);
      sid = state_.sid();
      peer_.reset();
      apply(state_.onVisitorClosed(code, reason));
    }
    conn_->closeStream(sid);
    core_.log(fmt("burrowgate-devservice: tunnel %s: websocket stream %d closed (%d)",
                  conn_->tunnelId(), static_cast<int>(sid), code));
  }

  Core& core_;
  const std::shared_ptr<ControlConn> conn_;
  std::weak_ptr<WsChannel> weakSelf_;
  Mutex mu_;
  CondVar cv_;
  WsRelay state_ GUARDED_BY(mu_) = WsRelay(0, kWsQueueLimit);
  // Weak: the session owns the channel through its handlers, not the other
  // way round, so that a session dropped at the stop takes its socket along.
  std::weak_ptr<WsPeer> peer_ GUARDED_BY(mu_);
};

void noteInflight(Core& core, int64_t inflight) {
  uint64_t v = inflight > 0 ? static_cast<uint64_t>(inflight) : 0;
  uint64_t cur = core.counters.maxReqWindowUsed.load(std::memory_order_relaxed);
  while (v > cur && !core.counters.maxReqWindowUsed.compare_exchange_weak(cur, v)) {
  }
}

void sendRst(Core& core, ControlConn& conn, uint32_t sid, int code, std::string_view reason) {
  conn.send(encodeRst(sid, code, reason));
  core.counters.rstSent.fetch_add(1, std::memory_order_relaxed);
}

// Answers a visitor whose upgrade the client did not accept: it refused, the
// tunnel went offline, or no answer came in time (the stream is then reset).
template <class Stream>
void refuseUpgrade(Core& core, ControlConn& conn, uint32_t sid, WsRelay::Answer answer,
                   Stream& stream, unsigned version) {
  conn.closeStream(sid);
  if (answer == WsRelay::Answer::Waiting) {
    sendRst(core, conn, sid, 504, "no answer to the websocket upgrade");
    writeText(stream, version, 504, "the tunnel client did not answer\n", true);
    return;
  }
  writeText(stream, version, 502,
            answer == WsRelay::Answer::Refused ? "the tunnel client could not open the websocket\n"
                                               : "tunnel offline\n",
            true);
}

// Serves one visitor WebSocket upgrade. The stream is handed to the session.
template <class Stream, class Request>
void serveWebSocket(ServerContext& ctx, Connection& visitor, Stream&& stream, const Request& req,
                    const HeaderPairs& headers, std::shared_ptr<ControlConn> conn) {
  Core& core = ctx.core;
  std::vector<std::string> protocols = splitList(req[http::field::sec_websocket_protocol]);
  std::string target(req.target());
  std::string open = encodeWsOpen(1, protocols, target, headers);
  if (int st = headLimitStatus("GET", target, headers, open.size()); st != 0) {
    writeText(stream, req.version(), st, "request head too large to tunnel\n", true);
    return;
  }
  auto ch = std::make_shared<WsChannel>(core, conn);
  ch->setSelf(ch);
  uint32_t sid = conn->openStream(ch);
  if (sid == 0) {
    writeText(stream, req.version(), 502, "tunnel offline\n", true);
    return;
  }
  ch->setSid(sid);
  conn->send(encodeWsOpen(sid, protocols, target, headers));
  std::string chosen;
  visitor.disarm();  // the visitor waits for the client, not the other way round
  WsRelay::Answer answer = ch->waitAnswer(&chosen);
  visitor.idle();
  if (answer != WsRelay::Answer::Accepted) {
    refuseUpgrade(core, *conn, sid, answer, stream, req.version());
    return;
  }
  // The client may only pick one of the subprotocols the visitor offered.
  if (!chosen.empty() && (!validHeaderName(chosen) || std::find(protocols.begin(), protocols.end(),
                                                                chosen) == protocols.end())) {
    conn->closeStream(sid);
    sendRst(core, *conn, sid, 502, "bad subprotocol");
    writeText(stream, req.version(), 502, "the tunnel client chose a bad subprotocol\n", true);
    return;
  }
  const Options& o = core.options();
  auto peer = acceptWebSocket(
      std::move(stream), req, chosen, kMaxWsMessage,
      [ch, &visitor](std::shared_ptr<WsPeer> p) {
        // The session owns the socket from here on.
        visitor.disarm();
        ch->attach(std::move(p));
        return ch->handlers();
      },
      visitor.slot(), WsLiveness{o.wsIdleTimeout, o.wsPingInterval, o.wsPongTimeout});
  if (!peer) {
    conn->closeStream(sid);
    sendRst(core, *conn, sid, 499, "visitor went away");
    return;
  }
  core.log(fmt("burrowgate-devservice: tunnel %s: websocket stream %d open", conn->tunnelId(),
               static_cast<int>(sid)));
}

using RequestParser = http::request_parser<http::buffer_body>;

// Drops the Expect fields of `headers`. "Expect: 100-continue" is answered
// here, at the visitor's hop: the client forwards final answers only. Returns
// whether the visitor asked for it.
bool takeExpectContinue(HeaderPairs& headers) {
  bool expectContinue = false;
  std::erase_if(headers, [&](const auto& h) {
    if (!ascii::iequals(h.first, "expect")) return false;
    expectContinue = expectContinue || ascii::iequals(h.second, "100-continue");
    return true;
  });
  return expectContinue;
}

// One visitor HTTP request on an open stream, from the request head to the
// end of the response, in steps: send the head, send the body under the
// client's credit, relay the response. The stream closes and its log line is
// written when the exchange ends.
template <class Stream>
class HttpExchange {
 public:
  HttpExchange(ServerContext& ctx, Connection& visitor, Stream& stream, beast::flat_buffer& buf,
               RequestParser& parser, ControlConn& conn, HttpChannel& ch, uint32_t sid, int fd)
      : core_(ctx.core),
        visitor_(visitor),
        stream_(stream),
        buf_(buf),
        parser_(parser),
        conn_(conn),
        ch_(ch),
        sid_(sid),
        fd_(fd),
        version_(parser.get().version()),
        method_(parser.get().method_string()),
        target_(parser.get().target()),
        relay_(sid, parser.get().method() == http::verb::head,
               parser.get().keep_alive() && version_ >= 11, version_ >= 11) {}

  ~HttpExchange() {
    ch_.forgetSocket();
    conn_.closeStream(sid_);
    core_.log(fmt("burrowgate-devservice: tunnel %s: stream %d: %s %s -> %s, %d body bytes",
                  conn_.tunnelId(), static_cast<int>(sid_), method_, jsSlice(target_, 200),
                  relay_.outcome(), relay_.written()));
  }
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Returns false when the visitor connection must close afterwards.
  bool run(const HeaderPairs& headers, bool expectContinue) {
    conn_.send(encodeReqHead(sid_, method_, target_, headers));
    if (expectContinue && !parser_.is_done()) {
      beast::error_code ec;
      net::write(stream_, net::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
    }
    if (!sendRequestBody()) return finish(relay_.onRequestBodyFailed());
    if (parser_.is_done()) {
      conn_.send(encodeReqEnd(sid_));
    } else {
      relay_.bodyLeftUnread();
    }
    return relayResponse();
  }

 private:
  using Step = HttpRelay::Step;

  // Reads the request body and sends it as the client's credit allows. False
  // when the visitor went away; true also when the answer (or its failure)
  // came before the whole body was sent: the rest then stays unread.
  bool sendRequestBody() {
    auto& req = parser_.get();
    static thread_local std::vector<char> piece(kMaxBodyPiece);
    while (!parser_.is_done()) {
      req.body().data = piece.data();
      req.body().size = piece.size();
      beast::error_code ec;
      visitor_.idle();
      http::read(stream_, buf_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return false;
      size_t n = piece.size() - req.body().size;
      if (!sendUnderCredit(std::string_view(piece.data(), n))) break;
    }
    return true;
  }

  // Sends `data` in ReqBody frames, each as large as the client's credit
  // allows. False when an event of the stream came first.
  bool sendUnderCredit(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      visitor_.disarm();  // waiting for the client's credit
      int64_t window = ch_.waitWindow();
      if (window <= 0) return false;
      size_t m = std::min<size_t>(data.size() - off, static_cast<size_t>(window));
      ch_.spend(static_cast<int64_t>(m));
      auto frame = encodeReqBody(sid_, data.substr(off, m));
      if (frame) conn_.send(std::move(*frame));
      core_.counters.reqBodyBytes.fetch_add(m, std::memory_order_relaxed);
      noteInflight(core_, ch_.inflight());
      off += m;
    }
    return true;
  }

  // Feeds the stream's events to the relay until the response ends. Returns
  // whether the visitor's connection may serve another request.
  bool relayResponse() {
    for (;;) {
      visitor_.disarm();  // waiting for the client
      std::optional<HttpEvent> ev = ch_.next(fd_);
      visitor_.idle();
      Step s = ev ? relay_.onEvent(std::move(*ev), ch_.violated()) : relay_.onNoAnswer();
      while (s.write) {
        apply(s);
        beast::error_code ec;
        core_.counters.visitorWrites.fetch_add(1, std::memory_order_relaxed);
        net::write(stream_, net::buffer(s.toVisitor), ec);
        core_.counters.visitorWrites.fetch_sub(1, std::memory_order_relaxed);
        s = relay_.onWritten(!ec, ch_.violated());
      }
      if (s.then == Step::Then::NextEvent) {
        apply(s);
        continue;
      }
      return finish(std::move(s));
    }
  }

  // Carries out a step but for its write.
  void apply(const Step& s) {
    if (s.headWritten) ch_.headWritten();
    // Before the Credit goes out: the client may send more at once.
    ch_.consumed(s.granted);
    if (s.granted > 0) {
      core_.counters.creditGranted.fetch_add(static_cast<uint64_t>(s.granted),
                                             std::memory_order_relaxed);
    }
    if (s.violation) {
      core_.counters.creditViolations.fetch_add(1, std::memory_order_relaxed);
      core_.log(
          fmt("burrowgate-devservice: tunnel %s: stream %d: response body beyond the "
              "granted window",
              conn_.tunnelId(), static_cast<int>(sid_)));
    }
    for (const std::string& f : s.toClient) conn_.send(f);
    if (s.resets > 0) core_.counters.rstSent.fetch_add(s.resets, std::memory_order_relaxed);
    if (s.page) writeText(stream_, version_, s.page->first, s.page->second, true);
  }

  // Carries out the last step; returns whether the connection may go on.
  bool finish(Step s) {
    apply(s);
    return s.then == Step::Then::KeepAlive;
  }

  Core& core_;
  Connection& visitor_;
  Stream& stream_;
  beast::flat_buffer& buf_;
  RequestParser& parser_;
  ControlConn& conn_;
  HttpChannel& ch_;
  const uint32_t sid_;
  const int fd_;
  const unsigned version_;
  const std::string method_;
  const std::string target_;
  HttpRelay relay_;
};

// Serves one visitor HTTP request: checks that its head can be tunnelled,
// opens a stream and runs the exchange on it. Returns false when the visitor
// connection must close afterwards.
template <class Stream>
bool forwardRequest(ServerContext& ctx, Connection& visitor, Stream& stream,
                    beast::flat_buffer& buf, RequestParser& parser, HeaderPairs headers,
                    std::shared_ptr<ControlConn> conn, int fd) {
  auto& req = parser.get();
  bool expectContinue = takeExpectContinue(headers);
  std::string method(req.method_string());
  std::string target(req.target());
  std::string head = encodeReqHead(1, method, target, headers);
  if (int st = headLimitStatus(method, target, headers, head.size()); st != 0) {
    writeText(stream, req.version(), st, "request head too large to tunnel\n", true);
    return false;
  }
  auto ch = std::make_shared<HttpChannel>(fd);
  uint32_t sid = conn->openStream(ch);
  if (sid == 0) {
    writeText(stream, req.version(), 502, "tunnel offline\n", true);
    return false;
  }
  HttpExchange<Stream> exchange(ctx, visitor, stream, buf, parser, *conn, *ch, sid, fd);
  return exchange.run(headers, expectContinue);
}

}  // namespace

template <class Stream>
void serveVisitor(ServerContext& ctx, Connection& conn, Stream& stream, tcp::endpoint remote) {
  (void)remote;
  Core& core = ctx.core;
  int fd = nativeFd(stream);
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    beast::error_code ec;
    std::string head;
    readHead(stream, conn, buf, parser, head, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        writeText(stream, 11, 431, "request head too large\n", true);
      } else if (ec != http::error::end_of_stream && ec != net::error::eof &&
                 ec != net::error::connection_reset && ec != ssl::error::stream_truncated &&
                 ec != net::error::bad_descriptor && ec != net::error::operation_aborted &&
                 ec != net::error::would_block && ec != net::error::try_again) {
        writeText(stream, 11, 400, "bad request\n", true);
      }
      return;
    }
    core.counters.visitors.fetch_add(1, std::memory_order_relaxed);
    auto& req = parser.get();
    HeaderPairs headers = headerPairs(head);
    if (auto problem = headProblem(req.version(), headers)) {
      // Nothing of it is forwarded, and the connection closes: what follows
      // the head cannot be told apart from a next request.
      writeText(stream, req.version(), 400, fmt("bad request: %s\n", *problem), true);
      return;
    }
    std::string id = tunnelOfHost(req[http::field::host], core.options().domain);
    Route r = core.route(id);
    int status = 0;
    std::string_view page;
    switch (r.kind) {
      case Route::Kind::Unknown:
        status = 404;
        page = "tunnel not found\n";
        break;
      case Route::Kind::Expired:
        status = 410;
        page = "tunnel expired\n";
        break;
      case Route::Kind::Suspended:
        status = 410;
        page = "tunnel suspended\n";
        break;
      case Route::Kind::Offline:
        status = 502;
        page = "tunnel offline: no client is connected\n";
        break;
      case Route::Kind::Online:
        break;
    }
    if (status != 0) {
      // The unread body would be taken for the next request: close instead.
      writeText(stream, req.version(), status, page, true);
      return;
    }
    if (websocket::is_upgrade(req)) {
      http::request<http::empty_body> up;
      up.base() = req.base();
      serveWebSocket(ctx, conn, std::move(stream), up, headers, r.conn);
      return;
    }
    if (!forwardRequest(ctx, conn, stream, buf, parser, std::move(headers), r.conn, fd)) return;
  }
}

template void serveVisitor<PlainStream>(ServerContext&, Connection&, PlainStream&, tcp::endpoint);
template void serveVisitor<TlsStream>(ServerContext&, Connection&, TlsStream&, tcp::endpoint);

}  // namespace bgt::devservice
