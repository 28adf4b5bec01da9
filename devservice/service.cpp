// The development tunnel service: listeners, threads, TLS, expiry, stop.

#include "devservice/service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <list>
#include <thread>

#include "base/format.h"
#include "base/openssl.h"
#include "devservice/server_internal.h"

namespace bgt::devservice {

uint64_t SocketTracker::add(int fd) {
  MutexLock l(mu_);
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
  uint64_t id = next_++;
  socks_.emplace(id, Entry{fd});
  return id;
}

void SocketTracker::remove(uint64_t id) {
  MutexLock l(mu_);
  socks_.erase(id);
}

void SocketTracker::setDeadline(uint64_t id, Clock::time_point at) {
  MutexLock l(mu_);
  auto it = socks_.find(id);
  if (it == socks_.end() || it->second.timedOut) return;
  it->second.deadline = at;
  // Later deadlines are found when watch() next looks.
  if (at < wakeAt_) {
    wakeAt_ = at;
    cv_.broadcast();
  }
}

bool SocketTracker::timedOut(uint64_t id) {
  MutexLock l(mu_);
  auto it = socks_.find(id);
  return it != socks_.end() && it->second.timedOut;
}

void SocketTracker::watch() {
  MutexLock l(mu_);
  while (!stopping_) {
    auto now = Clock::now();
    wakeAt_ = Clock::time_point::max();
    for (auto& [id, e] : socks_) {
      if (e.deadline <= now) {
        ::shutdown(e.fd, SHUT_RDWR);
        e.timedOut = true;
        e.deadline = Clock::time_point::max();
      } else {
        wakeAt_ = std::min(wakeAt_, e.deadline);
      }
    }
    if (wakeAt_ == Clock::time_point::max()) {
      cv_.wait(mu_);
    } else {
      cv_.waitUntil(mu_, wakeAt_);
    }
  }
}

void SocketTracker::shutdownAll() {
  MutexLock l(mu_);
  stopping_ = true;
  for (const auto& [id, e] : socks_) ::shutdown(e.fd, SHUT_RDWR);
  cv_.broadcast();
}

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

// Turns away a connection past the cap without blocking the accept thread:
// the answer fits any socket buffer; with TLS there is no cheap answer and the
// connection is just closed.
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

std::string hostForURL(const net::ip::address& a) {
  return a.is_v6() ? fmt("[%s]", a.to_string()) : a.to_string();
}

}  // namespace

struct Service::Impl {
  Impl(Options o, std::function<void(std::string_view)> log)
      : core(std::move(o), std::move(log)), ioc(std::in_place, 2), ctx{core, *ioc, tracker} {}

  Core core;
  // Reset at the stop: destroying it destroys every WebSocket session left
  // with it, and with them their sockets.
  std::optional<net::io_context> ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  std::optional<ssl::context> tls;
  std::optional<tcp::acceptor> apiAcc;
  std::optional<tcp::acceptor> pubAcc;
  tcp::endpoint apiEp;  // where the listeners were bound
  tcp::endpoint pubEp;
  SocketTracker tracker;
  ServerContext ctx;
  std::thread apiThread;
  std::thread pubThread;
  std::thread expiryThread;
  std::thread watchThread;  // the sockets' deadlines

