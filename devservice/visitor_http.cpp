// The public listener: visitor HTTP requests become streams on the tunnel's
// control connection, on the event loop.
//
// A request's head goes to the client as ReqHead, its body as ReqBody frames
// under the client's credit, and the client's frames come back through the
// stream's channel into the stream's state (stream_relay.h), which says what
// to write to the visitor. Frames handled in one turn are written in one go:
// the channel posts one pump per turn, so a response head and the body bytes
// right behind it leave in one gathered write. Response bodies are granted
// back to the client with Credit once the visitor's socket took them, so a
// slow visitor slows the client down instead of filling memory here.

#include <algorithm>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "base/utf8.h"
#include "devservice/http_conn.h"
#include "devservice/http_head.h"
#include "devservice/stream_relay.h"
#include "devservice/visitor.h"

namespace bgt::devservice {

namespace {

constexpr auto kAnswerTimeout = std::chrono::minutes(5);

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

// Puts `sid` into an encoded frame: the frame is encoded before its stream is
// opened, to check its size, and only once.
void setSid(std::string& frame, uint32_t sid) {
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(sid >> (24 - 8 * i));
}

// Routes the frames of one stream to the connection that opened it, for as
// long as that connection serves this request.
template <class Conn>
class HttpChannel : public StreamChannel {
 public:
  HttpChannel(std::weak_ptr<Conn> conn, uint64_t exchange)
      : conn_(std::move(conn)), exchange_(exchange) {}
  void onFrame(const Frame& f) override {
    if (auto c = conn_.lock()) c->onStreamFrame(exchange_, &f);
  }
  void onGone() override {
    if (auto c = conn_.lock()) c->onStreamFrame(exchange_, nullptr);
  }
  void onBatchEnd() override {
    if (auto c = conn_.lock()) c->onFramesHandled(exchange_);
  }

 private:
  const std::weak_ptr<Conn> conn_;
  const uint64_t exchange_;
};

// One visitor connection of the public listener.
template <class Stream>
class VisitorHttp : public HttpConn<VisitorHttp<Stream>, Stream> {
  using Base = HttpConn<VisitorHttp<Stream>, Stream>;
  using Base::buf_;
  using Base::ctx_;
  using Base::stream_;
  using Step = HttpRelay::Step;

 public:
  VisitorHttp(ServerContext& ctx, Stream stream, std::shared_ptr<void> slot, tcp::endpoint remote)
      : Base(ctx, std::move(stream), std::move(slot), remote, "public"), answerBy_(ctx.ioc) {}

  void start() {
    answerBy_.bind(this->weak_from_this(), [this] { onAnswerTimeout(); });
    this->begin();
  }

  // A whole request head is at the start of the buffer.
  void onHead(size_t headSize) {
    Core& core = ctx_.core;
    std::string head(static_cast<const char*>(buf_.data().data()), headSize);
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(boost::none);
    beast::error_code ec;
    parser_->put(net::buffer(head), ec);
    buf_.consume(headSize);
    if (ec && ec != http::error::need_more) {
      this->answerAndClose(textAnswer(11, 400, "bad request\n", true));
      return;
    }
    core.counters.add(core.counters.visitors);
    auto& req = parser_->get();
    HeaderPairs headers = headerPairs(head);
    if (auto problem = headProblem(req.version(), headers)) {
      // Nothing of it is forwarded, and the connection closes: what follows
      // the head cannot be told apart from a next request.
      this->answerAndClose(
          textAnswer(req.version(), 400, fmt("bad request: %s\n", *problem), true));
      return;
    }
    std::string id = tunnelOfHost(req[http::field::host], core.options().domain);
    Route r = core.tunnels.route(id);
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
      this->answerAndClose(textAnswer(req.version(), status, page, true));
      return;
    }
    if (websocket::is_upgrade(req)) {
      auto up = std::make_shared<http::request<http::empty_body>>();
      up->base() = req.base();
      this->disarm();
      upgradeVisitor(ctx_, this->takeStream(), std::move(up), std::move(headers),
                     std::move(r.conn), this->takeSlot(), this->remote_);
      return;
    }
    forward(std::move(headers), std::move(r.conn));
  }

