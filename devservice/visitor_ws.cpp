// A visitor's WebSocket: the upgrade goes to the tunnel client as WsOpen on a
// stream of its own; once the client accepts it, the visitor's WebSocket is
// opened and messages flow both ways over the stream, on the event loop.

#include <algorithm>

#include "base/format.h"
#include "devservice/http_conn.h"
#include "devservice/http_head.h"
#include "devservice/stream_relay.h"
#include "devservice/visitor.h"
#include "devservice/ws_session.h"

namespace bgt::devservice {

namespace {

constexpr auto kWsAcceptTimeout = std::chrono::seconds(30);
constexpr size_t kWsQueueLimit = 16 * 1024 * 1024;  // towards one visitor

void sendRst(Core& core, ControlConn& conn, uint32_t sid, int code, std::string_view reason) {
  conn.send(encodeRst(sid, code, reason));
  core.counters.add(core.counters.rstSent);
}

// The visitor side of one WebSocket stream: the stream's state, the visitor's
// WebSocket once it is open, and whoever waits for the upgrade's answer.
//
// Thread safety: owned by the event loop.
class WsChannel : public StreamChannel, public std::enable_shared_from_this<WsChannel> {
 public:
  WsChannel(Core& core, std::shared_ptr<ControlConn> conn) : core_(core), conn_(std::move(conn)) {}

  void setSid(uint32_t sid) { state_.setSid(sid); }
  uint32_t sid() const { return state_.sid(); }
  WsRelay::Answer answer() const { return state_.answer(); }
  const std::string& protocol() const { return state_.protocol(); }
  int refusalCode() const { return state_.refusalCode(); }
  const std::string& refusalReason() const { return state_.refusalReason(); }
  // `fn` runs once the client answered the upgrade (or the tunnel went).
  void whenAnswered(std::function<void()> fn) { onAnswered_ = std::move(fn); }

  void onFrame(const Frame& f) override { apply(state_.onFrame(f)); }
  void onGone() override { apply(state_.onGone()); }

  // The visitor's WebSocket is open: deliver what came meanwhile.
  void attach(const std::shared_ptr<WsPeer>& peer) {
    peer_ = peer;
    apply(state_.onAttached());
  }

  WsHandlers handlers() {
    // The session owns the handlers; they hold the channel, which holds the
    // connection: the cycle ends when the session reports its end.
    auto self = shared_from_this();
    WsHandlers h;
    h.onMessage = [self](std::string data, bool binary) {
      auto frame = encodeWsData(self->sid(), data, binary);
      if (frame) self->conn_->send(std::move(*frame));
    };
    h.onClose = [self](int code, std::string reason) { self->onVisitorClosed(code, reason); };
    // Back-pressure: the visitor is not read while the control connection
    // has too much queued for the client.
    h.canRead = [self] { return self->conn_->queuedBytes() < kControlQueueLimit; };
    h.onPaused = [self](std::function<void()> resume) {
      self->conn_->whenDrained(std::move(resume));
    };
    return h;
  }

 private:
  // Carries a step out, in order.
  void apply(WsRelay::Step s) {
    if (s.answered && onAnswered_) std::exchange(onAnswered_, nullptr)();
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
    if (s.resets > 0) core_.counters.add(core_.counters.rstSent, s.resets);
  }

  void onVisitorClosed(int code, const std::string& reason) {
    uint32_t sid = state_.sid();
    peer_.reset();
    apply(state_.onVisitorClosed(code, reason));
    conn_->closeStream(sid);
    core_.log(fmt("burrowgate-devservice: tunnel %s: websocket stream %d closed (%d)",
                  conn_->tunnelId(), static_cast<int>(sid), code));
  }

  Core& core_;
  const std::shared_ptr<ControlConn> conn_;
  WsRelay state_ = WsRelay(0, kWsQueueLimit);
  std::function<void()> onAnswered_;
  // Weak: the session owns the channel through its handlers, not the other
  // way round, so that a session dropped at the stop takes its socket along.
  std::weak_ptr<WsPeer> peer_;
};

// A visitor's connection between its upgrade request and the client's answer.
// It never reads a head: the visitor's connection read that already.
template <class Stream>
class VisitorUpgrade : public HttpConn<VisitorUpgrade<Stream>, Stream> {
  using Base = HttpConn<VisitorUpgrade<Stream>, Stream>;
  using Base::ctx_;

 public:
  VisitorUpgrade(ServerContext& ctx, Stream stream, std::shared_ptr<void> slot,
                 tcp::endpoint remote, std::shared_ptr<http::request<http::empty_body>> req,
                 HeaderPairs headers, std::shared_ptr<ControlConn> conn)
      : Base(ctx, std::move(stream), std::move(slot), remote, "public"),
        req_(std::move(req)),
        headers_(std::move(headers)),
        conn_(std::move(conn)),
        answerBy_(ctx.ioc) {}

  void onHead(size_t) {}

