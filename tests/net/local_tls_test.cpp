// The local transport over TLS against a keep-alive https server on loopback
// whose certificates are made at test time: trust through a CA file, none
// at all, names checked or sent in place of the address dialled, expired
// and foreign certificates, failures that are not about the certificate, the
// protocol offered by ALPN, and the session resumed by new connections.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "base/notification.h"
#include "net/local_http.h"
#include "net/loop.h"
#include "net/tcp.h"
#include "net/tls_client.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using AsioTcp = asio::ip::tcp;

// Every wait of a test is bounded by this.
constexpr auto kBound = 10s;

// What the server saw of one accepted connection.
struct SeenConn {
  bool handshook = false;   // the handshake completed
  bool resumed = false;     // ... with a session the client offered
  std::string offeredAlpn;  // the client's ALPN names, joined by ","
  std::string alpn;         // the one selected
  std::string sni;          // the name the client sent, if any
  int version = 0;          // the protocol version agreed
  int requests = 0;
};

// A keep-alive https server on 127.0.0.1 that answers every request head
// with "200 ok". It runs on a thread of its own and records each
// connection's handshake.
class TlsHttpServer {
 public:
  // `maxVersion`: the highest protocol version it speaks (0: the highest
  // OpenSSL knows).
  explicit TlsHttpServer(const test::PemPair& pem, int maxVersion = 0) {
    ctx_.use_certificate_chain(asio::buffer(pem.cert));
    ctx_.use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
    SSL_CTX* ctx = ctx_.native_handle();
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx, maxVersion);
    SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, this);
    // Takes the name the client sends, so that it is kept with the session
    // and shown on resumed connections too.
    SSL_CTX_set_tlsext_servername_callback(ctx, acceptName);
    AsioTcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptNext();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TlsHttpServer() {
    asio::post(ioc_, [this] {
      closeLive();
      ioc_.stop();
    });
    thread_.join();
  }

  int port() const { return port_; }

  // One entry per accepted connection, in order.
  std::vector<SeenConn> seen() {
    MutexLock lock(mu_);
    return seen_;
  }

  // Closes every open connection, as a server does that restarts or drops
  // idle connections; returns once they are closed.
  void dropAll() {
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    asio::post(ioc_, [this, closed] {
      for (auto& c : live_) {
        if (auto conn = c.lock()) {
          boost::system::error_code ignored;
          conn->stream.lowest_layer().close(ignored);
        }
      }
      live_.clear();
      closed->set_value();
    });
    ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(TlsHttpServer& s, AsioTcp::socket sock, size_t i)
        : server(s), stream(std::move(sock), s.ctx_), index(i) {}

    TlsHttpServer& server;
    asio::ssl::stream<AsioTcp::socket> stream;
    const size_t index;
    std::string in;
    std::string out;
    char buf[16384];

    void start() {
      auto self = shared_from_this();
      stream.async_handshake(
          asio::ssl::stream_base::server, [self](const boost::system::error_code& ec) {
            if (ec) return;
            self->server.noteHandshake(self->index, self->stream.native_handle());
            self->serve();
          });
    }
    // Answers every whole request head in the buffer, one at a time, then
    // reads on.
    void serve() {
      size_t end = in.find("\r\n\r\n");
      auto self = shared_from_this();
      if (end == std::string::npos) {
        stream.async_read_some(asio::buffer(buf),
                               [self](const boost::system::error_code& ec, size_t n) {
                                 if (ec) return;
                                 self->in.append(self->buf, n);
                                 self->serve();
                               });
        return;
      }
      in.erase(0, end + 4);
      server.noteRequest(index);
      out = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      asio::async_write(stream, asio::buffer(out),
                        [self](const boost::system::error_code& ec, size_t) {
                          if (!ec) self->serve();
                        });
    }
  };

  static int acceptName(SSL*, int*, void*) { return SSL_TLSEXT_ERR_OK; }

  static int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLen,
                        const unsigned char* in, unsigned int inLen, void* arg) {
    std::string names;
    for (unsigned int i = 0; i < inLen; i += 1 + in[i]) {
      if (!names.empty()) names += ",";
      names.append(reinterpret_cast<const char*>(in + i + 1), in[i]);
    }
    static_cast<TlsHttpServer*>(arg)->offered_[ssl] = names;
    static const unsigned char kOurs[] = "\x08http/1.1";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLen, kOurs, sizeof kOurs - 1, in, inLen) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  void acceptNext() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, AsioTcp::socket sock) {
      if (ec) return;
      size_t index;
      {
        MutexLock lock(mu_);
        index = seen_.size();
        seen_.emplace_back();
      }
      auto conn = std::make_shared<Conn>(*this, std::move(sock), index);
      live_.push_back(conn);
      conn->start();
      acceptNext();
    });
  }

  void noteHandshake(size_t index, SSL* ssl) {
    SeenConn s;
    s.handshook = true;
    s.resumed = SSL_session_reused(ssl) == 1;
    s.offeredAlpn = offered_[ssl];
    offered_.erase(ssl);
    const unsigned char* alpn = nullptr;
    unsigned int alpnLen = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
    s.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    s.sni = sni != nullptr ? sni : "";
    s.version = SSL_version(ssl);
    MutexLock lock(mu_);
    seen_[index] = s;
  }

  void noteRequest(size_t index) {
    MutexLock lock(mu_);
    seen_[index].requests++;
  }

  void closeLive() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& c : live_) {
      if (auto conn = c.lock()) conn->stream.lowest_layer().close(ignored);
    }
    live_.clear();
  }

  asio::io_context ioc_{1};
  asio::ssl::context ctx_{asio::ssl::context::tls_server};
  AsioTcp::acceptor acceptor_{ioc_};
  int port_ = 0;
  std::thread thread_;
  // On the server's thread only.
  std::vector<std::weak_ptr<Conn>> live_;
  std::map<SSL*, std::string> offered_;

  Mutex mu_;
  std::vector<SeenConn> seen_ GUARDED_BY(mu_);
};

