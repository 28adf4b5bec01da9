// The development tunnel service: one event loop on one thread runs both
// listeners, every connection, every control session and every timer.

#include "devservice/service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "base/format.h"
#include "base/openssl.h"
#include "devservice/api.h"
#include "devservice/control.h"
#include "devservice/loop.h"
#include "devservice/proxy.h"
#include "devservice/visitor.h"

namespace bgt::devservice {

namespace {

// What a connection past a listener's cap gets before it is closed.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Server: burrowgate-devservice\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 37\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n"
    "\r\n"
    "too many connections; try again soon\n";

// How often random tunnels are checked for expiry.
constexpr auto kExpiryTick = std::chrono::milliseconds(100);
// How long the stop waits for the connections it ended to wind down.
constexpr auto kStopGrace = std::chrono::seconds(2);

// Turns away a connection past the cap without waiting: the answer fits any
// socket buffer; with TLS there is no cheap answer and the connection is just
// closed.
void refuse(tcp::socket& sock, bool tls) {
  int fd = sock.native_handle();
  if (!tls) {
    [[maybe_unused]] ssize_t n =
        ::send(fd, kBusyAnswer.data(), kBusyAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  ::shutdown(fd, SHUT_WR);
  // Take what the peer sent already, so that the close does not reset the
  // connection under the answer.
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  beast::error_code ec;
  sock.close(ec);
}

// The listeners, for the code they share.
enum class Listener { Api, Public, Proxy };

}  // namespace

struct Service::Impl {
  Impl(Options o, std::function<void(std::string_view)> log)
      : core(std::move(o), std::move(log)), ioc(std::in_place, 1), ctx(core, *ioc) {}

  Core core;
  // Reset at the stop: destroying it destroys whatever handlers are left.
  std::optional<net::io_context> ioc;
  ServerContext ctx;
  std::optional<ssl::context> tls;
  std::optional<tcp::acceptor> apiAcc;
  std::optional<tcp::acceptor> pubAcc;
  std::optional<tcp::acceptor> proxyAcc;  // with --proxy-listen only
  tcp::endpoint apiEp;                    // where the listeners were bound
  tcp::endpoint pubEp;
  tcp::endpoint proxyEp;
  std::optional<net::steady_timer> expiry;
  std::thread loopThread;
  std::promise<void> loopEnded;
  bool stopped = false;  // stop() ran; only the stopping thread reads it

  template <Listener L>
  void accept(tcp::acceptor& acc) {
    acc.async_accept(ctx.ioc, [this, &acc](beast::error_code ec, tcp::socket sock) {
      if (ctx.stopping) return;
      if (ec) {
        // Out of descriptors or a transient failure: back off briefly.
        auto t = std::make_shared<net::steady_timer>(ctx.ioc, std::chrono::milliseconds(20));
        t->async_wait([this, t, &acc](beast::error_code) {
          if (!ctx.stopping) accept<L>(acc);
        });
        return;
      }
      admit<L>(std::move(sock));
      accept<L>(acc);
    });
  }

  template <Listener L>
  void admit(tcp::socket sock) {
    std::atomic<int>& live = L == Listener::Api      ? core.load.api
                             : L == Listener::Public ? core.load.pub
                                                     : core.load.proxy;
    // The proxy speaks plain HTTP whatever the other listeners speak.
    bool plain = L == Listener::Proxy || !tls;
    if (live.load() >= core.options().maxConnections) {
      core.counters.add(core.counters.connectionsRefused);
      refuse(sock, !plain);
      return;
    }
    beast::error_code ec;
    tcp::endpoint remote = sock.remote_endpoint(ec);
    if (ec) return;
    sock.set_option(tcp::no_delay(true), ec);
    live.fetch_add(1);
    std::shared_ptr<void> slot(nullptr, [&live](void*) { live.fetch_sub(1); });
    if constexpr (L == Listener::Proxy) {
      serveProxy(ctx, PlainStream(std::move(sock)), std::move(slot), remote);
    } else if (tls) {
      TlsStream s(beast::tcp_stream(std::move(sock)), *tls);
      if constexpr (L == Listener::Api) {
        serveApi(ctx, std::move(s), std::move(slot), remote);
      } else {
        serveVisitor(ctx, std::move(s), std::move(slot), remote);
      }
    } else {
      PlainStream s(std::move(sock));
      if constexpr (L == Listener::Api) {
        serveApi(ctx, std::move(s), std::move(slot), remote);
      } else {
        serveVisitor(ctx, std::move(s), std::move(slot), remote);
      }
    }
  }

  void expiryTick() {
    expiry->expires_after(kExpiryTick);
    expiry->async_wait([this](beast::error_code ec) {
      if (ec || ctx.stopping) return;
      for (auto& conn : core.tunnels.expireDue()) {
        conn->goawayAndClose("expired", 1000, "tunnel expired");
      }
      expiryTick();
    });
  }

  // On the loop: stops accepting and ends every connection and session.
  void stopOnLoop() {
    ctx.stopping = true;
    beast::error_code ec;
    apiAcc->close(ec);
    pubAcc->close(ec);
    if (proxyAcc) proxyAcc->close(ec);
    expiry->cancel();
    // Ending the control sessions tells the visitors waiting on them.
    for (auto& conn : core.tunnels.connections()) conn->cut();
    auto live = ctx.live;  // an abort may end other connections
    for (auto& [id, abort] : live) {
      if (ctx.live.count(id)) abort();
    }
  }

  Result<tcp::acceptor> bind(const ListenAddr& a) {
    beast::error_code ec;
    auto addr = net::ip::make_address(a.host, ec);
    if (ec) return Error(fmt("cannot listen on %s: not an IP address", a.host));
    tcp::endpoint ep(addr, a.port);
    tcp::acceptor acc(*ioc);
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Error(fmt("cannot listen on %s:%d: %s", hostForURL(addr), a.port, ec.message()));
    return acc;
  }
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() { stop(); }

Result<std::unique_ptr<Service>> Service::start(Options opts,
                                                std::function<void(std::string_view)> log) {
  initOpenSSL();
  auto impl = std::make_unique<Impl>(std::move(opts), std::move(log));
  const Options& o = impl->core.options();
  if (!o.tlsCert.empty()) {
    impl->tls.emplace(ssl::context::tls_server);
    beast::error_code ec;
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1,
                           ec);
    impl->tls->use_certificate_chain_file(o.tlsCert, ec);
    if (ec) return Error(fmt("cannot use the certificate %s: %s", o.tlsCert, ec.message()));
    impl->tls->use_private_key_file(o.tlsKey, ssl::context::pem, ec);
    if (ec) return Error(fmt("cannot use the key %s: %s", o.tlsKey, ec.message()));
    impl->ctx.tls = &*impl->tls;
  }
  auto api = impl->bind(o.api);
  if (!api) return api.error();
  auto pub = impl->bind(o.pub);
  if (!pub) return pub.error();
  impl->apiAcc.emplace(std::move(*api));
  impl->pubAcc.emplace(std::move(*pub));
  if (o.proxy) {
    auto proxy = impl->bind(*o.proxy);
    if (!proxy) return proxy.error();
    impl->proxyAcc.emplace(std::move(*proxy));
    impl->proxyEp = impl->proxyAcc->local_endpoint();
  }
  impl->apiEp = impl->apiAcc->local_endpoint();
  impl->pubEp = impl->pubAcc->local_endpoint();
  impl->core.setEndpoints(impl->tls.has_value(), impl->apiEp.port(), impl->pubEp.port());

  std::unique_ptr<Service> svc(new Service(std::move(impl)));
  Impl* p = svc->impl_.get();
  if (!o.readyFile.empty()) {
    nlohmann::json j{{"api", svc->apiOrigin()},
                     {"public", svc->publicOrigin()},
                     {"apiPort", svc->apiPort()},
                     {"publicPort", svc->publicPort()},
                     {"domain", o.domain}};
    if (p->proxyAcc) {
      j["proxy"] = svc->proxyOrigin();
      j["proxyPort"] = svc->proxyPort();
    }
    // Written aside and renamed, so that a reader never sees half a file.
    std::string tmp = o.readyFile + ".tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << j.dump() << "\n";
      if (!f.flush()) {
        p->stopped = true;
        return Error(fmt("cannot write the ready file %s", o.readyFile));
      }
    }
    if (std::rename(tmp.c_str(), o.readyFile.c_str()) != 0) {
      p->stopped = true;
      return Error(fmt("cannot write the ready file %s", o.readyFile));
    }
  }
  if (o.keys.empty()) {
    p->core.log(
        "burrowgate-devservice: no API keys given: accepting any key of the form bgt_ followed "
        "by 16-128 of [A-Za-z0-9_-]");
  } else {
    p->core.log(fmt("burrowgate-devservice: accepting %d API key(s)", o.keys.size()));
  }
  p->core.log(svc->readyLine());
  p->expiry.emplace(*p->ioc);
  p->accept<Listener::Api>(*p->apiAcc);
  p->accept<Listener::Public>(*p->pubAcc);
  if (p->proxyAcc) p->accept<Listener::Proxy>(*p->proxyAcc);
  p->expiryTick();
  p->loopThread = std::thread([p] {
    p->ioc->run();
    p->loopEnded.set_value();
  });
  return svc;
}

void Service::stop() {
  Impl& p = *impl_;
  if (p.stopped) return;
  p.stopped = true;
  if (!p.loopThread.joinable()) return;
  // The loop ends by itself once every connection it ended has wound down;
  // what does not within the grace period is dropped with the loop.
  net::post(*p.ioc, [&p] { p.stopOnLoop(); });
  if (p.loopEnded.get_future().wait_for(kStopGrace) != std::future_status::ready) p.ioc->stop();
  p.loopThread.join();
  // Connections whose end did not run before the stop still hold their
  // sessions: let go of them here, so that the sessions go with the loop
  // that owns their sockets.
  for (auto& conn : p.core.tunnels.dropConnections()) conn->release();
  p.apiAcc.reset();
  p.pubAcc.reset();
  p.proxyAcc.reset();
  p.expiry.reset();
  p.ioc.reset();
  p.core.log("burrowgate-devservice: stopped");
}

uint16_t Service::apiPort() const { return impl_->apiEp.port(); }
uint16_t Service::publicPort() const { return impl_->pubEp.port(); }
uint16_t Service::proxyPort() const { return impl_->proxyAcc ? impl_->proxyEp.port() : 0; }

std::string Service::apiOrigin() const {
  return fmt("%s://%s:%d", impl_->tls ? "https" : "http", hostForURL(impl_->apiEp.address()),
             apiPort());
}

std::string Service::publicOrigin() const {
  return fmt("%s://%s:%d", impl_->tls ? "https" : "http", hostForURL(impl_->pubEp.address()),
             publicPort());
}

std::string Service::proxyOrigin() const {
  if (!impl_->proxyAcc) return "";
  return fmt("http://%s:%d", hostForURL(impl_->proxyEp.address()), proxyPort());
}

std::string Service::readyLine() const {
  std::string line = fmt("burrowgate-devservice: ready api=%s public=%s domain=%s", apiOrigin(),
                         publicOrigin(), impl_->core.options().domain);
  if (impl_->proxyAcc) line += " proxy=" + proxyOrigin();
  return line;
}

Core& Service::core() { return impl_->core; }

}  // namespace bgt::devservice
