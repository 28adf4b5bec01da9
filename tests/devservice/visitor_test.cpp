// Visitors of the development service: routing, requests and responses as
// frames under the credit rules, resets both ways, and visitor WebSockets.

#include <gtest/gtest.h>

#include <cctype>
#include <random>

#include "devservice/loop.h"
#include "support/devservice_util.h"

namespace bgt::test {
namespace {

// Runs a real TestService with a scripted tunnel client on one side and visitors on the other,
// over local sockets. A usual test creates a tunnel, brings the client online, starts a visitor,
// reads the frames its request became, answers with hand-made frames and checks what the visitor
// got, often with the service's counters as well. Visitors that block until they are answered run
// in an Async, because the test's own thread has to send that answer. Body must stay within the
// credit the service grants, which starts at this window. Several tests send a keepalive message
// and wait for its text answer, to know that everything sent earlier has been seen.
constexpr size_t kWindow = kInitialStreamWindow;

// A fixed seed gives the same bytes on each run, and different seeds keep an upload and a download
// from being mistaken for each other.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The tunnel id is the label in front of the service's domain, and the port is the one of the
// public listener.
std::string hostOf(TestService& s, const std::string& id) {
  return id + ".tunnels.localhost:" + std::to_string(s.publicPort());
}

// True when the service holds back the credit of its only stream: it has
// taken every one of the `sent` response body bytes, granted back exactly
// the `granted` bytes that arrived, and its write to the visitor is still
// under way (the visitor reads nothing). A write about to complete looks the
// same for a moment: callers see it hold on two looks with a wait for Credit
// between them.
bool holdsCredit(const json& st, uint64_t sent, uint64_t granted) {
  // The counters belong to the whole service, not to a stream, so another stream's bytes would
  // spoil the comparison.
  const json& c = st["counters"];
  return c["resBodyBytes"] == sent && c["creditGranted"] == granted && c["visitorWrites"] == 1;
}

// How far a response body got under the service's credit.
struct BodySent {
  size_t off = 0;           // bytes of the body sent
  uint64_t granted = 0;     // credit received meanwhile
  // Stays equal to kWindow + granted - off, as sending and credit are both booked here; a caller
  // can go on sending from this state.
  size_t window = kWindow;  // credit left
};

// Sends `body` as the response body of stream `sid` in pieces of at most
// 64 KiB, as the service's credit allows, until the service holds the credit
// back (see holdsCredit).
testing::AssertionResult sendUntilCreditHeld(TestService& s, ScriptedClient& c, uint32_t sid,
                                             std::string_view body, BodySent& out) {
  // Looks in a row at which the credit was seen held; any credit or other finding starts the count
  // again.
  int held = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    // All credit is spent before any frame is read, so the service is pushed as far as it allows.
    if (out.window > 0 && out.off < body.size()) {
      size_t n = std::min({out.window, body.size() - out.off, size_t{65536}});
      c.send(*encodeResBody(sid, body.substr(out.off, n)));
      out.off += n;
      out.window -= n;
      continue;
    }
    // The short wait also serves as the pause between two looks at the status, giving a write that
    // was about to finish time to produce its credit.
    if (auto g = c.nextFrame(20ms)) {
      if (g->Type != kCredit) {
        // Anything but credit fails the call, so the caller must have read the request's frames,
        // ReqEnd included, beforehand.
        return testing::AssertionFailure() << "frame type " << static_cast<int>(g->Type);
      }
      out.window += g->Bytes;
      out.granted += g->Bytes;
      held = 0;
      continue;
    }
    // If bytes or credit are still on their way, the totals on the two sides differ and this look
    // does not count.
    if (!holdsCredit(s.status(), out.off, out.granted)) {
      held = 0;
    } else if (++held == 2) {
      return testing::AssertionSuccess();
    }
    // Reached only on rounds with nothing to send and no frame received; the counters in the
    // message show which condition was missing.
    if (std::chrono::steady_clock::now() >= deadline) {
      return testing::AssertionFailure() << s.status()["counters"];
    }
  }
}

// Sends `body` as the response of stream `sid` under the service's credit,
// in pieces of at most 64 KiB; returns the credit granted meanwhile.
size_t sendBody(ScriptedClient& c, uint32_t sid, const std::string& body) {
  size_t window = kWindow, off = 0, credited = 0;
  while (off < body.size()) {
    // Frames are read only when the window is empty, so credit that arrives earlier or later stays
    // queued for the caller.
    if (window == 0) {
      auto f = c.nextFrame();
      if (!f) {
        ADD_FAILURE() << "no credit after " << off << " bytes";
        return credited;
      }
      // Other frames are skipped without notice, and so is credit for another stream.
      if (f->Type == kCredit && f->Sid == sid) {
        window += f->Bytes;
        credited += f->Bytes;
      }
      continue;
    }
    // Bounded by the credit, the rest of the body and the piece size; the first two are above zero
    // here, so the loop moves on.
    size_t n = std::min({window, body.size() - off, size_t{65536}});
    c.send(*encodeResBody(sid, std::string_view(body).substr(off, n)));
    off += n;
    window -= n;
  }
  c.send(encodeResEnd(sid));
  // Usually less than the body's size, as the last grants come after the last piece. The caller
  // adds them to this figure.
  return credited;
}

// The status code of a raw HTTP answer, 0 when there is none.
int statusOf(const std::string& answer) {
  // The code sits at positions 9 to 11 of "HTTP/1.1 200", so an answer of fewer than 12 characters
  // cannot hold one.
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

// Sends `request` on a connection of its own to `port` and returns what came
// back once the service closed the connection; fails the test when the service
// leaves it open.
std::string answerOf(uint16_t port, const std::string& request) {
  // Suits requests after which the service closes by itself. When it does not, the test fails but
  // the bytes received so far are still returned for the caller's message.
  RawClient v(port);
  v.send(request);
  EXPECT_TRUE(v.waitClosed(5s)) << "the connection stayed open; got: " << v.received();
  return v.received();
}

// A visitor's close frame (masked, as a client sends it).
std::string maskedClose(uint16_t code, std::string_view reason) {
  // The code goes first, high byte before low: 4003 is 0x0FA3 and becomes 0F A3.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload += reason;
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  // 0x88 is a final frame with the close opcode, and the top bit of the second byte marks it as
  // masked. "done" with its code makes 6 bytes, so that byte is 0x86. The length must stay within
  // 125 to fit there.
  std::string frame{'\x88', static_cast<char>(0x80 | payload.size())};
  frame.append(mask, 4);
  // The four mask bytes are used in turn over code and reason alike; the service applies the same
  // XOR to get them back.
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// The host is inserted as it is, which lets a test add a second Host line by putting a line break
// into it.
std::string upgradeRequest(const std::string& host) {
  return "GET /ws HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// No client ever connects here, so the three pages depend only on what the service knows about the
// id.
TEST(Visitor, RoutingPages) {
  TestService s;
  std::string offline = s.createTunnel();
  std::string expired = s.createTunnel();
  // Expires the tunnel by hand rather than by waiting, which sets it apart from the one that is
  // merely offline.
  s.admin("/admin/tunnels/" + expired + "/expire");
  struct Case {
    std::string name, id;
    long status;
    std::string bodyHas;
  };
  const Case cases[] = {
      {"unknown", "tn-unknown0000", 404, "not found"},
      {"offline", offline, 502, "offline"},
      {"expired", expired, 410, "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = s.visit(c.id, HttpRequest{});
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << a.body;
  }
}

// Follows one GET all the way: method, path and fields into the request frames, then status,
// fields and body out of the response frames, and at the end the credit for that body.
TEST(Visitor, GetBecomesFramesAndTheResponseReachesTheVisitor) {
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  // The visit does not return before the response is complete, and the response is sent from this
  // thread further down.
  Async<HttpAnswer> visitor([&] {
    HttpRequest r;
    r.url = "/path/x?q=1&b=%20";
    // The repeated name and the lower-case one check that fields arrive in order, unmerged and
    // with their spelling.
    r.headers = {"X-First: 1", "x-second: two", "X-First: again"};
    return s.visit(id, r);
  });
  auto f = c->nextFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Type, kReqHead);
  uint32_t sid = f->Sid;
  EXPECT_NE(sid, 0u);
  EXPECT_EQ(f->M, "GET");
  EXPECT_EQ(f->P, "/path/x?q=1&b=%20");
  HeaderPairs want{
      {"Host", hostOf(s, id)}, {"X-First", "1"}, {"x-second", "two"}, {"X-First", "again"}};
  HeaderPairs got;
  for (const auto& h : f->H) {
    // Accept is not set by the request above, so it is left out of the comparison.
    if (h.first != "Accept") got.push_back(h);
  }
  EXPECT_EQ(got, want);
  // A GET without a body goes from ReqHead straight to ReqEnd.
  f = c->nextFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Type, kReqEnd);
  EXPECT_EQ(f->Sid, sid);

  // Two fields here must not get through: a Transfer-Encoding that contradicts the length, and a
  // value whose line break would add a header of its own.
  c->send(encodeResHead(sid, 201,
                        {{"Content-Type", "text/plain"},
                         {"Content-Length", "11"},
                         {"X-Reply", "a"},
                         {"X-Reply", "b"},
                         {"Transfer-Encoding", "chunked"},
                         {"X-Bad", "a\r\nInjected: yes"}}));
  c->send(*encodeResBody(sid, "hello "));
  c->send(*encodeResBody(sid, "world"));
  c->send(encodeResEnd(sid));
  auto a = visitor.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(a->body, "hello world");
  EXPECT_NE(a->headers.find("X-Reply: a\r\nX-Reply: b\r\n"), std::string::npos) << a->headers;
  EXPECT_EQ(a->headers.find("Injected"), std::string::npos) << a->headers;
  EXPECT_EQ(a->headers.find("chunked"), std::string::npos) << a->headers;
  // Each piece the visitor took comes back as credit.
  size_t credited = 0;
  // The 6 and 5 bytes may come back in one grant or in two, so grants are summed until they cover
  // the body.
  while (credited < 11) {
    f = c->nextFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Type, kCredit);
    credited += f->Bytes;
  }
  // The loop stops at 11 or more; this catches a service that gives back more than was sent.
  EXPECT_EQ(credited, 11u);
}

// Sends 5 MiB each way, so that both directions have to pause for credit again and again, with the
// upload framed by a length and then by chunks.
TEST(Visitor, LargePostAndResponseStreamUnderCredit) {
  struct Case {
    std::string name;
    bool chunked;
  };
  for (const Case& tc : {Case{"content-length", false}, Case{"chunked", true}}) {
    SCOPED_TRACE(tc.name);
    TestService s;
    std::string id = s.createTunnel();
    auto c = ScriptedClient::online(s, id);
    ASSERT_TRUE(c);
    const std::string upload = randomBytes(5 << 20, 1);
    const std::string download = randomBytes(5 << 20, 2);
    Async<HttpAnswer> visitor([&] {
      HttpRequest r;
      r.method = "POST";
      r.url = "/upload";
      r.body = upload;
      r.chunked = tc.chunked;
      return s.visit(id, r);
    });
    auto f = c->nextFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Type, kReqHead);
    uint32_t sid = f->Sid;
    bool hasLength = false, hasChunked = false;
    for (const auto& [n, v] : f->H) {
      hasLength = hasLength || n == "Content-Length";
      hasChunked = hasChunked || (n == "Transfer-Encoding" && v == "chunked");
    }
    // The client learns how the body was framed: either the length or the chunked coding is passed
    // on, not both.
    EXPECT_EQ(hasLength, !tc.chunked);
    EXPECT_EQ(hasChunked, tc.chunked);

    // Credit only once the whole window is used: the service must stop there.
    std::string got;
    size_t unacked = 0;
    for (;;) {
      f = c->nextFrame();
      ASSERT_TRUE(f) << "after " << got.size() << " bytes";
      ASSERT_EQ(f->Sid, sid);
      if (f->Type == kReqEnd) break;
      ASSERT_EQ(f->Type, kReqBody);
      ASSERT_LE(f->Data.size(), 65536u);
      got.append(f->Data);
      unacked += f->Data.size();
      // Counts the body received since the last grant; going past the window would mean the
      // service sent without credit.
      ASSERT_LE(unacked, kWindow);
      // Holding the grant back until the window is fully used makes the service stop and resume
      // each time, instead of streaming on without a pause.
      if (unacked == kWindow) {
        c->send(encodeCredit(sid, static_cast<uint32_t>(unacked)));
        unacked = 0;
      }
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE(got == upload) << "upload differs; got " << got.size() << " bytes";
    // The high mark must equal the window: more would break the rule, and less would mean the
    // service stopped early.
    EXPECT_EQ(s.status()["counters"]["maxReqWindowUsed"], kWindow);

    // No length is given, so the visitor must get the body in chunks.
    c->send(encodeResHead(sid, 200, {{"Content-Type", "application/octet-stream"}}));
    size_t credited = sendBody(*c, sid, download);
    auto a = visitor.get(60s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_NE(a->headers.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_TRUE(a->body == download) << "download differs; got " << a->body.size() << " bytes";
    // The rest of the credit arrives as the visitor takes the tail.
    while (credited < download.size()) {
      f = c->nextFrame();
      ASSERT_TRUE(f);
      if (f->Type == kCredit) credited += f->Bytes;
    }
    EXPECT_EQ(credited, download.size());
  }
}

// Shows both ends of the rule for request body: it stops exactly at the window, resumes for
// exactly what is granted, and a reset before any head still gives the visitor a proper answer.
TEST(Visitor, RequestBodyWaitsForCreditAndRstAnswers502) {
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  Async<HttpAnswer> visitor([&] {
    HttpRequest r;
    r.method = "PUT";
    // Has to be longer than kWindow + 1000, or the loops below would wait for body that does not
    // exist.
    r.body = randomBytes(1 << 20, 3);
    return s.visit(id, r);
  });
  auto f = c->nextFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Type, kReqHead);
  uint32_t sid = f->Sid;
  size_t got = 0;
  while (got < kWindow) {
    f = c->nextFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Type, kReqBody);
    got += f->Data.size();
  }
  // The loop ends at the window or beyond it, so equality is what rules out overshoot.
  EXPECT_EQ(got, kWindow);
  // With the window used up the keepalive answer is the next message, not body.
  c->ws().send(std::string("\0bg-ping", 8), false);
  // Body frames are binary, so a text message in this place shows that no further body was sent
  // before the answer.
  auto m = c->ws().next();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->binary);
  c->send(encodeCredit(sid, 1000));
  size_t more = 0;
  while (more < 1000) {
    f = c->nextFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Type, kReqBody);
    more += f->Data.size();
  }
  // The grant is used to the byte: the service cuts its piece to 1000 instead of waiting for more
  // credit.
  EXPECT_EQ(more, 1000u);
  // Arrives while most of the request body is still unsent and no head has gone out, so a 502 page
  // is still possible.
  c->send(encodeRst(sid, 502, "local server gone"));
  auto a = visitor.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 502);
  EXPECT_NE(a->body.find("reset"), std::string::npos);
}