  // A frame of the client for exchange `exchange`, or (null) the end of the
  // control connection.
  void onStreamFrame(uint64_t exchange, const Frame* f) {
    ctx_.loop.check();
    if (!ex_ || ex_->serial != exchange) return;
    HttpStreamState::Effect e = f ? ex_->state.onFrame(*f) : ex_->state.onGone();
    if (e.abortVisitor && ex_->headWritten) {
      // The response has begun and cannot be mended: a write to a visitor
      // who reads nothing must not hold the stream up.
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    if (!e.wake) return;
    if (f) {
      // The frames of one read are all taken in before anything is written:
      // a response head then leaves with the body bytes behind it.
      pumpWanted_ = true;
    } else {
      pump();
    }
  }

  // The frames of one read of the control connection were all handed over.
  void onFramesHandled(uint64_t exchange) {
    if (!ex_ || ex_->serial != exchange || !pumpWanted_) return;
    pumpWanted_ = false;
    pump();
  }

 private:
  enum class Phase { Continue, Body, Credit, Response };

  // One request on its stream, from the request head to the end of the answer.
  struct Exchange {
    Exchange(uint64_t serial, uint32_t sid, std::shared_ptr<ControlConn> conn,
             std::shared_ptr<VisitorHttp> keep, const http::request_parser<http::buffer_body>& p)
        : serial(serial),
          sid(sid),
          conn(std::move(conn)),
          keep(std::move(keep)),
          version(p.get().version()),
          method(p.get().method_string()),
          target(p.get().target()),
          relay(sid, p.get().method() == http::verb::head, p.get().keep_alive() && version >= 11,
                version >= 11) {}

    const uint64_t serial;
    const uint32_t sid;
    const std::shared_ptr<ControlConn> conn;
    // The connection lives while its stream does, also when no operation on
    // its socket is pending.
    std::shared_ptr<VisitorHttp> keep;
    const unsigned version;
    const std::string method;
    const std::string target;
    HttpStreamState state;
    HttpRelay relay;
    Phase phase = Phase::Body;
    bool headWritten = false;  // the visitor's response has begun
    bool bodyLeftUnread = false;
    size_t pieceLen = 0;  // request body read and not yet sent
    size_t pieceOff = 0;
  };

  void forward(HeaderPairs headers, std::shared_ptr<ControlConn> conn) {
    auto& req = parser_->get();
    bool expectContinue = takeExpectContinue(headers);
    std::string method(req.method_string());
    std::string target(req.target());
    std::string head = encodeReqHead(0, method, target, headers);
    if (int st = headLimitStatus(method, target, headers, head.size()); st != 0) {
      this->answerAndClose(
          textAnswer(req.version(), st, "request head too large to tunnel\n", true));
      return;
    }
    uint64_t serial = ++exchanges_;
    uint32_t sid = conn->openStream(
        std::make_shared<HttpChannel<VisitorHttp>>(this->weak_from_this(), serial));
    if (sid == 0) {
      this->answerAndClose(textAnswer(req.version(), 502, "tunnel offline\n", true));
      return;
    }
    setSid(head, sid);
    visitorGone_ = false;
    ex_.emplace(serial, sid, conn, this->self(), *parser_);
    // The head and whatever of the body is at hand leave in one write.
    ControlConn::Batch batch(*conn);
    conn->send(std::move(head));
    if (expectContinue && !parser_->is_done()) {
      ex_->phase = Phase::Continue;
      static const auto kContinue =
          std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      this->writeAll(kContinue, [this](bool) { nextBodyPiece(); });
      return;
    }
    nextBodyPiece();
  }

  // Reads the next piece of the request body, or ends it.
  void nextBodyPiece() {
    if (parser_->is_done()) {
      ex_->conn->send(encodeReqEnd(ex_->sid));
      respond();
      return;
    }
    ex_->phase = Phase::Body;
    auto& body = parser_->get().body();
    piece_.resize(kMaxBodyPiece);
    body.data = piece_.data();
    body.size = piece_.size();
    this->idle();
    http::async_read(stream_, buf_, *parser_, [self = this->self()](beast::error_code ec, size_t) {
      self->onBodyPiece(ec);
    });
  }

  void onBodyPiece(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      // The visitor went away while sending the request body.
      carry(ex_->relay.onRequestBodyFailed());
      return;
    }
    ex_->pieceLen = piece_.size() - parser_->get().body().size;
    ex_->pieceOff = 0;
    sendPiece();
  }

