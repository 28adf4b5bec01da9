// Internal plumbing of the service's servers: the stream types (plain TCP and
// TLS over it), the asynchronous WebSocket session that implements WsPeer, the
// registry of open sockets that stop() shuts down, and the entry points of the
// API and visitor listeners. Heavy to compile: include only from the service's
// server .cpp files.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "devservice/control.h"
#include "devservice/core.h"

namespace bgt::devservice {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Open sockets of the blocking connection threads, so that stopping the service
// can wake every thread blocked in a read or a write, and their deadlines: a
// blocking read ignores a socket's receive time-out, so a socket whose deadline
// passes is shut down instead, which ends whatever read or write blocks on it.
//
// Thread safety: safe.
class SocketTracker {
 public:
  using Clock = std::chrono::steady_clock;

  // Tracks `fd` until remove(); remove it before the socket is closed, so that
  // a shutdown never reaches a descriptor that was reused meanwhile.
  uint64_t add(int fd);
  void remove(uint64_t id);
  // Shuts the socket down at `at`; Clock::time_point::max() lifts the deadline.
  void setDeadline(uint64_t id, Clock::time_point at);
  // True once the socket's deadline passed and shut it down.
  bool timedOut(uint64_t id);
  // Enforces the deadlines until shutdownAll(). Blocks: runs on a thread of its own.
  void watch();
  // Shuts down every tracked socket, and every socket added later.
  void shutdownAll();

 private:
  struct Entry {
    int fd;
    Clock::time_point deadline = Clock::time_point::max();
    bool timedOut = false;
  };
  Mutex mu_;
  CondVar cv_;
  uint64_t next_ GUARDED_BY(mu_) = 1;
  bool stopping_ GUARDED_BY(mu_) = false;
  Clock::time_point wakeAt_ GUARDED_BY(mu_) = Clock::time_point::max();  // watch()'s next look
  std::map<uint64_t, Entry> socks_ GUARDED_BY(mu_);
};

// What the connection threads share.
struct ServerContext {
  Core& core;
  net::io_context& ioc;
  SocketTracker& tracker;
};

// One accepted connection as its thread serves it: the deadline of its socket
// and its place under the listener's connection cap. A deadline is armed
// whenever the thread reads from or writes to the connection; it is lifted only
// while the thread waits for a tunnel client, and once a WebSocket session has
// taken the socket over (the session then keeps the place under the cap).
//
// Thread safety: unsafe; used by the connection's thread only.
class Connection {
 public:
  Connection(ServerContext& ctx, int fd, std::shared_ptr<void> slot)
      : ctx_(ctx), id_(ctx.tracker.add(fd)), slot_(std::move(slot)) {}
  ~Connection() { ctx_.tracker.remove(id_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next read or write must make progress within the idle limit.
  void idle() { arm(ctx_.core.options().idleTimeout, false); }
  // The request head (or the TLS handshake) must be complete within the head
  // limit from now.
  void head() { arm(ctx_.core.options().headerTimeout, true); }
  void disarm() { ctx_.tracker.setDeadline(id_, SocketTracker::Clock::time_point::max()); }
  // Whether a deadline ended the connection, and which: "idle" or "head".
  std::string_view timedOut() {
    if (!ctx_.tracker.timedOut(id_)) return {};
    return headArmed_ ? "head" : "idle";
  }
  const std::shared_ptr<void>& slot() const { return slot_; }

 private:
  void arm(std::chrono::milliseconds limit, bool head) {
    headArmed_ = head;
    ctx_.tracker.setDeadline(id_, SocketTracker::Clock::now() + limit);
  }

  ServerContext& ctx_;
  const uint64_t id_;
  const std::shared_ptr<void> slot_;
  bool headArmed_ = false;
};

// Serves one connection of the API listener (REST, admin, control upgrade)
// until it closes or a WebSocket session takes `stream` over. Runs on the
// connection's own thread.
template <class Stream>
void serveApi(ServerContext& ctx, Connection& conn, Stream& stream, tcp::endpoint remote);

// Serves one connection of the public listener likewise.
template <class Stream>
void serveVisitor(ServerContext& ctx, Connection& conn, Stream& stream, tcp::endpoint remote);

// The native socket under a stream.
template <class Stream>
int nativeFd(Stream& s) {
  return beast::get_lowest_layer(s).socket().native_handle();
}

// Plain-text HTTP answer with Connection: close when `close`.
template <class Stream>
bool writeText(Stream& s, unsigned version, int status, std::string_view body, bool close,
               std::string_view contentType = "text/plain; charset=utf-8") {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::server, "burrowgate-devservice");
  res.set(http::field::content_type, contentType);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(body);
  res.keep_alive(!close);
  res.prepare_payload();
  beast::error_code ec;
  http::write(s, res, ec);
  return !ec;
}

// Reads a request head into `parser`, keeping its text in `head`. The idle
// limit applies until the head's first byte, the head limit from then on. A
// line that ends in a bare LF fails at once with http::error::bad_line_ending:
// such a head would never be seen complete.
template <class Stream, class Parser>
void readHead(Stream& stream, Connection& conn, beast::flat_buffer& buf, Parser& parser,
              std::string& head, beast::error_code& ec) {
  constexpr size_t kLimit = 64 * 1024;
  if (buf.size() == 0) {
    conn.idle();
  } else {
    conn.head();
  }
  size_t scanned = 0;  // bytes checked for bare LFs
  for (;;) {
    std::string_view view(static_cast<const char*>(buf.data().data()), buf.size());
    size_t end = view.find("\r\n\r\n");
    size_t headSize = end == std::string_view::npos ? view.size() : end + 4;
    for (size_t i = scanned; i < headSize; ++i) {
      if (view[i] == '\n' && (i == 0 || view[i - 1] != '\r')) {
        ec = http::error::bad_line_ending;
        return;
      }
    }
    scanned = headSize;
    if (end != std::string_view::npos) {
      head.assign(view.substr(0, headSize));
      break;
    }
    if (view.size() > kLimit) {
      ec = http::error::header_limit;
      return;
    }
    bool first = buf.size() == 0;
    size_t n = stream.read_some(buf.prepare(16384), ec);
    if (ec) {
      if (ec == net::error::eof && buf.size() == 0) ec = http::error::end_of_stream;
      return;
    }
    buf.commit(n);
    if (first) conn.head();
  }
  http::read_header(stream, buf, parser, ec);
  conn.idle();
}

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

// An accepted WebSocket driven asynchronously on its socket's strand.
template <class Stream>
class WsSession : public WsPeer, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  using Ws = websocket::stream<Stream>;
  using Clock = std::chrono::steady_clock;