// Once the 200 is on its way an error page is out of reach; a body that breaks off is the one sign
// left to the visitor.
TEST(Visitor, RstAfterTheHeadAbortsTheVisitor) {
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  Async<HttpAnswer> visitor([&] { return s.visit(id, HttpRequest{}); });
  auto f = c->nextFrame();
  ASSERT_TRUE(f);
  uint32_t sid = f->Sid;
  // Promises 100 bytes while 7 follow, so the visitor can tell that the answer is incomplete.
  c->send(encodeResHead(sid, 200, {{"Content-Length", "100"}}));
  c->send(*encodeResBody(sid, "partial"));
  c->send(encodeRst(sid, 502, "local response aborted"));
  auto a = visitor.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_FALSE(a->error.empty()) << "the visitor should see an incomplete answer";
}

TEST(Visitor, ControlConnectionLossAnswers502) {
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  Async<HttpAnswer> visitor([&] { return s.visit(id, HttpRequest{}); });
  // Waiting for the request's frame makes sure the stream is open before the connection is cut;
  // otherwise this would be the offline page again.
  auto f = c->nextFrame();
  ASSERT_TRUE(f);
  s.admin("/admin/tunnels/" + id + "/cut");
  auto a = visitor.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 502);
}

// Checks the size limits on the public side: an oversized head is answered there and does not cost
// the tunnel its connection.
TEST(Visitor, HeadsTheClientWouldRefuseAreAnsweredHere) {
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  struct Case {
    std::string name;
    HttpRequest req;
    long status;
  };
  HttpRequest longTarget;
  // 9001 characters with the slash, above the limit of 8192.
  longTarget.url = "/" + std::string(9000, 'a');
  HttpRequest bigHeaders;
  // The values alone come to 20 x 1000 = 20000, above 16384, while no single field is near the
  // limit.
  for (int i = 0; i < 20; ++i)
    bigHeaders.headers.push_back("X-H" + std::to_string(i) + ": " + std::string(1000, 'v'));
  const Case cases[] = {{"target over 8192 units", longTarget, 414},
                        {"headers over 16384 units", bigHeaders, 431}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(s.visit(id, tc.req).status, tc.status);
  }
  EXPECT_EQ(s.status()["counters"]["streamsOpened"], 0);
  // The client saw none of this and is still connected.
  EXPECT_EQ(s.tunnelStatus(id)["online"], true);
}

