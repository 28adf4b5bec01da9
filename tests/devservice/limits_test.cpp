// Limits of the development service on both listeners: the idle limit, the
// time a request head may take, and the cap on open connections.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "devservice_util.h"

namespace bgt::devtest {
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
    RawConn v(tc.pub ? s.publicPort() : s.svc().apiPort());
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
    RawConn v(pub ? s.publicPort() : s.svc().apiPort());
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
    RawConn a(port), b(port);
    RawConn refused(port);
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
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 1; i < kCap; ++i) idle.push_back(std::make_unique<RawConn>(s.publicPort()));
  EXPECT_TRUE(s.waitStatus(publicConnections(kCap))) << s.status()["listeners"];
  RawConn refused(s.publicPort());
  ASSERT_TRUE(refused.waitClosed());
  EXPECT_EQ(refused.received().rfind("HTTP/1.1 503 ", 0), 0u) << refused.received();
  EXPECT_EQ(s.status()["counters"]["connectionsRefused"], 1);
  // The session's end frees its place.
  (*ws)->close(1000, "bye");
  ASSERT_TRUE((*ws)->waitEnd());
  EXPECT_TRUE(s.waitStatus(publicConnections(kCap - 1))) << s.status()["listeners"];
  RawConn next(s.publicPort());
  next.send("GET / HTTP/1.1\r\nHost: tn-none000000.tunnels.localhost\r\n\r\n");
  ASSERT_TRUE(next.waitClosed());
  EXPECT_EQ(next.received().rfind("HTTP/1.1 404 ", 0), 0u) << next.received();
}

}  // namespace
}  // namespace bgt::devtest