  // `keep` is held as long as the session lives (a place under a connection
  // cap, for one); `live` sets its liveness checks.
  explicit WsSession(Ws ws, std::shared_ptr<void> keep = nullptr, WsLiveness live = {})
      : ws_(std::move(ws)), keep_(std::move(keep)), live_(live), tick_(ws_.get_executor()) {}

  // Starts reading. `handlers` are called on the strand.
  void run(WsHandlers handlers) {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self, h = std::move(handlers)]() mutable {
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
    net::post(ws_.get_executor(), [self, d = std::move(data), binary]() mutable {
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
    net::post(ws_.get_executor(), [self, code, r = std::move(reason)]() mutable {
      self->queueClose(code, std::move(r));
    });
  }

  void cut() override {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self] {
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
    if (h_.canRead && !h_.canRead()) {
      // Back-pressure: look again shortly instead of reading more.
      auto self = this->shared_from_this();
      runAfter(std::chrono::milliseconds(5), [self] { self->doRead(); });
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
};

// Accepts the upgrade `req` on `stream` (answering with `subprotocol` when not
// empty) and starts a session with `handlers` and the liveness checks `live`,
// which holds `keep` while it lives. Returns null when the handshake failed.
// Blocks for the handshake.
template <class Stream, class Request>
std::shared_ptr<WsPeer> acceptWebSocket(Stream&& stream, const Request& req,
                                        const std::string& subprotocol, size_t maxMessage,
                                        std::function<WsHandlers(std::shared_ptr<WsPeer>)> handlers,
                                        std::shared_ptr<void> keep, WsLiveness live = {}) {
  using S = std::decay_t<Stream>;
  websocket::stream<S> ws(std::move(stream));
  ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
    res.set(http::field::server, "burrowgate-devservice");
    if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
  }));
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(5);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(maxMessage);
  ws.auto_fragment(false);
  beast::get_lowest_layer(ws).expires_never();
  beast::error_code ec;
  ws.accept(req, ec);
  if (ec) return nullptr;
  auto session = std::make_shared<WsSession<S>>(std::move(ws), std::move(keep), live);
  WsHandlers h = handlers(session);
  session->run(std::move(h));
  return session;
}

}  // namespace bgt::devservice
