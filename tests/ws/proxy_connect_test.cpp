// The WebSocket dial through an HTTP proxy: a scripted CONNECT proxy on
// loopback that relays to a Beast server (ws and wss), and its answers that
// end the handshake with the proxy's errors.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/mutex.h"
#include "net/proxy.h"
#include "net/tcp.h"
#include "support/refused_port.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"
#include "support/ws_util.h"
#include "ws/handshake.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;
using test::BeastServerOptions;
using test::BeastWsServer;
using test::Collector;
using test::PeerWs;
using test::RawConn;
using test::RawServer;

constexpr const char* kPassword = "s3cr%3At";  // "s3cr:t" once decoded

void echo(PeerWs& peer) {
  for (;;) {
    PeerWs::Message m = peer.read();
    if (!m.ok || !peer.write(m.data, m.binary)) return;
  }
}

// Copies `from` to `to` until `from` ends, then ends `to`'s sending side.
void pump(TcpConn& from, TcpConn& to) {
  char buf[16384];
  for (;;) {
    Result<size_t> got = from.read(buf, sizeof buf);
    if (!got.ok() || *got == 0) break;
    if (!to.write(std::string_view(buf, *got)).ok()) break;
  }
  to.shutdown();
}

// The proxy's part of one connection: the CONNECT head it read.
class SeenHead {
 public:
  void set(std::string head) {
    MutexLock lock(mu_);
    head_ = std::move(head);
  }
  std::string get() {
    MutexLock lock(mu_);
    return head_;
  }

 private:
  Mutex mu_;
  std::string head_ GUARDED_BY(mu_);
};

