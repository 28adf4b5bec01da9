// Limits of the development service on both listeners: the idle limit, the
// time a request head may take, the cap on open connections, and the liveness
// checks of visitor WebSockets.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "support/devservice_util.h"

namespace bgt::test {
namespace {

using Clock = std::chrono::steady_clock;

devservice::Options limits(std::chrono::milliseconds idle, std::chrono::milliseconds head,
                           int maxConnections = 256) {
  devservice::Options o;
  o.idleTimeout = idle;
  o.headerTimeout = head;
  o.maxConnections = maxConnections;
  return o;
}

std::string hostOf(TestService& s, const std::string& id) {
  return id + ".tunnels.localhost:" + std::to_string(s.publicPort());
}

TEST(Limits, IdleConnectionsAreClosed) {
  constexpr auto kIdle = 400ms;
  TestService s(limits(kIdle, 30s));
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  struct Case {
    std::string name;
    bool pub;
    bool answeredFirst;  // idle after an answered keep-alive request
  };
  const Case cases[] = {
      {"api, nothing sent", false, false},
      {"public, nothing sent", true, false},
      {"api, after an answer", false, true},
      {"public, after an answer", true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto start = Clock::now();
    RawClient v(tc.pub ? s.publicPort() : s.svc().apiPort());
    if (tc.answeredFirst && tc.pub) {
      v.send("GET / HTTP/1.1\r\nHost: " + hostOf(s, id) + "\r\n\r\n");
      auto f = c->nextFrame();
      ASSERT_TRUE(f);
      ASSERT_EQ(f->Type, kReqHead);
      c->send(encodeResHead(f->Sid, 200, {{"Content-Length", "2"}}));
      c->send(*encodeResBody(f->Sid, "ok"));
      c->send(encodeResEnd(f->Sid));
      ASSERT_TRUE(v.readUntil("\r\n\r\nok"));
    } else if (tc.answeredFirst) {
      v.send("GET /tunnels HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      ASSERT_TRUE(v.readUntil("menu.\n"));
    }
    EXPECT_FALSE(v.closed()) << v.received();
    EXPECT_TRUE(v.waitClosed(10s)) << "still open after 10 s";
    EXPECT_GE(Clock::now() - start, kIdle);
  }
  EXPECT_TRUE(s.waitStatus([](const json& st) { return st["counters"]["timeouts"] == 4; }))
      << s.status()["counters"];
}

TEST(Limits, RequestHeadMustArriveWithinTheHeadLimit) {
  // A head trickling in a line at a time is cut at the head limit, long
  // before the idle limit.
  constexpr auto kHead = 400ms;
  TestService s(limits(60s, kHead));
  for (bool pub : {false, true}) {
    SCOPED_TRACE(pub ? "public" : "api");
    auto start = Clock::now();
    RawClient v(pub ? s.publicPort() : s.svc().apiPort());
    v.send("GET / HTTP/1.1\r\nHost: tn-none000000.tunnels.localhost\r\n");
    while (!v.closed() && Clock::now() - start < 10s) {
      v.send("X-Slow: 1\r\n");
      v.waitClosed(100ms);  // the next line follows unless the service closed
    }
    EXPECT_TRUE(v.closed()) << "still open after 10 s";
    EXPECT_GE(Clock::now() - start, kHead);
  }
  EXPECT_TRUE(s.waitStatus([](const json& st) { return st["counters"]["timeouts"] == 2; }))
      << s.status()["counters"];
  bool logged = false;
  for (const std::string& line : s.logLines()) {
    logged = logged || line.find("request head not complete in time") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(Limits, ConnectionsPastTheCapAreRefusedWith503) {
  for (bool pub : {false, true}) {
    SCOPED_TRACE(pub ? "public" : "api");
    TestService s(limits(60s, 60s, 2));
    uint16_t port = pub ? s.publicPort() : s.svc().apiPort();
    // The listener takes connections in order: the first two are served.
    RawClient a(port), b(port);
    RawClient refused(port);
    ASSERT_TRUE(refused.waitClosed());
    EXPECT_EQ(refused.received().rfind("HTTP/1.1 503 ", 0), 0u) << refused.received();
    EXPECT_NE(refused.received().find("\r\n\r\ntoo many connections"), std::string::npos);
    EXPECT_FALSE(a.closed() || b.closed());
  }
}

TEST(Limits, WebSocketSessionsKeepTheirPlaceUnderTheCap) {
  // The cap holds on the API listener too, where the control connection and
  // the status requests of this test count: it leaves them room.
  constexpr int kCap = 8;
  TestService s(limits(60s, 60s, kCap));
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  auto publicConnections = [](int n) {
    return [n](const json& st) { return st["listeners"]["public"]["connections"] == n; };
  };
  TestWs::Options o;
  o.port = s.publicPort();
  o.host = hostOf(s, id);
  o.target = "/";
  Async<std::shared_ptr<TestWs>> visitor(
      [&] { return std::shared_ptr<TestWs>(TestWs::connect(o)); });
  auto f = c->nextFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Type, kWsOpen);
  c->send(encodeWsAccept(f->Sid, std::nullopt));
  auto ws = visitor.get();
  ASSERT_TRUE(ws && *ws);
  // The visitor's thread has handed the socket to the session, which counts.
  EXPECT_TRUE(s.waitStatus(publicConnections(1))) << s.status()["listeners"];
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 1; i < kCap; ++i) idle.push_back(std::make_unique<RawClient>(s.publicPort()));
  EXPECT_TRUE(s.waitStatus(publicConnections(kCap))) << s.status()["listeners"];
  RawClient refused(s.publicPort());
  ASSERT_TRUE(refused.waitClosed());
  EXPECT_EQ(refused.received().rfind("HTTP/1.1 503 ", 0), 0u) << refused.received();
  EXPECT_EQ(s.status()["counters"]["connectionsRefused"], 1);
  // The session's end frees its place.
  (*ws)->close(1000, "bye");
  ASSERT_TRUE((*ws)->waitEnd());
  EXPECT_TRUE(s.waitStatus(publicConnections(kCap - 1))) << s.status()["listeners"];
  RawClient next(s.publicPort());
  next.send("GET / HTTP/1.1\r\nHost: tn-none000000.tunnels.localhost\r\n\r\n");
  ASSERT_TRUE(next.waitClosed());
  EXPECT_EQ(next.received().rfind("HTTP/1.1 404 ", 0), 0u) << next.received();
}

devservice::Options wsLiveness(std::chrono::milliseconds idle, std::chrono::milliseconds ping,
                               std::chrono::milliseconds pong) {
  devservice::Options o;
  o.wsIdleTimeout = idle;
  o.wsPingInterval = ping;
  o.wsPongTimeout = pong;
  return o;
}

// The next WsClose the client gets, past the stream's other frames.
std::optional<Frame> nextWsClose(ScriptedClient& c) {
  for (;;) {
    auto f = c.nextFrame();
    if (!f || f->Type == kWsClose) return f;
  }
}

TEST(Limits, VisitorWebSocketWithoutMessagesEitherWayIsClosed) {
  // The visitor answers every ping (pings come far more often than the idle
  // limit), yet pings and pongs are no messages: only messages keep it open.
  constexpr std::chrono::milliseconds kIdle = 1s;
  TestService s(wsLiveness(kIdle, 100ms, 400ms));
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  struct Case {
    std::string name;
    bool visitorSends, clientSends;
  };
  const Case cases[] = {
      {"no message", false, false},
      {"the visitor sends", true, false},
      {"the client sends", false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestWs::Options o;
    o.port = s.publicPort();
    o.host = hostOf(s, id);
    o.target = "/";
    Async<std::shared_ptr<TestWs>> visitor(
        [&] { return std::shared_ptr<TestWs>(TestWs::connect(o)); });
    auto f = c->nextFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Type, kWsOpen);
    uint32_t sid = f->Sid;
    // The service's idle clock starts once it has the accept, not before.
    auto lastMessage = Clock::now();
    c->send(encodeWsAccept(sid, std::nullopt));
    auto ws = visitor.get();
    ASSERT_TRUE(ws && *ws);
    const auto start = Clock::now();
    if (tc.visitorSends || tc.clientSends) {
      // Messages at a tenth of the idle limit, for twice the limit.
      while (Clock::now() - start < 2 * kIdle) {
        lastMessage = Clock::now();
        if (tc.visitorSends) (*ws)->send("tick", false);
        if (tc.clientSends) c->send(*encodeWsData(sid, "tock", false));
        ASSERT_FALSE((*ws)->waitEnd(kIdle / 10)) << "closed though messages went";
      }
    }
    auto end = (*ws)->waitEnd(10s);
    ASSERT_TRUE(end) << "still open 10 s after the last message";
    EXPECT_GE(Clock::now() - lastMessage, kIdle);
    EXPECT_EQ(end->code, 1001);
    EXPECT_EQ(end->reason, "idle too long");
    auto closed = nextWsClose(*c);
    ASSERT_TRUE(closed) << "the client was not told";
    EXPECT_EQ(closed->Sid, sid);
    EXPECT_EQ(closed->Code, 1001);
  }
  EXPECT_TRUE(s.waitStatus([](const json& st) {
    return st["listeners"]["public"]["connections"] == 0;
  })) << s.status()["listeners"];
}

TEST(Limits, VisitorWebSocketThatLeavesPingsUnansweredIsClosed) {
  // Raw visitors: one reads but never answers a ping; the other reads
  // nothing at all while the client fills its connection, so that neither the
  // ping nor the close frame can get out and the connection is dropped.
  constexpr auto kPong = 400ms;
  TestService s(wsLiveness(60s, 100ms, kPong));
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  const std::string upgrade = "GET / HTTP/1.1\r\nHost: " + hostOf(s, id) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  for (bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "reads" : "reads nothing");
    RawClient v(s.publicPort(), reads ? 0 : 4096);
    v.send(upgrade);
    auto f = c->nextFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Type, kWsOpen);
    uint32_t sid = f->Sid;
    c->send(encodeWsAccept(sid, std::nullopt));
    ASSERT_TRUE(v.readUntil("\r\n\r\n"));
    ASSERT_EQ(v.received().rfind("HTTP/1.1 101 ", 0), 0u) << v.received();
    auto open = Clock::now();
    if (reads) {
      ASSERT_TRUE(v.readUntil(std::string("\x89\x00", 2))) << "no ping";
      const std::string close = std::string("\x88\x13\x03\xe9", 4) + "no answer to ping";
      ASSERT_TRUE(v.readUntil(close)) << "no close frame";
      EXPECT_NE(v.received().find(close), std::string::npos) << "closed without a close frame";
    } else {
      const std::string piece(65536, 'x');
      for (int i = 0; i < 128; ++i) c->send(*encodeWsData(sid, piece, true));
    }
    auto closed = nextWsClose(*c);
    ASSERT_TRUE(closed) << "the client was not told";
    EXPECT_GE(Clock::now() - open, kPong);
    EXPECT_EQ(closed->Sid, sid);
    EXPECT_EQ(closed->Code, 1001);
    EXPECT_EQ(closed->Reason, "no answer to ping");
    // The visitor's place under the cap is free again.
    EXPECT_TRUE(s.waitStatus([](const json& st) {
      return st["listeners"]["public"]["connections"] == 0;
    })) << s.status()["listeners"];
  }
}

}  // namespace
}  // namespace bgt::test
