// The proxy listener's connections. A connection reads one request head; a
// CONNECT that passes its checks (and the injected fault, if any) dials the
// target, answers 200 once connected and becomes a tunnel. A tunnel has one
// buffer per direction and reads a side again only once the other side took
// all of it, so a peer that reads slowly holds the other one back instead of
// filling memory here. An end of stream from one side is passed on as a
// half-close while the other direction goes on; an error on either side ends
// both connections with a reset.

#include "devservice/proxy.h"

#include <memory>
#include <optional>
#include <string>

#include "base/format.h"
#include "devservice/http_conn.h"
#include "devservice/proxy_head.h"

namespace bgt::devservice {

namespace {

constexpr size_t kPipeBuffer = 64 * 1024;
constexpr auto kDialTimeout = std::chrono::seconds(10);

// One connection of the proxy listener, from its request head to the end of
// its tunnel.
//
// Thread safety: owned by the event loop.
class ProxyConn : public HttpConn<ProxyConn, PlainStream> {
  using Base = HttpConn<ProxyConn, PlainStream>;
  using Base::buf_;
  using Base::ctx_;
  using Base::stream_;

 public:
  ProxyConn(ServerContext& ctx, PlainStream stream, std::shared_ptr<void> slot,
            tcp::endpoint remote)
      : Base(ctx, std::move(stream), std::move(slot), remote, "proxy"),
        target_(ctx.ioc),
        resolver_(ctx.ioc),
        timer_(ctx.ioc) {
    tooLargeStatus_ = 400;
  }

  ~ProxyConn() override { leave(); }

  void start() { this->begin(); }

  // A whole request head is at the start of the buffer.
  void onHead(size_t headSize) {
    Core& core = ctx_.core;
    core.counters.add(core.counters.proxyRequests);
    req_ = parseConnect(std::string_view(static_cast<const char*>(buf_.data().data()), headSize));
    buf_.consume(headSize);
    if (req_.status != 0) {
      HeaderPairs extra;
      if (req_.status == 405) extra.emplace_back("Allow", "CONNECT");
      refuse(req_.status, req_.problem, extra);
      return;
    }
    fault_ = core.faults.takeProxy();
    if (fault_) core.counters.add(core.counters.proxyFaults);
    if (fault_ && fault_->kind == ProxyFault::Kind::Status) {
      HeaderPairs extra;
      for (const std::string& v : fault_->authenticate) extra.emplace_back("Proxy-Authenticate", v);
      refuse(fault_->status,
             fault_->status == 407 ? "proxy authentication required" : "forbidden (admin)", extra);
      return;
    }
    if (fault_ && fault_->kind == ProxyFault::Kind::Slow) {
      // The wait is the service's own: the client's limits do not run.
      this->disarm();
      timer_.expires_after(std::chrono::milliseconds(fault_->delayMs));
      timer_.async_wait([self = this->self()](boost::system::error_code ec) {
        if (!ec) self->authorize();
      });
      return;
    }
    authorize();
  }

  // Resets both connections of an open tunnel; `why` goes to the log.
  void reset(std::string_view why) {
    if (!open_ || ended_) return;
    Core& core = ctx_.core;
    core.counters.add(core.counters.proxyResets);
    core.log(fmt("burrowgate-devservice: proxy: tunnel to %s reset (%s)", req_.target, why));
    finish(true);
  }

 private:
  // One direction of a tunnel.
  struct Pipe {
    std::unique_ptr<char[]> buf;
    uint64_t bytes = 0;  // relayed so far
    bool done = false;   // its source ended and the end was passed on
  };

  tcp::socket& client() { return stream_.socket(); }

  void abort() override {
    resolver_.cancel();
    timer_.cancel();
    boost::system::error_code ec;
    target_.close(ec);
    Base::abort();
  }

  void refuse(int status, std::string_view why, const HeaderPairs& extra = {}) {
    ctx_.core.log(fmt("burrowgate-devservice: proxy: %s from %s answered %d",
                      req_.target.empty() ? std::string("request") : "CONNECT " + req_.target,
                      hostForURL(remote_.address()), status));
    this->answerAndClose(proxyAnswer(status, std::string(why) + "\n", extra));
  }

  void authorize() {
    const std::string& credentials = ctx_.core.options().proxyAuth;
    if (!credentials.empty() &&
        !(req_.authorization && basicCredentialsMatch(*req_.authorization, credentials))) {
      refuse(407, "proxy authentication required",
             {{"Proxy-Authenticate", std::string(kBasicChallenge)}});
      return;
    }
    dial();
  }

  void dial() {
    this->idle();
    timer_.expires_after(kDialTimeout);
    timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      self->dialTimedOut_ = true;
      self->resolver_.cancel();
      boost::system::error_code e;
      self->target_.close(e);
    });
    resolver_.async_resolve(
        req_.host, std::to_string(req_.port), tcp::resolver::numeric_service,
        [self = this->self()](boost::system::error_code ec, tcp::resolver::results_type found) {
          if (ec) {
            self->onDialed(ec);
            return;
          }
          net::async_connect(
              self->target_, found,
              [self](boost::system::error_code e, const tcp::endpoint&) { self->onDialed(e); });
        });
  }