  // Sends the body piece in ReqBody frames, each as large as the client's
  // credit allows. An answer of the client ends the request body: the rest
  // stays unread.
  void sendPiece() {
    Exchange& ex = *ex_;
    Core& core = ctx_.core;
    auto keep = ex.conn;
    ControlConn::Batch batch(*keep);
    while (ex.pieceOff < ex.pieceLen) {
      if (ex.state.hasEvent()) {
        leaveBodyUnread();
        return;
      }
      int64_t window = ex.state.window();
      if (window <= 0) {
        ex.phase = Phase::Credit;
        this->disarm();  // waiting for the client's credit
        answerBy_.after(kAnswerTimeout);
        return;
      }
      size_t m = std::min<size_t>(ex.pieceLen - ex.pieceOff, static_cast<size_t>(window));
      ex.state.spend(static_cast<int64_t>(m));
      auto frame = encodeReqBody(ex.sid, std::string_view(piece_.data() + ex.pieceOff, m));
      if (frame) ex.conn->send(std::move(*frame));
      core.counters.add(core.counters.reqBodyBytes, m);
      core.counters.noteInflight(ex.state.inflight());
      ex.pieceOff += m;
    }
    nextBodyPiece();
  }

  void leaveBodyUnread() {
    ex_->bodyLeftUnread = true;
    ex_->relay.bodyLeftUnread();
    respond();
  }

  void respond() {
    ex_->phase = Phase::Response;
    pump();
  }

  // Feeds the stream's events to the relay while nothing is being written.
  void pump() {
    if (!ex_ || writing_) return;
    switch (ex_->phase) {
      case Phase::Continue:
      case Phase::Body:
        return;  // the body read in flight looks at the events when it ends
      case Phase::Credit:
        answerBy_.clear();
        sendPiece();
        return;
      case Phase::Response:
        break;
    }
    for (;;) {
      std::optional<HttpEvent> ev = ex_->state.take();
      if (!ev && visitorGone_) ev = HttpEvent{HttpEvent::VisitorGone, 0, {}, {}};
      if (!ev) {
        if (!out_.empty()) {
          writeOut(false);
          return;
        }
        // Waiting for the client, not the other way round: the visitor's
        // connection is watched for its end instead.
        this->disarm();
        answerBy_.after(kAnswerTimeout);
        watchVisitor();
        return;
      }
      answerBy_.clear();
      if (!carry(ex_->relay.onEvent(std::move(*ev), ex_->state.violated()))) return;
    }
  }

  // Carries out a step of the relay. Returns true when the next event may be
  // fed; false when a write or the end of the exchange is under way.
  bool carry(Step s) {
    Exchange& ex = *ex_;
    Core& core = ctx_.core;
    if (s.headWritten) ex.headWritten = true;
    // Before the Credit goes out: the client may send more at once.
    ex.state.consumed(s.granted);
    if (s.granted > 0) core.counters.add(core.counters.creditGranted, s.granted);
    if (s.violation) {
      core.counters.add(core.counters.creditViolations);
      core.log(fmt(
          "burrowgate-devservice: tunnel %s: stream %d: response body beyond the granted window",
          ex.conn->tunnelId(), static_cast<int>(ex.sid)));
    }
    for (std::string& f : s.toClient) ex.conn->send(std::move(f));
    if (s.resets > 0) core.counters.add(core.counters.rstSent, s.resets);
    if (s.write) {
      out_.push_back(std::move(s.toVisitor));
      if (s.headWritten) {
        // The head waits for the body bytes queued behind it, to leave with
        // them in one write; a failure of that write ends the stream as the
        // head's own would have.
        return carry(ex.relay.onWritten(true, ex.state.violated()));
      }
      writeOut(true);
      return false;
    }
    if (s.then == Step::Then::NextEvent) return true;
    if (s.page) out_.push_back(textAnswer(ex.version, s.page->first, s.page->second, true));
    end_ = s.page ? Step::Then::Close : s.then;
    if (!out_.empty()) {
      writeOut(false);
    } else {
      endExchange();
    }
    return false;
  }

  // Writes what is queued for the visitor; `ack`: the relay waits to hear how
  // the write went.
  void writeOut(bool ack) {
    Core& core = ctx_.core;
    writing_ = true;
    core.counters.add(core.counters.visitorWrites);
    bufs_.clear();
    for (const std::string& b : out_) bufs_.push_back(net::buffer(b));
    this->idle();
    net::async_write(stream_, bufs_,
                     [self = this->self(), ack](boost::system::error_code ec, size_t) {
                       self->onOutWritten(!ec, ack);
                     });
  }

