// A WebSocket session over Beast's WebSocket stream, for the visitors'
// WebSockets: messages both ways, back-pressure by completion, and the
// liveness checks that free the place of a visitor who went quiet.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>

#include "devservice/control.h"
#include "devservice/loop.h"

namespace bgt::devservice {

// The checks that free the place of a WebSocket whose peer went quiet or
// away. Without a message either way for `idle` the session is closed; a ping
// goes out every `pingEvery`, and a ping left unanswered for `pongWithin`
// closes it too; both closes use 1001. A close that cannot get out within
// `pongWithin` (a peer that reads nothing) drops the connection. A zero
// duration switches its check off; all zero (the default): no checks.
struct WsLiveness {
  std::chrono::milliseconds idle{0};
  std::chrono::milliseconds pingEvery{0};
  std::chrono::milliseconds pongWithin{0};
};

// An accepted WebSocket driven asynchronously on its socket's executor: the
// visitor's WebSocket in the service, and the tests' own client. Sends, closes
// and cuts may come from any thread; on the executor's thread they run at once.
template <class Stream>
class WsSession : public WsPeer, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  using Ws = websocket::stream<Stream>;
  using Clock = std::chrono::steady_clock;

  // `keep` is held as long as the session lives (a place under a connection
  // cap, for one); `live` sets its liveness checks; with `ctx`, the service's
  // stop ends the session.
  explicit WsSession(Ws ws, std::shared_ptr<void> keep = nullptr, WsLiveness live = {},
                     ServerContext* ctx = nullptr)
      : ws_(std::move(ws)),
        keep_(std::move(keep)),
        live_(live),
        tick_(ws_.get_executor()),
        ctx_(ctx) {
    if (ctx_) liveId_ = ctx_->remember([this] { dropSocket(); });
  }
  ~WsSession() override {
    if (ctx_) ctx_->forget(liveId_);
  }