  void onDialed(boost::system::error_code ec) {
    Core& core = ctx_.core;
    timer_.cancel();
    if (dialTimedOut_) {
      refuse(504, fmt("%s did not answer in time", req_.target));
      return;
    }
    if (ec) {
      refuse(502, fmt("cannot reach %s: %s", req_.target, ec.message()));
      return;
    }
    target_.set_option(tcp::no_delay(true), ec);
    open_ = true;
    tunnelId_ = ctx_.nextLive++;
    ctx_.proxyTunnels.emplace(tunnelId_, [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->reset("admin");
    });
    core.counters.add(core.counters.proxyTunnels);
    core.counters.add(core.counters.proxyOpen);
    core.proxyTargets.add(req_.target);
    core.log(fmt("burrowgate-devservice: proxy: tunnel to %s open for %s", req_.target,
                 hostForURL(remote_.address())));
    up_.buf = std::make_unique<char[]>(kPipeBuffer);
    down_.buf = std::make_unique<char[]>(kPipeBuffer);
    this->writeAll(std::make_shared<const std::string>(kTunnelEstablished), [this](bool ok) {
      if (ended_) return;
      if (!ok) {
        finish(true);
        return;
      }
      onEstablished();
    });
    // What the client sent behind its head goes first.
    if (buf_.size() == 0) {
      pump(true);
      return;
    }
    up_.bytes += buf_.size();
    net::async_write(target_, buf_.data(),
                     [self = this->self()](boost::system::error_code e, size_t) {
                       if (self->ended_) return;
                       if (e) {
                         self->finish(true);
                         return;
                       }
                       self->buf_.consume(self->buf_.size());
                       self->pump(true);
                     });
  }

  void onEstablished() {
    if (fault_ && fault_->kind == ProxyFault::Kind::Reset) {
      timer_.expires_after(std::chrono::milliseconds(fault_->delayMs));
      timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (self && !ec) self->reset("fault");
      });
    }
    pump(false);
  }

  // Reads the next piece of one direction: `up` is client to target.
  void pump(bool up) {
    Pipe& p = up ? up_ : down_;
    tcp::socket& from = up ? client() : target_;
    from.async_read_some(net::buffer(p.buf.get(), kPipeBuffer),
                         [self = this->self(), up](boost::system::error_code ec, size_t n) {
                           self->onRead(up, ec, n);
                         });
  }

  void onRead(bool up, boost::system::error_code ec, size_t n) {
    if (ended_) return;
    Pipe& p = up ? up_ : down_;
    tcp::socket& to = up ? target_ : client();
    if (ec == net::error::eof) {
      // A half-close: the other side learns of the end and may still answer.
      to.shutdown(tcp::socket::shutdown_send, ec);
      p.done = true;
      if (up_.done && down_.done) finish(false);
      return;
    }
    if (ec) {
      finish(true);
      return;
    }
    this->idle();
    p.bytes += n;
    net::async_write(to, net::buffer(p.buf.get(), n),
                     [self = this->self(), up](boost::system::error_code e, size_t) {
                       if (self->ended_) return;
                       if (e) {
                         self->finish(true);
                         return;
                       }
                       self->idle();
                       self->pump(up);
                     });
  }

  // Ends the tunnel: with `hard`, both connections are reset (no end of
  // stream is sent); otherwise both directions ended already and the sockets
  // just close.
  void finish(bool hard) {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    this->disarm();
    boost::system::error_code ec;
    if (hard) {
      client().set_option(net::socket_base::linger(true, 0), ec);
      target_.set_option(net::socket_base::linger(true, 0), ec);
    }
    client().close(ec);
    target_.close(ec);
    if (open_) {
      ctx_.core.log(fmt("burrowgate-devservice: proxy: tunnel to %s closed, %d bytes up, %d down",
                        req_.target, up_.bytes, down_.bytes));
    }
    leave();
  }

  // The tunnel no longer counts as open.
  void leave() {
    if (tunnelId_ == 0) return;
    ctx_.proxyTunnels.erase(tunnelId_);
    ctx_.core.counters.proxyOpen.fetch_sub(1, std::memory_order_relaxed);
    tunnelId_ = 0;
  }

  tcp::socket target_;
  tcp::resolver resolver_;
  net::steady_timer timer_;  // the slow answer, the dial's limit, the reset
  ConnectRequest req_;
  std::optional<ProxyFault> fault_;
  Pipe up_;                // client to target
  Pipe down_;              // target to client
  uint64_t tunnelId_ = 0;  // its entry in ctx_.proxyTunnels while open
  bool dialTimedOut_ = false;
  bool open_ = false;   // the target was reached
  bool ended_ = false;  // the tunnel ended; handlers still on their way do nothing
};

}  // namespace

void serveProxy(ServerContext& ctx, PlainStream stream, std::shared_ptr<void> slot,
                tcp::endpoint remote) {
  std::make_shared<ProxyConn>(ctx, std::move(stream), std::move(slot), remote)->start();
}

int resetProxyTunnels(ServerContext& ctx) {
  ctx.loop.check();
  auto all = ctx.proxyTunnels;  // each reset removes its own entry
  for (auto& [id, reset] : all) reset();
  return static_cast<int>(all.size());
}

}  // namespace bgt::devservice