// Here the visitor leaves while body is flowing, so the service may find out through a failing
// write.
TEST(Visitor, VisitorLeavingMidStreamMakesTheServiceReset) {
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  devservice::net::io_context ioc;
  devservice::tcp::socket sock(ioc);
  sock.connect({devservice::net::ip::make_address("127.0.0.1"), s.publicPort()});
  std::string req = "GET / HTTP/1.1\r\nHost: " + hostOf(s, id) + "\r\n\r\n";
  devservice::net::write(sock, devservice::net::buffer(req));
  auto f = c->nextFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Type, kReqHead);
  uint32_t sid = f->Sid;
  // Without a length the response has no known end, so the service cannot take it for complete
  // when the visitor leaves.
  c->send(encodeResHead(sid, 200, {}));
  c->send(*encodeResBody(sid, "first"));
  // The visitor reads the head and leaves.
  char buf[256];
  // Waits until part of the answer has arrived, so that the visitor really leaves in the middle of
  // it.
  sock.read_some(devservice::net::buffer(buf));
  // With a linger time of zero, close() drops the connection with a TCP reset instead of an
  // orderly end, which makes the service's writes fail soon.
  sock.set_option(devservice::net::socket_base::linger(true, 0));
  sock.close();
  // Keep the body coming until the service gives up on the stream.
  std::string piece(65536, 'x');
  // The five bytes of "first" are already spent.
  size_t window = kWindow - 5;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool reset = false;
  while (!reset && std::chrono::steady_clock::now() < deadline) {
    // Sends whole pieces only, and below that turns to reading, where either credit or the awaited
    // reset comes in.
    if (window >= piece.size()) {
      c->send(*encodeResBody(sid, piece));
      window -= piece.size();
      continue;
    }
    auto g = c->nextFrame(1s);
    if (!g) continue;
    if (g->Type == kCredit) window += g->Bytes;
    if (g->Type == kRst && g->Sid == sid) reset = true;
  }
  EXPECT_TRUE(reset);
}

