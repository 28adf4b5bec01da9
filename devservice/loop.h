// The event loop every connection of the service lives on: the Asio names the
// service uses, what the connections share (ServerContext), the lazily
// re-armed deadline of a connection, and the part every accepted connection
// has in common (its place under the cap, its deadline, its end at the stop).
// Heavy to compile: include only from the service's server .cpp files.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "devservice/affinity.h"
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
using SteadyClock = std::chrono::steady_clock;

// What the connections on the loop share. Loop only, but for `core`.
struct ServerContext {
  ServerContext(Core& c, net::io_context& i) : core(c), ioc(i) {}

  Core& core;
  net::io_context& ioc;
  ssl::context* tls = nullptr;  // null without TLS
  LoopAffinity loop;
  // How to end each open connection and session, for the stop.
  std::map<uint64_t, std::function<void()>> live;
  uint64_t nextLive = 1;
  // How to reset each open tunnel of the proxy listener, for the admin API.
  std::map<uint64_t, std::function<void()>> proxyTunnels;
  bool stopping = false;

  // Registers `abort` until forget(); returns the registration.
  uint64_t remember(std::function<void()> abort) {
    loop.check();
    uint64_t id = nextLive++;
    live.emplace(id, std::move(abort));
    return id;
  }
  // Also from the stopping thread, as the handlers left over when the loop
  // ended are destroyed.
  void forget(uint64_t id) { live.erase(id); }
};

// A point in time after which a callback runs, on one timer that is re-armed
// lazily: moving the deadline later, or clearing it, costs no timer
// operation, which matters because a connection moves it on every read and
// write. A timer that fires early waits again for the rest.
class Deadline {
 public:
  explicit Deadline(net::io_context& ioc) : timer_(ioc) {}

  // `owner` is the object the callback belongs to: nothing runs once it is gone.
  void bind(std::weak_ptr<void> owner, std::function<void()> onExpired) {
    owner_ = std::move(owner);
    onExpired_ = std::move(onExpired);
  }
  void at(SteadyClock::time_point when) {
    at_ = when;
    if (when == SteadyClock::time_point::max()) return;
    if (armed_ && timer_.expiry() <= when) return;
    timer_.expires_at(when);
    wait();
  }
  void after(std::chrono::milliseconds d) { at(SteadyClock::now() + d); }
  void clear() { at_ = SteadyClock::time_point::max(); }
  void cancel() {
    clear();
    timer_.cancel();
  }

 private:
  void wait() {
    armed_ = true;
    timer_.async_wait([owner = owner_, this](boost::system::error_code ec) {
      auto keep = owner.lock();
      if (!keep || ec) return;  // gone, or moved (the new wait is on its way)
      armed_ = false;
      if (at_ == SteadyClock::time_point::max()) return;
      if (at_ > SteadyClock::now()) {
        timer_.expires_at(at_);
        wait();
        return;
      }
      at_ = SteadyClock::time_point::max();
      onExpired_();
    });
  }

  net::steady_timer timer_;
  std::weak_ptr<void> owner_;
  std::function<void()> onExpired_;
  SteadyClock::time_point at_ = SteadyClock::time_point::max();
  bool armed_ = false;
};

// What every accepted connection has: its place under its listener's cap
// (`slot`, handed on to a WebSocket session that takes the socket over), a
// deadline that shuts the socket down when it passes, and its registration for
// the stop. The deadline is armed whenever the connection reads from or
// writes to its peer, and lifted while it waits for a tunnel client.
class ConnBase {
 public:
  // `listener` names the listener for the log: "api", "public" or "proxy".
  ConnBase(ServerContext& ctx, std::shared_ptr<void> slot, tcp::endpoint remote,
           const char* listener)
      : ctx_(ctx),
        slot_(std::move(slot)),
        remote_(remote),
        listener_(listener),
        deadline_(ctx.ioc) {
    liveId_ = ctx_.remember([this] { abort(); });
  }
  virtual ~ConnBase();
  ConnBase(const ConnBase&) = delete;
  ConnBase& operator=(const ConnBase&) = delete;

 protected:
  // Shuts the socket down: every pending operation on it fails.
  virtual void abort() = 0;

  // Call once the object is owned by a shared_ptr.
  void bindDeadline(std::weak_ptr<void> self) {
    deadline_.bind(std::move(self), [this] {
      timedOut_ = headArmed_ ? "head" : "idle";
      abort();
    });
  }
  // The next read or write must make progress within the idle limit.
  void idle() {
    headArmed_ = false;
    deadline_.after(ctx_.core.options().idleTimeout);
  }
  // The request head (or the TLS handshake) must be complete within the
  // head limit from now.
  void head() {
    headArmed_ = true;
    deadline_.after(ctx_.core.options().headerTimeout);
  }
  void disarm() { deadline_.clear(); }
  // Gives the place under the cap to whatever takes the socket over.
  std::shared_ptr<void> takeSlot() { return std::move(slot_); }

  ServerContext& ctx_;
  std::shared_ptr<void> slot_;
  const tcp::endpoint remote_;
  const char* const listener_;

 private:
  Deadline deadline_;
  uint64_t liveId_ = 0;
  bool headArmed_ = false;
  std::string_view timedOut_;  // "head" or "idle" once a deadline ended the connection
};

// Closes a stream's socket at once; errors are of no interest.
template <class Stream>
void closeSocket(Stream& s) {
  boost::system::error_code ec;
  auto& sock = beast::get_lowest_layer(s).socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

// `a` as the host of a URL: an IPv6 address in brackets.
std::string hostForURL(const net::ip::address& a);

}  // namespace bgt::devservice