  void onOutWritten(bool ok, bool ack) {
    Core& core = ctx_.core;
    writing_ = false;
    core.counters.visitorWrites.fetch_sub(1, std::memory_order_relaxed);
    out_.clear();
    if (end_) {
      endExchange();
      return;
    }
    if (ack) {
      if (!carry(ex_->relay.onWritten(ok, ex_->state.violated()))) return;
    }
    pump();
  }

  // The exchange is over: its stream closes, its log line is written, and the
  // connection serves the next request or closes.
  void endExchange() {
    Exchange& ex = *ex_;
    answerBy_.clear();
    ex.conn->closeStream(ex.sid);
    ctx_.core.log(fmt("burrowgate-devservice: tunnel %s: stream %d: %s %s -> %s, %d body bytes",
                      ex.conn->tunnelId(), static_cast<int>(ex.sid), ex.method,
                      jsSlice(ex.target, 200), ex.relay.outcome(), ex.relay.written()));
    bool keepAlive = end_ == Step::Then::KeepAlive;
    end_.reset();
    auto keep = std::move(ex.keep);  // this connection lives to the end of this call
    ex_.reset();
    if (!keepAlive) {
      closeSocket(stream_);
      return;
    }
    if (reading_) {
      // The read that watched the visitor takes the next head's first bytes.
      headAfterWatch_ = true;
      return;
    }
    this->readHead();
  }

  // While the client answers, a read on the visitor's connection finds out
  // when the visitor goes away (and keeps what a pipelining visitor sends).
  void watchVisitor() {
    if (reading_ || visitorGone_) return;
    bool discard = ex_->bodyLeftUnread;  // the connection closes after this request
    if (!discard && buf_.size() >= kMaxRequestHead) return;
    reading_ = true;
    auto into = discard ? net::buffer(scratch_) : buf_.prepare(16384);
    stream_.async_read_some(into, [self = this->self(), discard](boost::system::error_code ec,
                                                                 size_t n) {
      self->onWatchRead(ec, n, discard);
    });
  }

  void onWatchRead(boost::system::error_code ec, size_t n, bool discard) {
    reading_ = false;
    if (!discard) buf_.commit(n);
    if (headAfterWatch_) {
      headAfterWatch_ = false;
      if (ec) {
        closeSocket(stream_);
        return;
      }
      this->readHead();
      return;
    }
    if (ec) visitorGone_ = true;
    if (!ex_ || ex_->phase != Phase::Response || writing_) return;
    if (visitorGone_) {
      pump();
    } else if (discard) {
      watchVisitor();
    }
    // Otherwise the visitor sent its next request (it has the whole answer
    // and the client's end is on its way): it is not gone, and no read may
    // be pending when that request is read.
  }

  void onAnswerTimeout() {
    if (!ex_) return;
    if (ex_->phase == Phase::Credit) {
      // No credit in time: the rest of the body stays unread and the answer
      // is waited for.
      leaveBodyUnread();
      return;
    }
    if (ex_->phase == Phase::Response && !writing_) carry(ex_->relay.onNoAnswer());
  }

  std::optional<RequestParser> parser_;
  std::optional<Exchange> ex_;
  uint64_t exchanges_ = 0;
  Deadline answerBy_;  // how long the client may take to answer or to grant credit
  std::vector<char> piece_;
  std::vector<std::string> out_;  // bytes for the visitor, written together
  std::vector<net::const_buffer> bufs_;
  std::optional<Step::Then> end_;  // set once the exchange's end waits for a write
  char scratch_[4096];
  bool writing_ = false;
  bool reading_ = false;
  bool visitorGone_ = false;
  bool headAfterWatch_ = false;
  bool pumpWanted_ = false;
};

}  // namespace

template <class Stream>
void serveVisitor(ServerContext& ctx, Stream stream, std::shared_ptr<void> slot,
                  tcp::endpoint remote) {
  std::make_shared<VisitorHttp<Stream>>(ctx, std::move(stream), std::move(slot), remote)->start();
}

template void serveVisitor<PlainStream>(ServerContext&, PlainStream, std::shared_ptr<void>,
                                        tcp::endpoint);
template void serveVisitor<TlsStream>(ServerContext&, TlsStream, std::shared_ptr<void>,
                                      tcp::endpoint);

}  // namespace bgt::devservice