// Nothing is being written to the visitor here, so the service must notice the closed connection
// while it waits for the client's head.
TEST(Visitor, VisitorLeavingBeforeTheAnswerMakesTheServiceReset) {
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  devservice::net::io_context ioc;
  devservice::tcp::socket sock(ioc);
  sock.connect({devservice::net::ip::make_address("127.0.0.1"), s.publicPort()});
  std::string req = "GET /slow HTTP/1.1\r\nHost: " + hostOf(s, id) + "\r\n\r\n";
  devservice::net::write(sock, devservice::net::buffer(req));
  auto f = c->nextFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Type, kReqHead);
  uint32_t sid = f->Sid;
  // Closed in the ordinary way, after the client got the request and before it answers.
  sock.close();
  // ReqEnd may come before the reset and is skipped.
  for (;;) {
    f = c->nextFrame();
    ASSERT_TRUE(f) << "no Rst";
    if (f->Type == kRst) break;
  }
  EXPECT_EQ(f->Sid, sid);
  // The stream must also disappear from the service, although the client sends nothing more for
  // it.
  ASSERT_TRUE(s.waitStatus([](const json& st) { return st["streams"] == 0; }));
}

TEST(Visitor, AmbiguousBodyFramingIsRefused) {
  // Content-Length beside chunked coding would let the client frame the body
  // differently than it came: such a request never becomes a stream.
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  devservice::net::io_context ioc;
  devservice::tcp::socket sock(ioc);
  sock.connect({devservice::net::ip::make_address("127.0.0.1"), s.publicPort()});
  // The chunk holds 0xa = 10 bytes while the length claims 3, so the two readings end the body at
  // different places.
  std::string req = "POST / HTTP/1.1\r\nHost: " + hostOf(s, id) +
                    "\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "a\r\n0123456789\r\n0\r\n\r\n";
  devservice::net::write(sock, devservice::net::buffer(req));
  std::string answer;
  devservice::beast::error_code ec;
  char buf[4096];
  // Reads until the connection ends, which also shows that the service does not keep it open after
  // the refusal.
  for (;;) {
    size_t n = sock.read_some(devservice::net::buffer(buf), ec);
    if (ec) break;
    answer.append(buf, n);
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  EXPECT_EQ(s.status()["counters"]["streamsOpened"], 0);
}

// Checks that a slow visitor holds up the client: unread bytes must lead to withheld credit, not
// to a growing store in the service, and reading must set everything moving again.
TEST(Visitor, SlowVisitorSlowsTheClient) {
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  devservice::net::io_context ioc;
  devservice::tcp::socket sock(ioc);
  // Opened separately so that the small receive buffer is set before connecting, when the TCP
  // window is negotiated.
  sock.open(devservice::tcp::v4());
  sock.set_option(devservice::net::socket_base::receive_buffer_size(4096));
  sock.connect({devservice::net::ip::make_address("127.0.0.1"), s.publicPort()});
  // Asks for a close so that the reader below ends when the answer does.
  std::string req = "GET / HTTP/1.1\r\nHost: " + hostOf(s, id) + "\r\nConnection: close\r\n\r\n";
  devservice::net::write(sock, devservice::net::buffer(req));
  auto f = c->nextFrame();
  ASSERT_TRUE(f);
  uint32_t sid = f->Sid;
  // ReqEnd has to be taken off the queue now, because sendUntilCreditHeld fails on any frame that
  // is not credit.
  f = c->nextFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Type, kReqEnd);
  // Large enough that socket buffers on the way cannot swallow all of it; the check on off below
  // confirms this.
  const std::string body = randomBytes(32 << 20, 4);
  c->send(encodeResHead(sid, 200, {{"Content-Length", std::to_string(body.size())}}));
  // Send under credit until the service holds the credit back: the visitor
  // reads nothing.
  BodySent sent;
  ASSERT_TRUE(sendUntilCreditHeld(s, *c, sid, body, sent));
  // References into the same state, so the second loop continues at the byte where the first one
  // stopped.
  size_t& off = sent.off;
  size_t& window = sent.window;
  EXPECT_LT(off, body.size()) << "all of the body went out to a visitor that reads nothing";
  // Body is left over, so the sending stopped for lack of credit and nothing else.
  EXPECT_EQ(window, 0u);
  // Now the visitor reads everything, and the rest flows.
  Async<std::string> reader([&] {
    std::string all;
    devservice::beast::error_code ec;
    char buf[65536];
    for (;;) {
      size_t n = sock.read_some(devservice::net::buffer(buf), ec);
      if (ec) break;
      all.append(buf, n);
    }
    return all;
  });
  // Continues under the old rule: send while there is credit, otherwise wait for more, which now
  // comes because the visitor reads.
  while (off < body.size()) {
    if (window > 0) {
      size_t n = std::min({window, body.size() - off, size_t{65536}});
      c->send(*encodeResBody(sid, std::string_view(body).substr(off, n)));
      off += n;
      window -= n;
      continue;
    }
    auto g = c->nextFrame();
    ASSERT_TRUE(g);
    if (g->Type == kCredit) window += g->Bytes;
  }
  c->send(encodeResEnd(sid));
  auto all = reader.get(60s);
  ASSERT_TRUE(all);
  size_t headEnd = all->find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  // The bytes after the head must equal the whole body, including those that had waited in
  // buffers.
  EXPECT_TRUE(all->substr(headEnd + 4) == body);
}