  // Starts reading. `handlers` are called on the session's executor.
  void run(WsHandlers handlers) {
    auto self = this->shared_from_this();
    net::dispatch(ws_.get_executor(), [self, h = std::move(handlers)]() mutable {
      self->h_ = std::move(h);
      // The peer's close frame ends the session for its handlers at once: the
      // read itself completes only once the peer lets go of the connection.
      WsSession* raw = self.get();
      self->ws_.control_callback([raw](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) raw->report(websocket::error::closed);
        // Any pong answers every ping sent so far.
        if (kind == websocket::frame_type::pong) raw->unansweredSince_.reset();
      });
      self->lastMessage_ = self->lastPing_ = Clock::now();
      self->armLiveness();
      self->doRead();
    });
  }

  void send(std::string data, bool binary) override {
    queued_.fetch_add(data.size(), std::memory_order_relaxed);
    auto self = this->shared_from_this();
    net::dispatch(ws_.get_executor(), [self, d = std::move(data), binary]() mutable {
      if (self->closeQueued_ || self->done_) {
        self->queued_.fetch_sub(d.size(), std::memory_order_relaxed);
        return;
      }
      self->q_.push_back(Item{std::move(d), binary, false, 0, {}});
      self->writeNext();
    });
  }

  void close(int code, std::string reason) override {
    auto self = this->shared_from_this();
    net::dispatch(ws_.get_executor(), [self, code, r = std::move(reason)]() mutable {
      self->queueClose(code, std::move(r));
    });
  }

  void cut() override {
    auto self = this->shared_from_this();
    net::dispatch(ws_.get_executor(), [self] {
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    });
  }

  size_t queuedBytes() const override { return queued_.load(std::memory_order_relaxed); }

  void runAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto t = std::make_shared<net::steady_timer>(ws_.get_executor(), delay);
    t->async_wait([t, fn = std::move(fn)](beast::error_code ec) {
      if (!ec) fn();
    });
  }

 private:
  struct Item {
    std::string data;
    bool binary = true;
    bool isClose = false;
    int code = 0;
    std::string reason;
  };

  void doRead() {
    if (done_) return;
    if (h_.canRead && !h_.canRead() && h_.onPaused) {
      // Back-pressure: no more reading until the handlers resume it. The
      // resumption holds the session: with no read pending, nothing else
      // may.
      h_.onPaused([self = this->shared_from_this()] { self->doRead(); });
      return;
    }
    auto self = this->shared_from_this();
    ws_.async_read(buf_, [self](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      finish(ec);
      return;
    }
    lastMessage_ = Clock::now();
    std::string data = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    bool binary = ws_.got_binary();
    if (h_.onMessage && !closeQueued_) h_.onMessage(std::move(data), binary);
    doRead();
  }

  void writeNext() {
    if (writing_ || q_.empty() || done_) return;
    writing_ = true;
    auto self = this->shared_from_this();
    Item& it = q_.front();
    if (it.isClose) {
      websocket::close_reason cr;
      cr.code = static_cast<websocket::close_code>(it.code);
      cr.reason = it.reason;
      ownCode_ = it.code;
      ownReason_ = it.reason;
      ws_.async_close(cr, [self](beast::error_code ec) {
        self->writing_ = false;
        self->q_.clear();
        if (ec) self->dropSocket();
      });
      return;
    }
    ws_.binary(it.binary);
    ws_.async_write(net::buffer(it.data), [self](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (!self->q_.empty()) {
        self->queued_.fetch_sub(self->q_.front().data.size(), std::memory_order_relaxed);
        self->q_.pop_front();
      }
      if (ec) {
        self->dropSocket();
        return;
      }
      self->lastMessage_ = Clock::now();
      self->writeNext();
    });
  }

  void queueClose(int code, std::string reason) {
    if (closeQueued_ || done_) return;
    closeQueued_ = true;
    q_.push_back(Item{{}, false, true, code, std::move(reason)});
    if (live_.pongWithin.count() > 0) {
      // Queued behind writes that a peer who reads nothing never lets finish.
      dropAt_ = Clock::now() + live_.pongWithin;
      armLiveness();
    }
    writeNext();
  }

  // Sets the timer for the next liveness check that falls due.
  void armLiveness() {
    if (done_) return;
    Clock::time_point due = Clock::time_point::max();
    if (closeQueued_) {
      if (dropAt_) due = *dropAt_;
    } else {
      if (live_.idle.count() > 0) due = std::min(due, lastMessage_ + live_.idle);
      if (live_.pingEvery.count() > 0) due = std::min(due, lastPing_ + live_.pingEvery);
      if (unansweredSince_ && live_.pongWithin.count() > 0) {
        due = std::min(due, *unansweredSince_ + live_.pongWithin);
      }
    }
    if (due == Clock::time_point::max()) return;
    tick_.expires_at(due);
    std::weak_ptr<WsSession> weak = this->weak_from_this();
    tick_.async_wait([weak](beast::error_code ec) {
      auto self = weak.lock();
      if (!ec && self) self->onLivenessTimer();
    });
  }

  void onLivenessTimer() {
    if (done_) return;
    auto now = Clock::now();
    if (closeQueued_) {
      if (dropAt_ && now >= *dropAt_) {
        dropSocket();
        return;
      }
    } else if (live_.idle.count() > 0 && now >= lastMessage_ + live_.idle) {
      closeForLiveness("idle too long");
    } else if (unansweredSince_ && live_.pongWithin.count() > 0 &&
               now >= *unansweredSince_ + live_.pongWithin) {
      closeForLiveness("no answer to ping");
    } else if (live_.pingEvery.count() > 0 && now >= lastPing_ + live_.pingEvery) {
      sendPing(now);
    }
    armLiveness();
  }

  void closeForLiveness(std::string reason) {
    // The handlers hear this code even when the close frame never gets out.
    ownCode_ = 1001;
    ownReason_ = reason;
    queueClose(1001, std::move(reason));
  }

  void sendPing(Clock::time_point now) {
    lastPing_ = now;
    if (pinging_) return;  // the last ping still waits to be written
    if (!unansweredSince_) unansweredSince_ = now;
    pinging_ = true;
    auto self = this->shared_from_this();
    ws_.async_ping({}, [self](beast::error_code) { self->pinging_ = false; });
  }

  void dropSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Tells the handlers how the session ended, once.
  void report(beast::error_code ec) {
    if (reported_) return;
    reported_ = true;
    int code = 1006;
    std::string reason;
    if (ownCode_ != 0) {
      code = ownCode_;
      reason = ownReason_;
    } else if (ec == websocket::error::closed) {
      code = static_cast<int>(ws_.reason().code);
      reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      if (code == 0) code = 1005;
    } else if (ec == websocket::error::message_too_big) {
      code = 1009;
      reason = "message too big";
    } else if (ec == websocket::error::bad_opcode || ec == websocket::error::bad_frame_payload ||
               ec == websocket::error::bad_unmasked_frame) {
      code = 1002;
      reason = ec.message();
    }
    auto h = std::move(h_);
    h_ = WsHandlers{};
    if (h.onClose) h.onClose(code, std::move(reason));
  }

  void finish(beast::error_code ec) {
    if (done_) return;
    done_ = true;
    tick_.cancel();
    for (const Item& it : q_) queued_.fetch_sub(it.data.size(), std::memory_order_relaxed);
    if (!writing_) q_.clear();
    report(ec);
    if (!closeQueued_) dropSocket();
  }

  Ws ws_;
  const std::shared_ptr<void> keep_;
  const WsLiveness live_;
  net::steady_timer tick_;         // the next liveness check
  Clock::time_point lastMessage_;  // the last message either way
  Clock::time_point lastPing_;
  std::optional<Clock::time_point> unansweredSince_;  // the oldest ping without a pong
  std::optional<Clock::time_point> dropAt_;  // when a close that did not get out drops the socket
  bool pinging_ = false;
  beast::flat_buffer buf_;
  WsHandlers h_;
  std::deque<Item> q_;
  bool writing_ = false;
  bool closeQueued_ = false;
  bool done_ = false;
  bool reported_ = false;
  int ownCode_ = 0;
  std::string ownReason_;
  std::atomic<size_t> queued_{0};
  ServerContext* const ctx_;
  uint64_t liveId_ = 0;
};

// Answers the upgrade `req` on `stream` (with `subprotocol` when not empty)
// and starts a session with the liveness checks `live` that holds `keep`
// while it lives. `done` receives the session before it reads, or null when
// the handshake failed, and returns its handlers.
template <class Stream>
void acceptWebSocket(ServerContext& ctx, Stream stream,
                     std::shared_ptr<http::request<http::empty_body>> req, std::string subprotocol,
                     size_t maxMessage, std::shared_ptr<void> keep, WsLiveness live,
                     std::function<WsHandlers(std::shared_ptr<WsPeer>)> done) {
  auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
  ws->set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
    res.set(http::field::server, "burrowgate-devservice");
    if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
  }));
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(5);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws->set_option(t);
  ws->read_message_max(maxMessage);
  ws->auto_fragment(false);
  beast::get_lowest_layer(*ws).expires_never();
  ws->async_accept(*req, [&ctx, ws, req, keep = std::move(keep), live,
                          done = std::move(done)](beast::error_code ec) mutable {
    if (ec) {
      done(nullptr);
      return;
    }
    auto session =
        std::make_shared<WsSession<Stream>>(std::move(*ws), std::move(keep), live, &ctx);
    WsHandlers h = done(session);
    session->run(std::move(h));
  });
}

}  // namespace bgt::devservice
