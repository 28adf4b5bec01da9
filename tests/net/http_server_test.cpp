// The HTTP/1.1 server on the event loop against raw loopback clients: whole
// answers and kept connections, bodies, HEAD, pipelined requests, the
// refusals of heads and bodies too large and of garbage, the connection
// limit, the idle time-out, streams (their head, their pieces in order, and
// their ends by the peer, by close(), by a peer that stops reading and by
// the server's close()), the error of a port in use, and a server closed or
// destroyed from its own handler and from off the loop.
#include "net/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/notification.h"
#include "net/loop.h"
#include "net/tcp.h"
#include "net/tcp_internal.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;

// Every wait of a test is bounded by this.
constexpr auto kBound = 10s;

// Runs `fn` on `loop` and waits for it; false when it did not run in time.
bool onLoop(EventLoop& loop, std::function<void()> fn) {
  auto done = std::make_shared<Notification>();
  loop.post([fn = std::move(fn), done] {
    fn();
    done->notify();
  });
  return done->waitFor(kBound);
}

// Waits until `cond`, run on the loop, is true; false when the bound passed.
bool eventuallyOnLoop(EventLoop& loop, const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    bool met = false;
    if (!onLoop(loop, [&] { met = cond(); })) return false;
    if (met) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// An answer as it came off the wire.
struct Answer {
  std::string head;  // status line and header lines, with the empty line
  std::string body;
  int status = 0;

  bool hasLine(std::string_view line) const {
    return head.find(std::string(line) + "\r\n") != std::string::npos;
  }
  bool mentions(std::string_view name) const {
    return head.find(std::string(name)) != std::string::npos;
  }
};

// A raw client connection with reads bounded in time.
class Peer {
 public:
  explicit Peer(int port) {
    auto c = dialTcp("127.0.0.1", std::to_string(port), deadlineIn(kBound));
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (c.ok()) c_ = std::move(*c);
  }

  bool ok() const { return c_ != nullptr; }
  bool write(std::string_view s) { return c_ && c_->write(s).ok(); }
  // Ends the sending side alone.
  void shutdownWrite() { ::shutdown(TcpInternals::fd(*c_), SHUT_WR); }
  void close() { c_->close(); }

  std::optional<std::string> readUntil(std::string_view delim) {
    for (;;) {
      if (size_t at = buf_.find(delim); at != std::string::npos) return take(at + delim.size());
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> readN(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    return take(n);
  }
  // One answer; its body framed by Content-Length (none for HEAD).
  std::optional<Answer> readAnswer(bool head = false) {
    std::optional<std::string> h = readUntil("\r\n\r\n");
    if (!h) return std::nullopt;
    Answer a;
    a.head = *h;
    a.status = std::stoi(a.head.substr(9, 3));
    size_t at = a.head.find("Content-Length: ");
    if (!head && at != std::string::npos) {
      std::optional<std::string> body = readN(std::stoul(a.head.substr(at + 16)));
      if (!body) return std::nullopt;
      a.body = *body;
    }
    return a;
  }
  // True when the connection ends (its end or a reset) within the bound,
  // with nothing more than `rest` (if given) arriving first.
  bool ends(std::string* rest = nullptr) {
    while (fill()) {
    }
    if (rest != nullptr) *rest = take(buf_.size());
    return !timedOut_;
  }

 private:
  bool fill() {
    char tmp[65536];
    c_->setDeadline(deadlineIn(kBound));
    Result<size_t> got = c_->read(tmp, sizeof tmp);
    if (!got.ok()) {
      timedOut_ = findKind(got.error(), ErrorKind::TimedOut) != nullptr;
      return false;
    }
    if (*got == 0) return false;
    buf_.append(tmp, *got);
    return true;
  }
  std::string take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  std::unique_ptr<TcpConn> c_;
  std::string buf_;
  bool timedOut_ = false;
};

// A server on its own loop. The handler and everything it records belong to
// the loop's thread; the test reads them through onLoop().
class Fixture {
 public:
  explicit Fixture(HttpHandler handler, HttpServerOptions options = {}) {
    auto s = HttpServer::listen(loop, "127.0.0.1", 0, options, std::move(handler));
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (s.ok()) server = std::move(*s);
  }
  ~Fixture() { server.reset(); }

  int port() const { return server->port(); }
  size_t connections() {
    size_t n = 0;
    EXPECT_TRUE(onLoop(loop, [&] { n = server->connections(); }));
    return n;
  }

  EventLoop loop;
  std::unique_ptr<HttpServer> server;
};

// A handler that answers "METHOD TARGET BODY-SIZE" and records each request.
struct Echo {
  std::vector<HttpServerRequest> requests;  // on the loop only

  HttpHandler handler() {
    return [this](HttpServerRequest req, HttpResponder r) {
      std::string body = req.Method + " " + req.Target + " " + std::to_string(req.Body.size());
      requests.push_back(std::move(req));
      r.respond({200, {{"Content-Type", "text/plain"}, {"X-Test", "yes"}}, body});
    };
  }
};

TEST(HttpServer, AnswersAGetAndKeepsTheConnectionForTheNext) {
  Echo echo;
  Fixture f(echo.handler());
  Peer p(f.port());
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.write("GET /one?x=1 HTTP/1.1\r\nHost: localhost\r\nX-Mixed-Case: abc\r\n\r\n"));
  std::optional<Answer> a = p.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(a->hasLine("Content-Type: text/plain"));
  EXPECT_TRUE(a->hasLine("X-Test: yes"));
  EXPECT_TRUE(a->hasLine("Content-Length: 14"));
  EXPECT_FALSE(a->mentions("Connection:"));
  EXPECT_EQ(a->body, "GET /one?x=1 0");

  // The same connection carries the next request.
  ASSERT_TRUE(p.write("GET /two HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  a = p.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "GET /two 0");
  EXPECT_EQ(f.connections(), 1u);

  ASSERT_TRUE(onLoop(f.loop, [&] {
    ASSERT_EQ(echo.requests.size(), 2u);
    const HttpServerRequest& r = echo.requests[0];
    EXPECT_EQ(r.Target, "/one?x=1");
    EXPECT_EQ(r.header("x-mixed-case"), "abc");
    EXPECT_TRUE(r.hasHeader("HOST"));
    EXPECT_FALSE(r.hasHeader("Cookie"));
    EXPECT_EQ(r.header("Cookie"), "");
    ASSERT_EQ(r.Headers.size(), 2u);
    EXPECT_EQ(r.Headers[1].first, "X-Mixed-Case");
  }));
}

TEST(HttpServer, DeliversAPostBodyWhole) {
  Echo echo;
  Fixture f(echo.handler());
  Peer p(f.port());
  ASSERT_TRUE(p.ok());
  std::string body;
  for (int i = 0; body.size() < 300000; i++) body += std::to_string(i) + ",";
  ASSERT_TRUE(
      p.write("POST /api/replay HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              "Content-Length: " +
              std::to_string(body.size()) + "\r\n\r\n"));
  // The body in pieces, as a slow client sends it.
  for (size_t at = 0; at < body.size(); at += 70000) {
    ASSERT_TRUE(p.write(std::string_view(body).substr(at, 70000)));
    std::this_thread::sleep_for(2ms);
  }
  std::optional<Answer> a = p.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST /api/replay " + std::to_string(body.size()));
  ASSERT_TRUE(onLoop(f.loop, [&] {
    ASSERT_EQ(echo.requests.size(), 1u);
    EXPECT_TRUE(echo.requests[0].Body == body);
    EXPECT_EQ(echo.requests[0].header("content-type"), "application/json");
  }));
}

TEST(HttpServer, AnswersHeadWithoutBodyBytes) {
  Echo echo;
  Fixture f(echo.handler());
  Peer p(f.port());
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.write("HEAD /page HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<Answer> a = p.readAnswer(/*head=*/true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // The length of the body a GET would have had ("HEAD /page 0").
  EXPECT_TRUE(a->hasLine("Content-Length: 12"));
  // The next answer starts right behind the head: no body bytes came between.
  ASSERT_TRUE(p.write("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  a = p.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(a->body, "GET /next 0");
}

TEST(HttpServer, AnswersPipelinedRequestsInOrder) {
  Echo echo;
  Fixture f(echo.handler());
  Peer p(f.port());
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(
      p.write("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
              "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
              "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; i++) {
    std::optional<Answer> a = p.readAnswer();
    ASSERT_TRUE(a);
    bodies.push_back(a->body);
    EXPECT_EQ(a->hasLine("Connection: close"), i == 2);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"GET /a 0", "POST /b 3", "GET /c 0"}));
  std::string rest;
  EXPECT_TRUE(p.ends(&rest));
  EXPECT_EQ(rest, "");
}

TEST(HttpServer, ClosesWhenTheRequestAsksOrIsHttp10) {
  Echo echo;
  Fixture f(echo.handler());
  {
    Peer p(f.port());
    ASSERT_TRUE(p.write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::optional<Answer> a = p.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->hasLine("Connection: close"));
    EXPECT_TRUE(p.ends());
  }
  {
    Peer p(f.port());
    ASSERT_TRUE(p.write("GET / HTTP/1.0\r\n\r\n"));
    std::optional<Answer> a = p.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->hasLine("Connection: close"));
    EXPECT_TRUE(p.ends());
  }
  {
    // HTTP/1.0 that asks to keep the connection keeps it, and is told so.
    Peer p(f.port());
    ASSERT_TRUE(p.write("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    std::optional<Answer> a = p.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->hasLine("Connection: keep-alive"));
    ASSERT_TRUE(p.write("GET /again HTTP/1.0\r\n\r\n"));
    a = p.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "GET /again 0");
    EXPECT_TRUE(p.ends());
  }
  EXPECT_TRUE(eventuallyOnLoop(f.loop, [&] { return f.server->connections() == 0; }));
}

TEST(HttpServer, APeerThatEndsItsSideStillGetsTheAnswer) {
  std::vector<HttpResponder> held;  // on the loop only
  Fixture f([&](HttpServerRequest, HttpResponder r) { held.push_back(r); });
  Peer p(f.port());
  ASSERT_TRUE(p.write("GET /half HTTP/1.1\r\nHost: x\r\n\r\n"));
  p.shutdownWrite();
  ASSERT_TRUE(eventuallyOnLoop(f.loop, [&] { return held.size() == 1; }));
  // Time for the end to arrive behind the request.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(onLoop(f.loop, [&] {
    held[0].respond({200, {}, "answer"});
    held.clear();
  }));
  std::optional<Answer> a = p.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "answer");
  EXPECT_TRUE(a->hasLine("Connection: close"));
  EXPECT_TRUE(p.ends());
  EXPECT_TRUE(eventuallyOnLoop(f.loop, [&] { return f.server->connections() == 0; }));
}

TEST(HttpServer, RefusesAHeadTooLargeABodyTooLargeAndGarbage) {
  Echo echo;
  HttpServerOptions o;
  o.MaxHead = 1024;
  o.MaxBody = 1000;
  Fixture f(echo.handler(), o);
  {
    Peer p(f.port());
    ASSERT_TRUE(
        p.write("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n"));
    std::optional<Answer> a = p.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->head.substr(0, 46), "HTTP/1.1 431 Request Header Fields Too Large\r\n");
    EXPECT_TRUE(a->hasLine("Connection: close"));
    EXPECT_TRUE(p.ends());
  }
  {
    // A request line alone past the limit.
    Peer p(f.port());
    ASSERT_TRUE(p.write("GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n"));
    std::optional<Answer> a = p.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 431);
    EXPECT_TRUE(p.ends());
  }
  {
    // A head just under the limit is fine.
    Peer p(f.port());
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    head += std::string(1024 - head.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(head.size(), 1024u);
    ASSERT_TRUE(p.write(head));
    std::optional<Answer> a = p.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  {
    Peer p(f.port());
    ASSERT_TRUE(p.write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n"));
    ASSERT_TRUE(p.write(std::string(5000, 'b')));
    std::optional<Answer> a = p.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_TRUE(a->hasLine("Connection: close"));
    EXPECT_TRUE(p.ends());
  }
  {
    // A chunked body that grows past the limit.
    Peer p(f.port());
    ASSERT_TRUE(p.write("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    ASSERT_TRUE(p.write("258\r\n" + std::string(600, 'c') + "\r\n258\r\n" + std::string(600, 'c') +
                        "\r\n0\r\n\r\n"));
    std::optional<Answer> a = p.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_TRUE(p.ends());
  }
  for (std::string garbage :
       {"GARBAGE\r\n\r\n", "GET / HTTP/9.9\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
    SCOPED_TRACE(garbage);
    Peer p(f.port());
    ASSERT_TRUE(p.write(garbage));
    std::optional<Answer> a = p.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->head.substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
    EXPECT_TRUE(a->hasLine("Connection: close"));
    EXPECT_TRUE(p.ends());
  }
  ASSERT_TRUE(onLoop(f.loop, [&] { EXPECT_EQ(echo.requests.size(), 1u); }));
}

TEST(HttpServer, AnswersExpectContinue) {
  Echo echo;
  Fixture f(echo.handler());
  Peer p(f.port());
  ASSERT_TRUE(
      p.write("PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
              "Expect: 100-continue\r\n\r\n"));
  std::optional<std::string> interim = p.readUntil("\r\n\r\n");
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(p.write("data"));
  std::optional<Answer> a = p.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "PUT /x 4");
}

TEST(HttpServer, AnswersWhatTheHandlerGaveWithTheStandardReason) {
  Fixture f([](HttpServerRequest req, HttpResponder r) {
    if (req.Target == "/missing") {
      return r.respond(
          {404, {{"Content-Length", "999"}, {"Bad\nName", "x"}, {"X-Ok", "1"}}, "nope"});
    }
    if (req.Target == "/empty") return r.respond({204, {}, ""});
    if (req.Target == "/close") return r.respond({200, {{"Connection", "close"}}, "bye"});
    if (req.Target == "/odd") return r.respond({299, {}, ""});
    // Dropped unanswered: the server answers 500.
  });
  Peer p(f.port());
  ASSERT_TRUE(p.write("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<Answer> a = p.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->head, "HTTP/1.1 404 Not Found\r\nX-Ok: 1\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(a->body, "nope");

  ASSERT_TRUE(p.write("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"));
  a = p.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->head, "HTTP/1.1 204 No Content\r\n\r\n");

  ASSERT_TRUE(p.write("GET /odd HTTP/1.1\r\nHost: x\r\n\r\n"));
  a = p.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->head, "HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n");

  ASSERT_TRUE(p.write("GET /dropped HTTP/1.1\r\nHost: x\r\n\r\n"));
  a = p.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->head.substr(0, 36), "HTTP/1.1 500 Internal Server Error\r\n");

  ASSERT_TRUE(p.write("GET /close HTTP/1.1\r\nHost: x\r\n\r\n"));
  a = p.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "bye");
  EXPECT_TRUE(a->hasLine("Connection: close"));
  EXPECT_EQ(a->head.find("Connection"), a->head.rfind("Connection"));
  EXPECT_TRUE(p.ends());
}

TEST(HttpServer, AnswersLaterFromOffTheHandlerAndOnlyOnce) {
  std::vector<HttpResponder> held;  // on the loop only
  Fixture f([&](HttpServerRequest, HttpResponder r) { held.push_back(r); });
  Peer p(f.port());
  ASSERT_TRUE(p.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventuallyOnLoop(f.loop, [&] { return held.size() == 1; }));
  ASSERT_TRUE(onLoop(f.loop, [&] {
    HttpResponder copy = held[0];
    copy.respond({201, {}, "first"});
    held[0].respond({202, {}, "second"});  // a second answer does nothing
    EXPECT_EQ(held[0].stream(200, {}), nullptr);
    held.clear();
  }));
  std::optional<Answer> a = p.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(a->body, "first");
  // Nothing else came: the next answer is the next request's.
  ASSERT_TRUE(p.write("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventuallyOnLoop(f.loop, [&] { return held.size() == 1; }));
  ASSERT_TRUE(onLoop(f.loop, [&] {
    held[0].respond({203, {}, "second request"});
    held.clear();
  }));
  a = p.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 203);
  EXPECT_EQ(a->body, "second request");
}

TEST(HttpServer, ClosesConnectionsPastTheLimitAtOnce) {
  Echo echo;
  Fixture f(echo.handler());  // 32 by default
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 32; i++) {
    peers.push_back(std::make_unique<Peer>(f.port()));
    ASSERT_TRUE(peers.back()->ok());
  }
  ASSERT_TRUE(eventuallyOnLoop(f.loop, [&] { return f.server->connections() == 32; }));
  Peer extra(f.port());
  ASSERT_TRUE(extra.ok());
  EXPECT_TRUE(extra.ends());
  EXPECT_EQ(f.connections(), 32u);
  for (auto& p : peers) {
    ASSERT_TRUE(p->write("GET /still HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::optional<Answer> a = p->readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "GET /still 0");
  }
  // A place that comes free takes a new connection again.
  peers.back()->close();
  ASSERT_TRUE(eventuallyOnLoop(f.loop, [&] { return f.server->connections() == 31; }));
  Peer again(f.port());
  ASSERT_TRUE(again.write("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<Answer> a = again.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /again 0");
}

TEST(HttpServer, ClosesIdleConnections) {
  Echo echo;
  HttpServerOptions o;
  o.IdleTimeout = 200ms;
  Fixture f(echo.handler(), o);
  const auto start = std::chrono::steady_clock::now();
  Peer silent(f.port());
  Peer kept(f.port());
  ASSERT_TRUE(kept.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(kept.readAnswer());
  EXPECT_TRUE(silent.ends());
  EXPECT_TRUE(kept.ends());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_TRUE(eventuallyOnLoop(f.loop, [&] { return f.server->connections() == 0; }));
}

// What a streaming handler hands the test: the stream, and how often its
// onClose callbacks ran. On the loop only, but `started` and `closed`.
struct StreamSlot {
  std::shared_ptr<HttpServerStream> stream;
  int closes = 0;
  Notification started;
  Notification closed;

  HttpHandler handler() {
    return [this](HttpServerRequest req, HttpResponder r) {
      if (req.Target != "/events") return r.respond({404, {}, "no"});
      stream =
          r.stream(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}});
      if (!stream) return;
      stream->onClose([this] {
        closes++;
        closed.notify();
      });
      started.notify();
    };
  }
};

TEST(HttpServer, StreamsPiecesInOrderUntilThePeerGoes) {
  StreamSlot slot;
  Fixture f(slot.handler());
  Peer p(f.port());
  ASSERT_TRUE(p.write("GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n"));
  std::optional<std::string> head = p.readUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(*head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Connection: close\r\n\r\n");
  ASSERT_TRUE(slot.started.waitFor(kBound));
  std::string all;
  ASSERT_TRUE(onLoop(f.loop, [&] {
    // Pieces sent at once, and pieces sent later, arrive in order.
    for (int i = 0; i < 100; i++) {
      std::string piece = "data: " + std::to_string(i) + "\n\n";
      all += piece;
      EXPECT_TRUE(slot.stream->send(piece));
    }
    EXPECT_TRUE(slot.stream->send(""));
  }));
  for (int i = 100; i < 110; i++) {
    std::string piece = "data: " + std::to_string(i) + "\n\n";
    all += piece;
    ASSERT_TRUE(onLoop(f.loop, [&] { EXPECT_TRUE(slot.stream->send(piece)); }));
    std::this_thread::sleep_for(1ms);
  }
  std::optional<std::string> got = p.readN(all.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, all);

  p.close();
  ASSERT_TRUE(slot.closed.waitFor(kBound));
  ASSERT_TRUE(onLoop(f.loop, [&] {
    EXPECT_TRUE(slot.stream->closed());
    EXPECT_FALSE(slot.stream->send("more"));
    slot.stream->close();
    // A callback added now runs too, after this call returns.
    slot.stream->onClose([&] { slot.closes += 10; });
    EXPECT_EQ(slot.closes, 1);
  }));
  EXPECT_TRUE(eventuallyOnLoop(f.loop, [&] { return slot.closes == 11; }));
  EXPECT_TRUE(eventuallyOnLoop(f.loop, [&] { return f.server->connections() == 0; }));
}

TEST(HttpServer, AStreamClosedSendsWhatItQueuedThenEnds) {
  StreamSlot slot;
  Fixture f(slot.handler());
  Peer p(f.port());
  ASSERT_TRUE(p.write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(slot.started.waitFor(kBound));
  ASSERT_TRUE(onLoop(f.loop, [&] {
    EXPECT_TRUE(slot.stream->send("data: last\n\n"));
    slot.stream->close();
    EXPECT_TRUE(slot.stream->closed());
    EXPECT_FALSE(slot.stream->send("after"));
    // Never from inside the call that ended it.
    EXPECT_EQ(slot.closes, 0);
  }));
  ASSERT_TRUE(p.readUntil("\r\n\r\n"));
  std::string rest;
  EXPECT_TRUE(p.ends(&rest));
  EXPECT_EQ(rest, "data: last\n\n");
  p.close();
  ASSERT_TRUE(slot.closed.waitFor(kBound));
  EXPECT_TRUE(eventuallyOnLoop(f.loop, [&] { return f.server->connections() == 0; }));
  ASSERT_TRUE(onLoop(f.loop, [&] { EXPECT_EQ(slot.closes, 1); }));
}

TEST(HttpServer, EndsAStreamWhosePeerStopsReading) {
  StreamSlot slot;
  HttpServerOptions o;
  o.MaxStreamQueue = 64 << 10;
  Fixture f(slot.handler(), o);
  Peer p(f.port());  // reads the head, then nothing
  ASSERT_TRUE(p.write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(p.readUntil("\r\n\r\n"));
  ASSERT_TRUE(slot.started.waitFor(kBound));

  // Pieces of 16 KiB each millisecond, until the stream refuses one; the
  // socket's buffers take the first few MiB.
  struct Sender {
    EventLoop* loop;
    std::shared_ptr<HttpServerStream> stream;
    size_t sent = 0;
    bool refused = false;
    Notification done;
    void tick() {
      if (!stream->send(std::string(16 << 10, 'x'))) {
        refused = true;
        done.notify();
        return;
      }
      sent += 16 << 10;
      if (sent > (size_t{512} << 20)) return done.notify();  // never refused
      loop->after(1ms, [this] { tick(); });
    }
  };
  Sender sender;
  sender.loop = &f.loop;
  ASSERT_TRUE(onLoop(f.loop, [&] {
    sender.stream = slot.stream;
    sender.tick();
  }));
  ASSERT_TRUE(sender.done.waitFor(kBound));
  ASSERT_TRUE(slot.closed.waitFor(kBound));
  ASSERT_TRUE(onLoop(f.loop, [&] {
    EXPECT_TRUE(sender.refused);
    EXPECT_TRUE(slot.stream->closed());
    EXPECT_FALSE(slot.stream->send("x"));
    EXPECT_EQ(slot.closes, 1);
  }));
  EXPECT_TRUE(eventuallyOnLoop(f.loop, [&] { return f.server->connections() == 0; }));
  // What the socket took arrives, then the end.
  EXPECT_TRUE(p.ends());
}

TEST(HttpServer, APortInUseNamesTheAddress) {
  Echo echo;
  Fixture f(echo.handler());
  const int port = f.port();
  auto again = HttpServer::listen(f.loop, "127.0.0.1", port, {}, echo.handler());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": address already in use");

  auto bad = HttpServer::listen(f.loop, "localhost", 0, {}, echo.handler());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "listen tcp localhost:0: not an IP address");

  // IPv6, where the system has it.
  auto six = HttpServer::listen(f.loop, "::1", 0, {}, echo.handler());
  if (!six.ok()) GTEST_SKIP() << "no IPv6 loopback: " << six.error().message();
  const int sixPort = (*six)->port();
  auto sixAgain = HttpServer::listen(f.loop, "::1", sixPort, {}, echo.handler());
  ASSERT_FALSE(sixAgain.ok());
  EXPECT_EQ(sixAgain.error().message(),
            "listen tcp [::1]:" + std::to_string(sixPort) + ": address already in use");
}

TEST(HttpServer, ListensAndClosesOnTheLoopToo) {
  Echo echo;
  EventLoop loop;
  std::unique_ptr<HttpServer> server;
  ASSERT_TRUE(onLoop(loop, [&] {
    auto s = HttpServer::listen(loop, "127.0.0.1", 0, {}, echo.handler());
    ASSERT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
  }));
  ASSERT_TRUE(server);
  Peer p(server->port());
  ASSERT_TRUE(p.write("GET /on HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<Answer> a = p.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /on 0");
  ASSERT_TRUE(onLoop(loop, [&] { server.reset(); }));
  EXPECT_TRUE(p.ends());
}

TEST(HttpServer, CloseEndsConnectionsAndStreamsAndNoHandlerRunsAfter) {
  StreamSlot slot;
  int handled = 0;                    // on the loop only
  std::optional<HttpResponder> held;  // on the loop only
  HttpHandler streams = slot.handler();
  Fixture f([&](HttpServerRequest req, HttpResponder r) {
    handled++;
    if (req.Target != "/hold") return streams(std::move(req), std::move(r));
    held.emplace(std::move(r));
  });
  Peer idle(f.port());
  Peer kept(f.port());
  ASSERT_TRUE(kept.write("GET /page HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(kept.readAnswer());
  Peer streaming(f.port());
  ASSERT_TRUE(streaming.write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(slot.started.waitFor(kBound));
  ASSERT_TRUE(streaming.readUntil("\r\n\r\n"));
  Peer waiting(f.port());
  ASSERT_TRUE(waiting.write("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventuallyOnLoop(f.loop, [&] { return held.has_value(); }));
  ASSERT_TRUE(eventuallyOnLoop(f.loop, [&] { return f.server->connections() == 4; }));

  f.server->close();  // off the loop: waits
  f.server->close();  // any number of times
  ASSERT_TRUE(slot.closed.waitFor(kBound));
  EXPECT_EQ(f.connections(), 0u);
  EXPECT_TRUE(idle.ends());
  EXPECT_TRUE(kept.ends());
  EXPECT_TRUE(streaming.ends());
  // An answer after the end does nothing.
  ASSERT_TRUE(onLoop(f.loop, [&] {
    EXPECT_EQ(held->stream(200, {}), nullptr);
    held->respond({200, {}, "late"});
    held.reset();
  }));
  std::string rest;
  EXPECT_TRUE(waiting.ends(&rest));
  EXPECT_EQ(rest, "");
  // No new connection is taken.
  auto late = dialTcp("127.0.0.1", std::to_string(f.port()), deadlineIn(kBound));
  EXPECT_FALSE(late.ok());
  ASSERT_TRUE(onLoop(f.loop, [&] {
    EXPECT_EQ(handled, 3);
    EXPECT_EQ(slot.closes, 1);
    EXPECT_FALSE(slot.stream->send("x"));
  }));
}

TEST(HttpServer, AHandlerMayDestroyTheServer) {
  EventLoop loop;
  std::unique_ptr<HttpServer> server;  // on the loop once listening
  StreamSlot slot;
  HttpHandler streams = slot.handler();
  auto s =
      HttpServer::listen(loop, "127.0.0.1", 0, {}, [&](HttpServerRequest req, HttpResponder r) {
        if (req.Target == "/events") return streams(std::move(req), std::move(r));
        r.respond({200, {}, "going"});
        server.reset();
      });
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(onLoop(loop, [&] { server = std::move(*s); }));
  int port = 0;
  ASSERT_TRUE(onLoop(loop, [&] { port = server->port(); }));
  Peer streaming(port);
  ASSERT_TRUE(streaming.write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(slot.started.waitFor(kBound));
  Peer p(port);
  ASSERT_TRUE(p.write("GET /quit HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The answer was queued on a connection that the server's end closed at
  // once: it may or may not arrive, but the connection ends.
  EXPECT_TRUE(p.ends());
  EXPECT_TRUE(streaming.ends());
  ASSERT_TRUE(slot.closed.waitFor(kBound));
  ASSERT_TRUE(onLoop(loop, [&] { EXPECT_EQ(server, nullptr); }));
}

TEST(HttpServer, DestroyedOffTheSharedLoop) {
  Echo echo;
  auto s = HttpServer::listen(EventLoop::shared(), "127.0.0.1", 0, {}, echo.handler());
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::unique_ptr<HttpServer> server = std::move(*s);
  Peer p(server->port());
  ASSERT_TRUE(p.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(p.readAnswer());
  server.reset();
  EXPECT_TRUE(p.ends());
  // What the handler recorded is read on the loop before `echo` goes.
  ASSERT_TRUE(onLoop(EventLoop::shared(), [&] { EXPECT_EQ(echo.requests.size(), 1u); }));
}

}  // namespace
}  // namespace bgt