  void start() {
    Core& core = ctx_.core;
    this->bindDeadline(this->weak_from_this());
    protocols_ = splitList((*req_)[http::field::sec_websocket_protocol]);
    std::string target(req_->target());
    std::string open = encodeWsOpen(0, protocols_, target, headers_);
    if (int st = headLimitStatus("GET", target, headers_, open.size()); st != 0) {
      this->answerAndClose(
          textAnswer(req_->version(), st, "request head too large to tunnel\n", true));
      return;
    }
    ch_ = std::make_shared<WsChannel>(core, conn_);
    sid_ = conn_->openStream(ch_);
    if (sid_ == 0) {
      this->answerAndClose(textAnswer(req_->version(), 502, "tunnel offline\n", true));
      return;
    }
    ch_->setSid(sid_);
    for (int i = 0; i < 4; ++i) open[1 + i] = static_cast<char>(sid_ >> (24 - 8 * i));
    conn_->send(std::move(open));
    // The visitor waits for the client, not the other way round.
    this->disarm();
    auto self = this->self();
    ch_->whenAnswered([self] { self->onAnswer(); });
    answerBy_.bind(this->weak_from_this(), [this] { onAnswer(); });
    answerBy_.after(kWsAcceptTimeout);
    keep_ = self;  // until the answer, nothing else holds this connection
  }

 private:
  void onAnswer() {
    if (answered_) return;
    answered_ = true;
    answerBy_.cancel();
    ch_->whenAnswered(nullptr);
    auto keep = std::move(keep_);
    Core& core = ctx_.core;
    WsRelay::Answer answer = ch_->answer();
    unsigned version = req_->version();
    if (answer != WsRelay::Answer::Accepted) {
      conn_->closeStream(sid_);
      if (answer == WsRelay::Answer::Waiting) {
        sendRst(core, *conn_, sid_, 504, "no answer to the websocket upgrade");
        this->answerAndClose(textAnswer(version, 504, "the tunnel client did not answer\n", true));
        return;
      }
      // A refusal in the 4xx range is the client's answer to the visitor
      // (a login it asks for, say), passed on as it is.
      if (int code = ch_->refusalCode();
          answer == WsRelay::Answer::Refused && code >= 400 && code <= 499) {
        this->answerAndClose(textAnswer(version, code, ch_->refusalReason() + "\n", true));
        return;
      }
      this->answerAndClose(textAnswer(version, 502,
                                      answer == WsRelay::Answer::Refused
                                          ? "the tunnel client could not open the websocket\n"
                                          : "tunnel offline\n",
                                      true));
      return;
    }
    // The client may only pick one of the subprotocols the visitor offered.
    const std::string& chosen = ch_->protocol();
    if (!chosen.empty() &&
        (!validHeaderName(chosen) ||
         std::find(protocols_.begin(), protocols_.end(), chosen) == protocols_.end())) {
      conn_->closeStream(sid_);
      sendRst(core, *conn_, sid_, 502, "bad subprotocol");
      this->answerAndClose(
          textAnswer(version, 502, "the tunnel client chose a bad subprotocol\n", true));
      return;
    }
    const Options& o = core.options();
    acceptWebSocket<Stream>(
        ctx_, this->takeStream(), req_, chosen, kMaxWsMessage, this->takeSlot(),
        WsLiveness{o.wsIdleTimeout, o.wsPingInterval, o.wsPongTimeout},
        [&core, ch = ch_, conn = conn_, sid = sid_](std::shared_ptr<WsPeer> peer) {
          if (!peer) {
            conn->closeStream(sid);
            sendRst(core, *conn, sid, 499, "visitor went away");
            return WsHandlers{};
          }
          ch->attach(peer);
          core.log(fmt("burrowgate-devservice: tunnel %s: websocket stream %d open",
                       conn->tunnelId(), static_cast<int>(sid)));
          return ch->handlers();
        });
  }

  const std::shared_ptr<http::request<http::empty_body>> req_;
  const HeaderPairs headers_;
  const std::shared_ptr<ControlConn> conn_;
  std::vector<std::string> protocols_;
  std::shared_ptr<WsChannel> ch_;
  uint32_t sid_ = 0;
  Deadline answerBy_;
  std::shared_ptr<VisitorUpgrade> keep_;
  bool answered_ = false;
};

}  // namespace

template <class Stream>
void upgradeVisitor(ServerContext& ctx, Stream stream,
                    std::shared_ptr<http::request<http::empty_body>> req, HeaderPairs headers,
                    std::shared_ptr<ControlConn> conn, std::shared_ptr<void> slot,
                    tcp::endpoint remote) {
  std::make_shared<VisitorUpgrade<Stream>>(ctx, std::move(stream), std::move(slot), remote,
                                           std::move(req), std::move(headers), std::move(conn))
      ->start();
}

template void upgradeVisitor<PlainStream>(ServerContext&, PlainStream,
                                          std::shared_ptr<http::request<http::empty_body>>,
                                          HeaderPairs, std::shared_ptr<ControlConn>,
                                          std::shared_ptr<void>, tcp::endpoint);
template void upgradeVisitor<TlsStream>(ServerContext&, TlsStream,
                                        std::shared_ptr<http::request<http::empty_body>>,
                                        HeaderPairs, std::shared_ptr<ControlConn>,
                                        std::shared_ptr<void>, tcp::endpoint);

}  // namespace bgt::devservice