  Mutex mu;
  CondVar cv;
  bool stopping GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  struct ConnThread {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<ConnThread> conns GUARDED_BY(mu);

  bool isStopping() {
    MutexLock l(mu);
    return stopping;
  }

  template <bool Api>
  void acceptLoop(tcp::acceptor& acc) {
    std::atomic<int>& live = Api ? core.load.api : core.load.pub;
    for (;;) {
      tcp::socket sock(net::make_strand(*ioc));
      beast::error_code ec;
      acc.accept(sock, ec);
      if (isStopping()) return;
      if (ec) {
        // Out of descriptors or a transient failure: back off briefly.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      // Only this thread adds to `live`, so the check and the add need no lock.
      if (live.load() >= core.options().maxConnections) {
        core.counters.connectionsRefused.fetch_add(1, std::memory_order_relaxed);
        refuse(sock, tls.has_value());
        continue;
      }
      live.fetch_add(1);
      std::shared_ptr<void> slot(nullptr, [&live](void*) { live.fetch_sub(1); });
      auto done = std::make_shared<std::atomic<bool>>(false);
      MutexLock l(mu);
      // Reap finished connection threads as new ones come.
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->done->load()) {
          it->t.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      conns.push_back(ConnThread{
          std::thread([this, s = std::move(sock), slot = std::move(slot), done]() mutable {
            serveConn<Api>(std::move(s), std::move(slot));
            done->store(true);
          }),
          done});
    }
  }

  template <bool Api>
  void serveConn(tcp::socket sock, std::shared_ptr<void> slot) {
    int one = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    beast::error_code ec;
    tcp::endpoint remote = sock.remote_endpoint(ec);
    if (ec) return;
    // The socket is declared before the connection, so that the connection
    // leaves the tracker before the socket closes.
    std::optional<TlsStream> tlsStream;
    std::optional<PlainStream> plain;
    std::optional<Connection> conn;
    if (tls) {
      tlsStream.emplace(beast::tcp_stream(std::move(sock)), *tls);
      conn.emplace(ctx, nativeFd(*tlsStream), std::move(slot));
      conn->head();
      tlsStream->handshake(ssl::stream_base::server, ec);
      if (!ec) {
        if constexpr (Api) {
          serveApi(ctx, *conn, *tlsStream, remote);
        } else {
          serveVisitor(ctx, *conn, *tlsStream, remote);
        }
      }
    } else {
      plain.emplace(std::move(sock));
      conn.emplace(ctx, nativeFd(*plain), std::move(slot));
      if constexpr (Api) {
        serveApi(ctx, *conn, *plain, remote);
      } else {
        serveVisitor(ctx, *conn, *plain, remote);
      }
    }
    if (std::string_view which = conn->timedOut(); !which.empty()) {
      core.counters.timeouts.fetch_add(1, std::memory_order_relaxed);
      core.log(fmt("burrowgate-devservice: %s connection from %s closed: %s",
                   Api ? "api" : "public", hostForURL(remote.address()),
                   which == "head" ? "request head not complete in time" : "idle too long"));
    }
  }

  void expiryLoop() {
    for (;;) {
      {
        MutexLock l(mu);
        if (!stopping) cv.waitFor(mu, std::chrono::milliseconds(100));
        if (stopping) return;
      }
      for (auto& conn : core.expireDue()) conn->goawayAndClose("expired", 1000, "tunnel expired");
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
  }
  auto api = impl->bind(o.api);
  if (!api) return api.error();
  auto pub = impl->bind(o.pub);
  if (!pub) return pub.error();
  impl->apiAcc.emplace(std::move(*api));
  impl->pubAcc.emplace(std::move(*pub));
  impl->apiEp = impl->apiAcc->local_endpoint();
  impl->pubEp = impl->pubAcc->local_endpoint();
  impl->core.setEndpoints(impl->tls.has_value(), impl->apiAcc->local_endpoint().port(),
                          impl->pubAcc->local_endpoint().port());

  std::unique_ptr<Service> svc(new Service(std::move(impl)));
  Impl* p = svc->impl_.get();
  if (!o.readyFile.empty()) {
    nlohmann::json j{{"api", svc->apiOrigin()},
                     {"public", svc->publicOrigin()},
                     {"apiPort", svc->apiPort()},
                     {"publicPort", svc->publicPort()},
                     {"domain", o.domain}};
    // Written aside and renamed, so that a reader never sees half a file.
    std::string tmp = o.readyFile + ".tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << j.dump() << "\n";
      if (!f.flush()) return Error(fmt("cannot write the ready file %s", o.readyFile));
    }
    if (std::rename(tmp.c_str(), o.readyFile.c_str()) != 0) {
      return Error(fmt("cannot write the ready file %s", o.readyFile));
    }
  }
  p->work.emplace(p->ioc->get_executor());
  for (int i = 0; i < 2; ++i) p->ioThreads.emplace_back([p] { p->ioc->run(); });
  p->apiThread = std::thread([p] { p->acceptLoop<true>(*p->apiAcc); });
  p->pubThread = std::thread([p] { p->acceptLoop<false>(*p->pubAcc); });
  p->expiryThread = std::thread([p] { p->expiryLoop(); });
  p->watchThread = std::thread([p] { p->tracker.watch(); });
  if (o.keys.empty()) {
    p->core.log(
        "burrowgate-devservice: no API keys given: accepting any key of the form bgt_ followed "
        "by 16-128 of [A-Za-z0-9_-]");
  } else {
    p->core.log(fmt("burrowgate-devservice: accepting %d API key(s)", o.keys.size()));
  }
  p->core.log(svc->readyLine());
  return svc;
}

void Service::stop() {
  Impl& p = *impl_;
  {
    MutexLock l(p.mu);
    if (p.stopped) return;
    p.stopped = true;
    p.stopping = true;
    p.cv.broadcast();
  }
  // Wake the blocked accept() calls.
  ::shutdown(p.apiAcc->native_handle(), SHUT_RDWR);
  ::shutdown(p.pubAcc->native_handle(), SHUT_RDWR);
  // A start that failed after binding has no threads to join.
  for (std::thread* t : {&p.apiThread, &p.pubThread, &p.expiryThread}) {
    if (t->joinable()) t->join();
  }
  beast::error_code ec;
  p.apiAcc->close(ec);
  p.pubAcc->close(ec);
  // Wake every blocked connection thread, and end every control connection so
  // that visitors waiting on one hear of it.
  p.tracker.shutdownAll();
  if (p.watchThread.joinable()) p.watchThread.join();
  for (auto& conn : p.core.connections()) conn->cut();
  std::list<Impl::ConnThread> conns;
  {
    MutexLock l(p.mu);
    conns.swap(p.conns);
  }
  for (auto& c : conns) c.t.join();
  p.work.reset();
  p.ioc->stop();
  for (auto& t : p.ioThreads) t.join();
  // Connections whose end did not run before the stop still hold their
  // sessions: let go of them here, so that the sessions go with the I/O
  // context that owns their sockets.
  for (auto& conn : p.core.dropConnections()) conn->release();
  p.work.reset();
  p.apiAcc.reset();
  p.pubAcc.reset();
  p.ioc.reset();
  p.core.log("burrowgate-devservice: stopped");
}

uint16_t Service::apiPort() const { return impl_->apiEp.port(); }
uint16_t Service::publicPort() const { return impl_->pubEp.port(); }

std::string Service::apiOrigin() const {
  return fmt("%s://%s:%d", impl_->tls ? "https" : "http", hostForURL(impl_->apiEp.address()),
             apiPort());
}

std::string Service::publicOrigin() const {
  return fmt("%s://%s:%d", impl_->tls ? "https" : "http", hostForURL(impl_->pubEp.address()),
             publicPort());
}

std::string Service::readyLine() const {
  return fmt("burrowgate-devservice: ready api=%s public=%s domain=%s", apiOrigin(), publicOrigin(),
             impl_->core.options().domain);
}

Core& Service::core() { return impl_->core; }

}  // namespace bgt::devservice