// Reads raw bytes instead of using an HTTP library, which would hide the very framing under test.
TEST(Visitor, ResponseFramingFollowsTheVisitor) {
  struct Case {
    std::string name, requestLine;
    HeaderPairs headers;
    std::string body;
    std::string wantHeadHas, wantBody;
  };
  // The client sends "abc" in all four cases. HEAD drops it, HTTP/1.0 gets it bare, and two
  // lengths that disagree count as none, so the body is chunked as "3", "abc" and the closing "0".
  const Case cases[] = {
      {"1.1 without length: chunked",
       "GET / HTTP/1.1",
       {},
       "abc",
       "Transfer-Encoding: chunked",
       "3\r\nabc\r\n0\r\n\r\n"},
      {"1.0 without length: ends with the connection",
       "GET / HTTP/1.0",
       {},
       "abc",
       "HTTP/1.1 200",
       "abc"},
      {"HEAD keeps the length and sends no body",
       "HEAD / HTTP/1.1",
       {{"Content-Length", "3"}},
       "abc",
       "Content-Length: 3",
       ""},
      {"conflicting lengths: chunked",
       "GET / HTTP/1.1",
       {{"Content-Length", "3"}, {"Content-Length", "4"}},
       "abc",
       "Transfer-Encoding: chunked",
       "3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestService s;
    std::string id = s.createTunnel();
    auto c = ScriptedClient::online(s, id);
    ASSERT_TRUE(c);
    devservice::net::io_context ioc;
    devservice::tcp::socket sock(ioc);
    sock.connect({devservice::net::ip::make_address("127.0.0.1"), s.publicPort()});
    // With "Connection: close" the end of the answer is the end of the stream, so the loop below
    // needs no parser.
    std::string req =
        tc.requestLine + "\r\nHost: " + hostOf(s, id) + "\r\nConnection: close\r\n\r\n";
    devservice::net::write(sock, devservice::net::buffer(req));
    auto f = c->nextFrame();
    ASSERT_TRUE(f);
    c->send(encodeResHead(f->Sid, 200, tc.headers));
    c->send(*encodeResBody(f->Sid, tc.body));
    c->send(encodeResEnd(f->Sid));
    std::string all;
    devservice::beast::error_code ec;
    char buf[4096];
    for (;;) {
      size_t n = sock.read_some(devservice::net::buffer(buf), ec);
      if (ec) break;
      all.append(buf, n);
    }
    size_t headEnd = all.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << all;
    EXPECT_NE(all.substr(0, headEnd).find(tc.wantHeadHas), std::string::npos) << all;
    // Exact equality, so a stray chunk header or a body after HEAD would show.
    EXPECT_EQ(all.substr(headEnd + 4), tc.wantBody);
  }
}

// Takes a WebSocket through its life: opening with offered subprotocols, a text message up, a
// binary one down, and the visitor's close reported to the client.
TEST(Visitor, WebSocketRoundTrip) {
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  TestWs::Options o;
  o.port = s.publicPort();
  o.host = hostOf(s, id);
  o.target = "/chat?room=1";
  o.protocols = {"chat", "superchat"};
  std::string chosen;
  // Connecting blocks until the client accepts the stream, which happens on this thread below.
  Async<std::shared_ptr<TestWs>> visitor(
      [&] { return std::shared_ptr<TestWs>(TestWs::connect(o, nullptr, nullptr, &chosen)); });
  auto f = c->nextFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Type, kWsOpen);
  uint32_t sid = f->Sid;
  EXPECT_EQ(f->P, "/chat?room=1");
  EXPECT_EQ(f->Protocols, (std::vector<std::string>{"chat", "superchat"}));
  // Host comes first among the fields, with the name the visitor used.
  EXPECT_EQ(f->H.front(), (std::pair<std::string, std::string>{"Host", o.host}));
  c->send(encodeWsAccept(sid, std::string("superchat")));
  auto v = visitor.get();
  // The first test is for an answer in time, the second for a connection that was really made.
  ASSERT_TRUE(v && *v);
  TestWs& ws = **v;
  EXPECT_EQ(chosen, "superchat");

  ws.send("hello", false);
  f = c->nextFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Type, kWsData);
  EXPECT_EQ(f->Sid, sid);
  EXPECT_FALSE(f->Binary);
  EXPECT_EQ(f->Data, "hello");

  // The length is given because the data starts with a zero byte, which would end a plain C string
  // at once.
  std::string bin("\0\1\2\xff", 4);
  c->send(*encodeWsData(sid, bin, true));
  auto m = ws.next();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data, bin);

  ws.close(4001, "bye");
  f = c->nextFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Type, kWsClose);
  EXPECT_EQ(f->Code, 4001);
  EXPECT_EQ(f->Reason, "bye");
}