// A proxy that says yes to one CONNECT and relays to the host and port it
// names.
void relayingProxy(RawServer& proxy, SeenHead& seen) {
  proxy.serve([&seen](RawConn& c) {
    c.conn().setDeadline(deadlineIn(20s));
    std::string head = c.readRequest();
    seen.set(head);
    // "CONNECT host:port HTTP/1.1"
    const size_t start = head.find(' ') + 1;
    const std::string authority = head.substr(start, head.find(' ', start) - start);
    const size_t colon = authority.rfind(':');
    auto target = dialTcp(authority.substr(0, colon), authority.substr(colon + 1), deadlineIn(10s));
    if (!target.ok()) {
      c.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    (*target)->setDeadline(deadlineIn(20s));
    c.write("HTTP/1.1 200 Connection established\r\n\r\n");
    std::thread up([&] { pump(c.conn(), **target); });
    pump(**target, c.conn());
    up.join();
  });
}

ProxyURL proxyAt(int port, bool credentials) {
  std::string url = credentials ? fmt("http://alice:%s@127.0.0.1:%d", kPassword, port)
                                : fmt("http://127.0.0.1:%d", port);
  Result<ProxyURL> p = parseProxyURL(url);
  EXPECT_TRUE(p.ok());
  return *p;
}

TEST(ProxyConnect, ThroughTheTunnel) {
  test::TestCa ca;
  test::TempDir dir;
  const std::string caFile = dir.write("ca.pem", ca.certPem());
  struct Case {
    const char* name;
    bool tls;
    bool credentials;
  };
  const Case cases[] = {
      {"ws with credentials", false, true},
      {"ws without credentials", false, false},
      {"wss with credentials", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeastServerOptions so;
    if (c.tls) {
      test::PemPair pem = ca.issueServer({"localhost"}, {"127.0.0.1"});
      so.tls = true;
      so.certPem = pem.cert;
      so.keyPem = pem.key;
    }
    BeastWsServer server(echo, so);
    RawServer proxy;
    SeenHead seen;
    relayingProxy(proxy, seen);

    ConnectOptions o;
    o.Timeout = 10s;
    o.CAFile = caFile;
    o.Proxy = proxyAt(proxy.port(), c.credentials);
    const std::string url = fmt("%s://127.0.0.1:%d/tunnel", c.tls ? "wss" : "ws", server.port());
    Collector got;
    auto conn = ConnectWs(url, o);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    (*conn)->Start(got.onMessage(), got.onClose());
    ASSERT_TRUE((*conn)->Send("through the proxy", false).ok());
    ASSERT_TRUE(got.waitMessages(1));
    EXPECT_EQ(got.messages()[0].data, "through the proxy");
    (*conn)->Close(1000, "done");
    ASSERT_TRUE(got.waitClosed());
    conn->reset();
    proxy.join();

    const std::string authority = fmt("127.0.0.1:%d", server.port());
    std::string want = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    // base64("alice:s3cr:t")
    if (c.credentials) want += "Proxy-Authorization: Basic YWxpY2U6czNjcjp0\r\n";
    EXPECT_EQ(seen.get(), want + "\r\n");
  }
}

TEST(ProxyConnect, RefusalsAndBrokenAnswers) {
  // The target is never reached: the proxy answers for itself.
  test::RefusedPort target;
  const std::string authority = "127.0.0.1:" + target.str();
  struct Case {
    const char* name;
    bool credentials;
    std::string answer;  // written after the CONNECT head; then the proxy waits for the end
    bool hangUp;         // the proxy ends the connection after its answer
    std::chrono::milliseconds timeout;
    std::string want;  // "%s" is the shown proxy
    ErrorKind kind;
  };
  const std::string longHead = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"407, Basic offered, credentials sent", true,
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"corp\"\r\nContent-Length: 0\r\n\r\n",
       false, 10s, "proxy %s: the proxy refused the credentials (407)", ErrorKind::Fatal},
      {"407, Basic offered, no credentials", false,
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"corp\"\r\nContent-Length: 0\r\n\r\n",
       false, 10s,
       "proxy %s: the proxy asks for credentials (407): put them in the proxy URL, "
       "http://user:password@127.0.0.1:PROXYPORT",
       ErrorKind::Fatal},
      {"407, only Negotiate", true,
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: "
       "Negotiate\r\nContent-Length: 0\r\n\r\n",
       false, 10s,
       "proxy %s: the proxy asks for Negotiate authentication (407), which burrowgate cannot do",
       ErrorKind::Fatal},
      {"403 with a body", true, "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden",
       false, 10s, "proxy %s: CONNECT " + authority + ": 403 Forbidden", ErrorKind::Plain},
      {"interim answer then 502", true,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 502 Bad Gateway\r\n\r\n", true, 10s,
       "proxy %s: CONNECT " + authority + ": 502 Bad Gateway", ErrorKind::Plain},
      {"closed before the head", true, "HTTP/1.1 200 Conn", true, 10s,
       "proxy %s: CONNECT " + authority + ": connection closed before an answer", ErrorKind::Plain},
      {"closed without a byte", true, "", true, 10s,
       "proxy %s: CONNECT " + authority + ": connection closed before an answer", ErrorKind::Plain},
      {"head too long", true, longHead, false, 10s,
       "proxy %s: CONNECT " + authority + ": the answer's head is longer than 16384 bytes",
       ErrorKind::Plain},
      {"bytes behind the 200", true, "HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01",
       false, 10s, "proxy %s: CONNECT " + authority + ": 200 answer followed by bytes of its own",
       ErrorKind::Plain},
      {"no answer within the deadline", true, "", false, 300ms,
       "proxy %s: CONNECT " + authority + ": no answer in time", ErrorKind::TimedOut},
      {"half an answer within the deadline", true, "HTTP/1.1 200 OK\r\n", false, 300ms,
       "proxy %s: CONNECT " + authority + ": no answer in time", ErrorKind::TimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer proxy;
    std::atomic<bool> sawConnect{false};
    proxy.serve([&](RawConn& conn) {
      conn.conn().setDeadline(deadlineIn(20s));
      sawConnect = conn.readRequest().rfind("CONNECT " + authority + " HTTP/1.1\r\n", 0) == 0;
      conn.write(c.answer);
      if (c.hangUp) {
        conn.shutdown();
        return;
      }
      (void)conn.waitEof(20s);
    });
    ConnectOptions o;
    o.Timeout = c.timeout;
    o.Proxy = proxyAt(proxy.port(), c.credentials);
    auto got = ConnectWs("ws://" + authority + "/", o);
    proxy.join();
    EXPECT_TRUE(sawConnect.load());
    ASSERT_FALSE(got.ok());
    std::string want = fmt(c.want, shownProxy(*o.Proxy));
    if (size_t at = want.find("PROXYPORT"); at != std::string::npos) {
      want.replace(at, 9, std::to_string(proxy.port()));
    }
    EXPECT_EQ(got.error().message(), want);
    EXPECT_EQ(got.error().kind(), c.kind);
    if (c.kind == ErrorKind::Fatal) {
      EXPECT_EQ(got.error().exitCode(), 1);
    }
    EXPECT_EQ(got.error().message().find("s3cr"), std::string::npos);
  }
}

TEST(ProxyConnect, MalformedAnswer) {
  test::RefusedPort target;
  RawServer proxy;
  proxy.serve([](RawConn& conn) {
    conn.conn().setDeadline(deadlineIn(20s));
    conn.readRequest();
    conn.write("HTTP/1.1 2x0 OK\r\n\r\n");
    (void)conn.waitEof(20s);
  });
  ConnectOptions o;
  o.Timeout = 10s;
  o.Proxy = proxyAt(proxy.port(), true);
  auto got = ConnectWs("ws://127.0.0.1:" + target.str() + "/", o);
  ASSERT_FALSE(got.ok());
  const std::string prefix = "proxy " + shownProxy(*o.Proxy) +
                             ": CONNECT 127.0.0.1:" + target.str() + ": malformed HTTP response: ";
  EXPECT_EQ(got.error().message().rfind(prefix, 0), 0u) << got.error().message();
}

TEST(ProxyConnect, ProxyNotListening) {
  test::RefusedPort proxyPort;
  test::RefusedPort target;
  ConnectOptions o;
  o.Timeout = 10s;
  o.Proxy = proxyAt(proxyPort.port(), true);
  auto got = ConnectWs("wss://127.0.0.1:" + target.str() + "/", o);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            fmt("proxy http://alice:***@127.0.0.1:%d: dial tcp 127.0.0.1:%d: connect: connection "
                "refused",
                proxyPort.port(), proxyPort.port()));
  EXPECT_NE(findKind(got.error(), ErrorKind::Refused), nullptr);
}

TEST(ProxyConnect, CancelWhileWaitingForTheProxy) {
  test::RefusedPort target;
  auto cancel = CancelToken::make();
  RawServer proxy;
  proxy.serve([cancel](RawConn& conn) {
    conn.conn().setDeadline(deadlineIn(20s));
    conn.readRequest();
    cancel->cancel();
    (void)conn.waitEof(20s);
  });
  ConnectOptions o;
  o.Timeout = 10s;
  o.Cancel = cancel;
  o.Proxy = proxyAt(proxy.port(), true);
  auto got = ConnectWs("ws://127.0.0.1:" + target.str() + "/", o);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(ErrorKind::Cancelled)) << got.error().message();
  EXPECT_EQ(got.error().message(), cancelledError().message());
}

}  // namespace
}  // namespace bgt