// Runs `fn` on `loop` and waits for it. A loop that has not run work posted
// to it within the bound is stuck for good, and the work refers to its
// caller's frame: the test cannot go on, so the program ends.
template <typename Fn>
auto onLoop(EventLoop& loop, Fn fn) -> decltype(fn()) {
  using T = decltype(fn());
  Notification done;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  loop.post([&] {
    if constexpr (std::is_void_v<T>) {
      fn();
    } else {
      out.emplace(fn());
    }
    done.notify();
  });
  if (!done.waitFor(kBound)) {
    std::fputs("local_tls_test: the event loop is stuck\n", stderr);
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// A transport on a loop of its own that fetches "/" from 127.0.0.1.
class Client {
 public:
  explicit Client(LocalTransportOptions opts) {
    onLoop(loop_, [&] { t_ = LocalTransport::make(loop_, opts); });
  }
  ~Client() {
    onLoop(loop_, [&] { t_.reset(); });
    // Reads that the close ended finish on the loop, not in its destructor.
    onLoop(loop_, [] {});
  }

  // GET / from `port`: "STATUS BODY", or why there is none.
  Result<std::string> get(int port) {
    auto f = std::make_shared<Fetch>();
    f->loop = &loop_;
    loop_.post([this, f, port] {
      LocalRequest req;
      req.Method = "GET";
      req.Target = "/";
      req.DialHost = "127.0.0.1";
      req.DialPort = port;
      req.Host = "dev.test";
      std::weak_ptr<Fetch> weak = f;
      LocalExchangeHandler h;
      h.onHead = [weak](Result<LocalResponseHead> head) {
        auto f = weak.lock();
        if (!f || !f->x) return;
        if (!head.ok()) return finish(*f, head.error());
        f->status = head->Status;
        readOn(f);
      };
      f->x = t_->start(std::move(req), std::move(h));
    });
    if (!f->done.waitFor(kBound)) {
      // The exchange goes on the loop, where it lives.
      loop_.post([f] {
        if (f->x) f->x->close();
        f->x.reset();
      });
      return Error("test: no answer within the bound");
    }
    return *f->result;
  }

 private:
  // One GET; its exchange lives on the loop.
  struct Fetch {
    EventLoop* loop = nullptr;
    Notification done;
    std::shared_ptr<LocalExchange> x;
    std::optional<Result<std::string>> result;
    int status = 0;
    std::string body;
    char buf[4096];
  };

  static void finish(Fetch& f, Result<std::string> result) {
    f.result.emplace(std::move(result));
    std::shared_ptr<LocalExchange> x = std::move(f.x);
    x->close();
    // Not destroyed from within its own handler: on a later turn.
    f.loop->post([x] {});
    f.done.notify();
  }

  // Reads the body to its end, then finishes.
  static void readOn(const std::shared_ptr<Fetch>& f) {
    std::weak_ptr<Fetch> weak = f;
    for (;;) {
      std::optional<Result<size_t>> got =
          f->x->readBody(f->buf, sizeof f->buf, [weak](Result<size_t> r) {
            auto f = weak.lock();
            if (f && f->x && took(*f, r)) readOn(f);
          });
      if (!got || !took(*f, *got)) return;
    }
  }

  // One read's result; true while the body goes on.
  static bool took(Fetch& f, const Result<size_t>& r) {
    if (!r.ok()) {
      finish(f, r.error());
      return false;
    }
    if (*r == 0) {
      finish(f, fmt("%d %s", f.status, f.body));
      return false;
    }
    f.body.append(f.buf, *r);
    return true;
  }

  EventLoop loop_;
  std::unique_ptr<LocalTransport> t_;
};

// A plain HTTP server for one connection: it answers whatever comes first
// with an HTTP error.
class PlainHttpServer {
 public:
  PlainHttpServer() : listener_(listen()) {
    thread_ = std::thread([this] {
      auto conn = listener_->accept();
      if (!conn.ok()) return;
      char buf[4096];
      (*conn)->setDeadline(deadlineIn(kBound));
      (void)(*conn)->read(buf, sizeof buf);
      (void)(*conn)->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      (*conn)->close();
    });
  }
  ~PlainHttpServer() {
    listener_->close();
    thread_.join();
  }
  int port() const { return listener_->port(); }

 private:
  static std::unique_ptr<TcpListener> listen() {
    auto l = TcpListener::listen("127.0.0.1", "0");
    if (!l.ok()) {
      std::fprintf(stderr, "local_tls_test: %s\n", l.error().message().c_str());
      std::abort();
    }
    return std::move(*l);
  }

  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
};

std::shared_ptr<const TlsClientConfig> makeConfig(const TlsClientSettings& s) {
  Result<std::shared_ptr<const TlsClientConfig>> c = TlsClientConfig::make(s);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : nullptr;
}

LocalTransportOptions tlsOptions(std::shared_ptr<const TlsClientConfig> config,
                                 std::string serverName = "") {
  LocalTransportOptions o;
  o.Tls = std::move(config);
  o.ServerName = std::move(serverName);
  return o;
}

class LocalTlsTest : public ::testing::Test {
 protected:
  test::TestCa ca;
  test::TempDir dir;
  std::string caFile = dir.write("ca.pem", ca.certPem());
};

TEST_F(LocalTlsTest, TrustNamesAndValidity) {
  const test::Validity expired{-2 * 86400, -86400};
  struct Case {
    const char* name;
    test::PemPair pem;
    bool trustCa;
    bool insecure;
    std::string serverName;
    std::string want;  // the answer, or the error's whole text
    std::string sni;   // the name the server saw, when the request went through
  };
  const Case cases[] = {
      {"trusted through the CA file", ca.issueServer({}, {"127.0.0.1"}), true, false, "", "200 ok",
       ""},
      {"default store alone", ca.issueServer({}, {"127.0.0.1"}), false, false, "",
       "tls: certificate verify failed: unable to get local issuer certificate", ""},
      {"insecure without the CA", ca.issueServer({}, {"127.0.0.1"}), false, true, "", "200 ok", ""},
      {"insecure takes anyone's certificate for any name", test::selfSigned({"other.test"}), false,
       true, "", "200 ok", ""},
      {"certificate for another name", ca.issueServer({"other.test"}), true, false, "",
       "tls: certificate verify failed: IP address mismatch", ""},
      {"server name not the certificate's", ca.issueServer({"other.test"}), true, false, "dev.test",
       "tls: certificate verify failed: hostname mismatch", ""},
      {"expired", ca.issueServer({}, {"127.0.0.1"}, expired), true, false, "",
       "tls: certificate verify failed: certificate has expired", ""},
      {"server name instead of the address", ca.issueServer({"dev.test"}), true, false, "dev.test",
       "200 ok", "dev.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsHttpServer server(c.pem);
    auto config = makeConfig({c.trustCa ? caFile : "", c.insecure});
    ASSERT_TRUE(config);
    Client client(tlsOptions(config, c.serverName));
    Result<std::string> got = client.get(server.port());
    std::vector<SeenConn> seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    if (c.want == "200 ok") {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(seen[0].sni, c.sni);
      EXPECT_EQ(seen[0].offeredAlpn, "http/1.1");
      EXPECT_EQ(seen[0].alpn, "http/1.1");
      continue;
    }
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_NE(findKind(got.error(), ErrorKind::CertVerify), nullptr);
    EXPECT_FALSE(seen[0].handshook);
  }
}

TEST_F(LocalTlsTest, HandshakeFailuresThatAreNotTheCertificates) {
  PlainHttpServer plain;
  // A listener that never accepts: the connection is up, the hello unanswered.
  auto silent = TcpListener::listen("127.0.0.1", "0");
  ASSERT_TRUE(silent.ok());

  struct Case {
    const char* name;
    int port;
    bool timedOut;
  };
  const Case cases[] = {
      {"plain http server", plain.port(), false},
      {"server that never answers", (*silent)->port(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalTransportOptions o = tlsOptions(makeConfig({caFile, false}));
    o.TlsHandshakeTimeout = 300ms;
    Client client(o);
    Result<std::string> got = client.get(c.port);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message().rfind("tls: handshake: ", 0), 0u) << got.error().message();
    EXPECT_EQ(findKind(got.error(), ErrorKind::CertVerify), nullptr);
    EXPECT_EQ(isTimeout(got.error()), c.timedOut) << got.error().message();
  }
}

TEST_F(LocalTlsTest, KeepAliveCostsOneHandshakeAndNewConnectionsResume) {
  struct Case {
    const char* name;
    int maxVersion;
  };
  const Case cases[] = {
      {"TLS 1.3", TLS1_3_VERSION},
      {"TLS 1.2", TLS1_2_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsHttpServer server(ca.issueServer({"dev.test"}), c.maxVersion);
    auto config = makeConfig({caFile, false});
    ASSERT_TRUE(config);
    Client client(tlsOptions(config, "dev.test"));
    for (int i = 0; i < 1000; i++) {
      Result<std::string> got = client.get(server.port());
      ASSERT_TRUE(got.ok()) << "request " << i << ": " << got.error().message();
      ASSERT_EQ(*got, "200 ok") << "request " << i;
    }
    std::vector<SeenConn> seen = server.seen();
    ASSERT_LE(seen.size(), 2u);
    EXPECT_EQ(seen[0].version, c.maxVersion);
    EXPECT_FALSE(seen[0].resumed);
    EXPECT_EQ(config->cachedSessions(), 1u);

    // The server drops its connections: the next requests go on new ones
    // (the first, perhaps, after a try on a connection found dead), which
    // resume the session instead of a full handshake.
    const size_t before = seen.size();
    server.dropAll();
    for (int i = 0; i < 3; i++) {
      Result<std::string> got = client.get(server.port());
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, "200 ok");
    }
    seen = server.seen();
    ASSERT_GT(seen.size(), before);
    for (size_t i = before; i < seen.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(seen[i].handshook);
      EXPECT_TRUE(seen[i].resumed);
      EXPECT_EQ(seen[i].sni, "dev.test");
      EXPECT_EQ(seen[i].alpn, "http/1.1");
    }
  }
}

TEST_F(LocalTlsTest, SessionsAreKeptPerServerName) {
  // The same server under two names: a session made for one name is not
  // offered for the other, whose certificate must be checked on its own.
  TlsHttpServer server(ca.issueServer({"a.test", "b.test"}));
  auto config = makeConfig({caFile, false});
  ASSERT_TRUE(config);
  for (std::string name : {"a.test", "b.test", "a.test"}) {
    Client client(tlsOptions(config, name));
    Result<std::string> got = client.get(server.port());
    ASSERT_TRUE(got.ok()) << got.error().message();
  }
  std::vector<SeenConn> seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].resumed);
  EXPECT_FALSE(seen[1].resumed);
  EXPECT_TRUE(seen[2].resumed);
  EXPECT_EQ(config->cachedSessions(), 2u);
}

TEST_F(LocalTlsTest, ConfigRefusesAnUnreadableCaFile) {
  struct Case {
    const char* name;
    std::string file;
    bool insecure;
    std::string reason;
  };
  const Case cases[] = {
      {"missing", dir / "missing.pem", false, "no such file or directory"},
      {"not a certificate", dir.write("junk.pem", "not a certificate\n"), false,
       "no certificate or crl found"},
      {"insecure still reads it", dir / "missing.pem", true, "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TlsClientConfig::make({c.file, c.insecure});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "loading " + c.file + ": " + c.reason);
  }
}

}  // namespace
}  // namespace bgt