// Covers the client's side of ending a WebSocket: a close right after the accept, and a reset in
// place of the accept.
TEST(Visitor, WebSocketClosedByTheClientOrRefused) {
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  TestWs::Options o;
  o.port = s.publicPort();
  o.host = hostOf(s, id);
  o.target = "/";
  {
    Async<std::shared_ptr<TestWs>> visitor(
        [&] { return std::shared_ptr<TestWs>(TestWs::connect(o)); });
    auto f = c->nextFrame();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->Protocols.empty());
    c->send(encodeWsAccept(f->Sid, std::nullopt));
    // Sent directly behind the accept, perhaps before the visitor's handshake is done. Message and
    // close must then wait for it and keep their order.
    c->send(*encodeWsData(f->Sid, "early", false));
    c->send(encodeWsClose(f->Sid, 4002, "later"));
    auto v = visitor.get();
    ASSERT_TRUE(v && *v);
    auto m = (*v)->next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "early");
    auto end = (*v)->waitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 4002);
    EXPECT_EQ(end->reason, "later");
  }
  // A refusal in the 4xx range reaches the visitor with its status; any
  // other code is the tunnel's failure, a 502.
  for (auto [code, want] : {std::pair{502, 502}, std::pair{401, 401}, std::pair{403, 403},
                            std::pair{499, 499}, std::pair{399, 502}, std::pair{500, 502}}) {
    // The limits are tested from both sides: 499 passes through, while 399 and 500 become 502.
    SCOPED_TRACE(code);
    int status = 0;
    // A refused upgrade yields no connection; its HTTP status is written to the variable.
    Async<bool> visitor([&] { return TestWs::connect(o, &status) != nullptr; });
    auto f = c->nextFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Type, kWsOpen);
    // The text speaks of 403 in every round, so the result shows that the code decides and the
    // text does not.
    c->send(encodeRst(f->Sid, code, "local websocket failed: HTTP 403"));
    auto ok = visitor.get();
    ASSERT_TRUE(ok);
    EXPECT_FALSE(*ok);
    EXPECT_EQ(status, want);
  }
}

TEST(Visitor, BodyFramingOtherThanOneLengthOrAFinalChunkedIsRefused) {
  // Whatever follows such a head could be taken for a second request by one
  // hop and for body by another: it is answered 400 and nothing is forwarded.
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  const std::string host = "Host: " + hostOf(s, id) + "\r\n";
  // A complete request with a valid Host. If a body were framed wrongly, it would be served as a
  // second request to the online tunnel.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\n" + host + "\r\n";
  // Exactly covers the hidden request, so a hop that believes this length would take it for body.
  const std::string len = std::to_string(smuggled.size());
  struct Case {
    std::string name, head;
  };
  // The groups are codings that do not end in a single chunked, chunked where HTTP/1.0 has no such
  // coding, and lengths that differ, form a list, carry a sign or are not plain digits.
  const Case cases[] = {
      {"a coding other than chunked", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n"},
      {"chunked not last", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n"},
      {"chunked twice", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, chunked\r\n"},
      {"chunked, then another coding",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"},
      {"a coding in HTTP/1.0", "POST / HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n"},
      {"a coding other than chunked beside a length",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\nContent-Length: " + len + "\r\n"},
      {"differing lengths",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: " + len + "\r\nContent-Length: 0\r\n"},
      {"a list of lengths",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: " + len + ", " + len + "\r\n"},
      {"a signed length", "POST / HTTP/1.1\r\n" + host + "Content-Length: +" + len + "\r\n"},
      {"a length that is not a number", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1e2\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The extra line break ends the head, so the hidden request starts right where a body would.
    std::string answer = answerOf(s.publicPort(), tc.head + "\r\n" + smuggled);
    EXPECT_EQ(statusOf(answer), 400) << answer;
  }
  // Shows that neither the outer request nor the hidden one reached the client.
  EXPECT_EQ(s.status()["counters"]["streamsOpened"], 0);
}

TEST(Visitor, RequestsMustNameExactlyOneHost) {
  // The Host that picks the tunnel must be the one the local server sees.
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  const std::string host = hostOf(s, id);
  struct Case {
    std::string name, request;
    int status;
  };
  // The repeated Host is refused even when both values agree. HTTP/1.0 may leave it out, so that
  // request is valid but names no tunnel and gets 404, not 400.
  const Case cases[] = {
      {"two Host fields",
       "GET / HTTP/1.1\r\nHost: " + host + "\r\nHost: other.tunnels.localhost\r\n\r\n", 400},
      {"the same Host twice, in other letter cases",
       "GET / HTTP/1.1\r\nhost: " + host + "\r\nHOST: " + host + "\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"an upgrade with two Host fields",
       upgradeRequest(host + "\r\nHost: other.tunnels.localhost"), 400},
      {"no Host in HTTP/1.0: no tunnel", "GET / HTTP/1.0\r\n\r\n", 404},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string answer = answerOf(s.publicPort(), tc.request);
    EXPECT_EQ(statusOf(answer), tc.status) << answer;
  }
  EXPECT_EQ(s.status()["counters"]["streamsOpened"], 0);
}

TEST(Visitor, OnlyNamesUnderTheTunnelDomainReachATunnel) {
  // The tunnel is the one label in front of the service's own tunnel domain;
  // every other name gets the plain not-found page, though the tunnel that
  // its first label names is online.
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  const std::string port = ":" + std::to_string(s.publicPort());
  // Capitals must reach the same tunnel, since host names ignore letter case.
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name, host;
    bool reaches;
  };
  // The refused names show that the whole suffix is compared: one that is longer, followed by more
  // labels or preceded by an extra label does not match.
  const Case cases[] = {
      {"the tunnel's name", id + ".tunnels.localhost" + port, true},
      {"in capitals, without a port", upper + ".TUNNELS.LOCALHOST", true},
      {"with a final dot", id + ".tunnels.localhost.", true},
      {"another domain", id + ".anything" + port, false},
      {"the domain followed by more labels", id + ".tunnels.localhost.example" + port, false},
      {"a longer last label", id + ".tunnels.localhostx" + port, false},
      {"a label deeper inside the domain", "www." + id + ".tunnels.localhost" + port, false},
      {"the label alone", id + port, false},
      {"the domain itself", "tunnels.localhost" + port, false},
      {"a port that is not a number", id + ".tunnels.localhost:80x", false},
  };
  // Counts the cases meant to open a stream, for comparison with the service's own counter at the
  // end.
  int reached = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient v(s.publicPort());
    v.send("GET / HTTP/1.1\r\nHost: " + tc.host + "\r\nConnection: close\r\n\r\n");
    if (tc.reaches) {
      // The client is shared by all cases, so credit for the previous "ok" may still lie in front
      // of the new request.
      auto f = c->nextFrame();
      while (f && f->Type == kCredit) f = c->nextFrame();  // for the answer before
      ASSERT_TRUE(f);
      ASSERT_EQ(f->Type, kReqHead);
      uint32_t sid = f->Sid;
      f = c->nextFrame();
      ASSERT_TRUE(f);
      ASSERT_EQ(f->Type, kReqEnd);
      c->send(encodeResHead(sid, 200, {{"Content-Length", "2"}}));
      c->send(*encodeResBody(sid, "ok"));
      c->send(encodeResEnd(sid));
      ASSERT_TRUE(v.waitClosed(5s)) << v.received();
      EXPECT_EQ(statusOf(v.received()), 200) << v.received();
      ++reached;
      continue;
    }
    // A request routed to the tunnel by mistake would get no answer from the client, and the
    // connection would stay open.
    ASSERT_TRUE(v.waitClosed(5s)) << "the request went to the tunnel";
    EXPECT_EQ(statusOf(v.received()), 404) << v.received();
    // The full page text directly after the head shows that this is the plain page, without any
    // hint that the tunnel exists.
    EXPECT_TRUE(v.received().ends_with("\r\n\r\ntunnel not found\n")) << v.received();
    // An upgrade is routed the same way.
    EXPECT_EQ(statusOf(answerOf(s.publicPort(), upgradeRequest(tc.host))), 404);
  }
  // The refused requests and their upgrades added no stream.
  EXPECT_EQ(s.status()["counters"]["streamsOpened"], reached);
}

TEST(Visitor, LinesEndingInABareLineFeedAreRefused) {
  TestService s;
  // No such tunnel exists, so a request whose lines were accepted would get 404 from the public
  // listener; 400 shows that it was refused earlier.
  const std::string host = "tn-none000000.tunnels.localhost";
  struct Case {
    std::string name, request;
  };
  const Case cases[] = {
      {"every line", "GET / HTTP/1.1\nHost: " + host + "\n\n"},
      {"the request line", "GET / HTTP/1.1\nHost: " + host + "\r\n\r\n"},
      {"one field line", "GET / HTTP/1.1\r\nHost: " + host + "\nX-A: 1\r\n\r\n"},
      {"the empty line", "GET / HTTP/1.1\r\nHost: " + host + "\r\n\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The rule holds for both listeners, so each case runs against each of them.
    for (uint16_t port : {s.publicPort(), s.svc().apiPort()}) {
      SCOPED_TRACE(port == s.publicPort() ? "public listener" : "api listener");
      std::string answer = answerOf(port, tc.request);
      EXPECT_EQ(statusOf(answer), 400) << answer;
    }
  }
}

TEST(Visitor, WebSocketCloseFromTheVisitorReachesTheClientAtOnce) {
  // The visitor sends its close frame and keeps its TCP connection open.
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  // A raw connection, because a WebSocket library would finish the close and drop the TCP
  // connection on its own.
  RawClient v(s.publicPort());
  v.send(upgradeRequest(hostOf(s, id)));
  auto f = c->nextFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Type, kWsOpen);
  uint32_t sid = f->Sid;
  c->send(encodeWsAccept(sid, std::nullopt));
  ASSERT_TRUE(v.readUntil("\r\n\r\n"));
  ASSERT_EQ(statusOf(v.received()), 101) << v.received();
  // Code and reason must come out of the masked frame unharmed.
  v.send(maskedClose(4003, "done"));
  // The service answers the close frame...
  const std::string reply("\x88\x02\x0f\xa3", 4);  // close, code 4003
  // The result is ignored here; the search below fails with a clearer message if the reply is
  // missing.
  v.readUntil(reply);
  ASSERT_NE(v.received().find(reply), std::string::npos) << "no close reply";
  // ...and tells the client, though the visitor's TCP side stays open.
  f = c->nextFrame();
  // Waiting for the TCP connection to end before telling the client would make this time out.
  ASSERT_TRUE(f) << "no WsClose while the visitor holds its connection";
  EXPECT_EQ(f->Type, kWsClose);
  EXPECT_EQ(f->Sid, sid);
  EXPECT_EQ(f->Code, 4003);
  EXPECT_EQ(f->Reason, "done");
}

TEST(Visitor, ResponseBodyBeyondTheWindowIsCountedAndResetWith400) {
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  // A visitor that reads nothing, so that the service ends up blocked writing
  // to it and the window is not given back.
  RawClient v(s.publicPort(), 4096);
  // No "Connection: close" here, so the close checked at the end comes from the violation and not
  // from the visitor's wish.
  v.send("GET / HTTP/1.1\r\nHost: " + hostOf(s, id) + "\r\n\r\n");
  auto f = c->nextFrame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Type, kReqHead);
  uint32_t sid = f->Sid;
  f = c->nextFrame();
  ASSERT_TRUE(f);
  // Taken off the queue first, since sendUntilCreditHeld accepts nothing but credit.
  ASSERT_EQ(f->Type, kReqEnd);
  c->send(encodeResHead(sid, 200, {}));
  // Body under credit until the service holds the credit back: the window
  // is used up.
  BodySent sent;
  // 64 windows of body are offered, to fill the socket buffers on the way to a visitor that does
  // not read. The service's write then blocks and the last window stays spent.
  ASSERT_TRUE(sendUntilCreditHeld(s, *c, sid, std::string(kWindow * 64, 'x'), sent));
  // One byte more than the window allows.
  c->send(*encodeResBody(sid, "!"));
  std::optional<Frame> rst;
  // Frames other than a reset are skipped while waiting.
  while (!rst) {
    auto g = c->nextFrame();
    ASSERT_TRUE(g) << "no Rst";
    if (g->Type == kRst) rst = *g;
  }
  EXPECT_EQ(rst->Sid, sid);
  EXPECT_EQ(rst->Code, 400) << rst->Reason;
  EXPECT_TRUE(s.waitStatus([](const json& st) { return st["counters"]["creditViolations"] == 1; }))
      << s.status()["counters"];
  // Part of the answer is already out, so the visitor's connection can only be closed.
  EXPECT_TRUE(v.waitClosed());
}

// The visitor may know that an answer is complete before the client's ResEnd arrives. Leaving at
// that point is no abort, and the client must not be told that it was.
TEST(Visitor, VisitorLeavingAfterTheWholeAnswerDrawsNoReset) {
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  struct Case {
    std::string name, method;
    int status;
    HeaderPairs headers;
    std::string body;
  };
  // Each answer ends without help from ResEnd: HEAD, 204 and 304 have no body by definition, and
  // "ok" fills its declared length of 2.
  const Case cases[] = {
      {"HEAD", "HEAD", 200, {{"Content-Length", "3"}}, ""},
      {"204", "GET", 204, {}, ""},
      {"304", "GET", 304, {{"ETag", "\"x\""}}, ""},
      {"all of a declared length", "GET", 200, {{"Content-Length", "2"}}, "ok"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient v(s.publicPort());
    v.send(tc.method + " / HTTP/1.1\r\nHost: " + hostOf(s, id) + "\r\n\r\n");
    auto f = c->nextFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Type, kReqHead);
    uint32_t sid = f->Sid;
    c->send(encodeResHead(sid, tc.status, tc.headers));
    if (!tc.body.empty()) c->send(*encodeResBody(sid, tc.body));
    // The visitor takes the answer and hangs up before the client's ResEnd.
    ASSERT_TRUE(v.readUntil("\r\n\r\n" + tc.body));
    v.close();
    // Waits until the service has dropped the stream, so the ResEnd below arrives for one that is
    // already gone.
    ASSERT_TRUE(s.waitStatus([](const json& st) { return st["streams"] == 0; }));
    c->send(encodeResEnd(sid));
    // Whatever the service sent about the stream precedes its keepalive answer.
    c->ws().send(std::string("\0bg-ping", 8), false);
    // Besides looking for a reset, this empties the queue of ReqEnd and credit, so the next case
    // finds its ReqHead first.
    for (;;) {
      auto m = c->ws().next();
      ASSERT_TRUE(m) << "no keepalive answer";
      // Frames are binary and the keepalive answer is text, so the first text message ends the
      // search.
      if (!m->binary) break;
      auto g = decodeFrame(m->data);
      ASSERT_TRUE(g);
      EXPECT_FALSE(g->Type == kRst && g->Sid == sid) << "Rst " << g->Code << " " << g->Reason;
    }
  }
  // Covers all four cases at once, and streams whose reset the loop above might have missed.
  EXPECT_EQ(s.status()["counters"]["rstSent"], 0);
}

// A visitor must not be given a subprotocol it did not ask for, so the service turns such an
// accept into a failure on both sides.
TEST(Visitor, WebSocketSubprotocolTheVisitorDidNotOfferIsRefused) {
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  struct Case {
    std::string name;
    std::vector<std::string> offered;
    std::string chosen;
  };
  // The last case shows that names are compared exactly: "Chat" is not the offered "chat".
  const Case cases[] = {
      {"none offered", {}, "chat"},
      {"others offered", {"chat", "superchat"}, "megachat"},
      {"offered in another letter case", {"chat"}, "Chat"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestWs::Options o;
    o.port = s.publicPort();
    o.host = hostOf(s, id);
    o.target = "/";
    o.protocols = tc.offered;
    int status = 0;
    Async<bool> visitor([&] { return TestWs::connect(o, &status) != nullptr; });
    auto f = c->nextFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Type, kWsOpen);
    // The client believes the stream is open from here on, which is why the service must also
    // reset it.
    c->send(encodeWsAccept(f->Sid, tc.chosen));
    auto ok = visitor.get();
    ASSERT_TRUE(ok);
    EXPECT_FALSE(*ok);
    EXPECT_EQ(status, 502);
    // The reset is the next frame after WsOpen, and the shared client is left with an empty queue
    // for the next case.
    auto g = c->nextFrame();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Type, kRst);
    EXPECT_EQ(g->Sid, f->Sid);
    EXPECT_EQ(g->Code, 502);
  }
}

TEST(Visitor, NextRequestSentBeforeTheClientEndsTheLastIsServed) {
  // A keep-alive visitor has the whole answer once its declared length is
  // written, and may send its next request while the client's ResEnd is
  // still on its way.
  TestService s;
  std::string id = s.createTunnel();
  auto c = ScriptedClient::online(s, id);
  ASSERT_TRUE(c);
  // Passes over ReqEnd and credit of the other request, and gives up when no frame comes in time.
  auto nextReqHead = [&]() -> std::optional<uint32_t> {
    for (;;) {
      auto f = c->nextFrame();
      if (!f) return std::nullopt;
      if (f->Type == kReqHead) return f->Sid;
    }
  };
  RawClient v(s.publicPort());
  const std::string request = "GET / HTTP/1.1\r\nHost: " + hostOf(s, id) + "\r\n\r\n";
  v.send(request);
  auto first = nextReqHead();
  ASSERT_TRUE(first);
  c->send(encodeResHead(*first, 200, {{"Content-Length", "2"}}));
  c->send(*encodeResBody(*first, "ok"));
  ASSERT_TRUE(v.readUntil("\r\n\r\nok"));
  // Goes out on the same connection while the first stream still lacks its ResEnd.
  v.send(request);
  // A keepalive's answer: by then the service has seen the request above,
  // which reached it first.
  c->ws().send(std::string("\0bg-ping", 8), false);
  for (;;) {
    auto m = c->ws().next();
    ASSERT_TRUE(m) << "no keepalive answer";
    if (!m->binary) break;
  }
  // Ends the first stream only now, after the service has had the second request in hand.
  c->send(encodeResEnd(*first));
  auto second = nextReqHead();
  // A service that took the early bytes for a sign of the visitor leaving, or dropped them, would
  // fail here.
  ASSERT_TRUE(second) << "the second request never reached the client";
  c->send(encodeResHead(*second, 200, {{"Content-Length", "3"}}));
  c->send(*encodeResBody(*second, "two"));
  c->send(encodeResEnd(*second));
  // The second body differs from the first, so the match cannot come from the earlier answer.
  EXPECT_TRUE(v.readUntil("\r\n\r\ntwo")) << v.received();
}

}  // namespace
}  // namespace bgt::test
