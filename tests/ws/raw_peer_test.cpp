// The connection and the handshake against a scripted raw TCP peer: what a
// well-behaved server never sends.
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "net/timer_queue.h"
#include "ws/handshake.h"
#include "ws/ws_frame.h"
#include "support/ws_util.h"

namespace bgt {
namespace {

using test::Collector;
using test::Notice;
using test::RawConn;
using test::RawFrame;
using test::RawServer;

// A scripted peer thread plays the server on a real loopback socket, down to single header bytes,
// while the test body dials it with the client under test. The script first reads the upgrade
// request, because the accept value is derived from the key in it, and then sends whatever frames
// or answers the case needs. What it sees goes into locals of the test, so the body joins the peer
// thread before it checks them. On the client side a Collector gathers messages and the close
// report, and Notices order steps between the two threads.
std::string closeFrame(int code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code));
  p.append(reason);
  return p;
}

// A payload under two bytes holds no code and gives 0. The bytes go through uint8_t because a
// plain char may be signed: in 03 E8 the second byte would turn negative and spoil the OR, where
// (3 << 8) | 0xE8 must give 1000.
int codeOf(const RawFrame& f) {
  if (f.payload.size() < 2) return 0;
  return (static_cast<uint8_t>(f.payload[0]) << 8) | static_cast<uint8_t>(f.payload[1]);
}

// The size test keeps substr from throwing on an empty or one-byte payload; such a payload and a
// bare code both give an empty reason.
std::string reasonOf(const RawFrame& f) { return f.payload.size() > 2 ? f.payload.substr(2) : ""; }

Result<std::unique_ptr<WsConn>> dial(const RawServer& server, ConnectOptions o = {}) {
  // Zero counts as "not set" here, so a test that gives no time-out still ends when the handshake
  // hangs. A test that needs another URL calls ConnectWs itself.
  if (o.Timeout.count() == 0) o.Timeout = std::chrono::seconds(10);
  return ConnectWs(server.url(), o);
}

// Every violation makes the client send a close frame with the code and
// message, and report the same to onClose once the peer hangs up.
TEST(WsConnRaw, ProtocolViolations) {
  struct Frame {
    // The raw first byte of the header: the top bit is FIN, the next three are the reserved bits,
    // the low four the opcode. 0xC1 is FIN, the first reserved bit and text; 0x09 is a ping with
    // FIN missing.
    uint8_t byte0;
    std::string payload;
    // The length to claim in the header in place of the payload's own size, so that a case can
    // exceed the limit without sending the bytes.
    std::optional<uint64_t> announce = std::nullopt;
  };
  struct Case {
    std::string name;
    std::vector<Frame> frames;
    int wantCode;
    std::string wantReason;
  };
  // The limit is 1000 bytes for a whole message, set below. The fragments of 600 and 401 bytes
  // each fit but add up to 1001. The size is checked before the control frame rules: a ping of
  // 2000 bytes gives 1009, while one of 126 bytes passes the size check and gives 1002.
  const Case cases[] = {
      {"reserved bit 1", {{0xC1, "x"}}, 1002, "reserved bits set"},
      {"reserved bit 3", {{0x92, "x"}}, 1002, "reserved bits set"},
      {"opcode 3", {{0x83, "x"}}, 1002, "unknown opcode"},
      {"opcode 11", {{0x8B, "x"}}, 1002, "unknown opcode"},
      {"ping of 126 bytes", {{0x89, std::string(126, 'p')}}, 1002, "bad control frame"},
      {"ping without fin", {{0x09, "x"}}, 1002, "bad control frame"},
      {"close without fin", {{0x08, ""}}, 1002, "bad control frame"},
      {"lone continuation", {{0x80, "x"}}, 1002, "unexpected continuation"},
      {"new message inside another", {{0x01, "a"}, {0x81, "b"}}, 1002, "unexpected new message"},
      // Announced but never sent: refusing before reading the payload is the
      // only way this case ends.
      {"frame one byte too big", {{0x82, "", 1001}}, 1009, "message too big"},
      {"length with top bit set", {{0x82, "", uint64_t{1} << 63}}, 1009, "message too big"},
      {"fragments too big together",
       {{0x02, std::string(600, 'a')}, {0x80, "", 401}},
       1009,
       "message too big"},
      {"big ping before control check", {{0x89, "", 2000}}, 1009, "message too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A violation ends the connection, so each case gets its own server and client.
    RawServer server;
    RawFrame reply;
    // True when the peer waited 100 ms after the close frame and still saw no end of the stream.
    bool hungUpAfter = false;
    server.serve([&](RawConn& peer) {
      peer.readRequest();
      peer.accept();
      for (const Frame& f : c.frames) peer.writeFrame(f.byte0, f.payload, false, f.announce);
      // Blocks until the client has refused the frames; its close frame must be the first thing it
      // sends.
      reply = peer.readFrame();
      // The client keeps the connection until the peer ends it.
      hungUpAfter = !peer.waitEof(std::chrono::milliseconds(100));
      // The client is waiting for this. Without it onClose would have to wait for the close timer.
      peer.shutdown();
    });
    ConnectOptions o;
    o.MaxMessage = 1000;
    Collector got;
    auto conn = dial(server, o);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    (*conn)->Start(got.onMessage(), got.onClose());
    ASSERT_TRUE(got.waitClosed());
    server.join();
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.opcode, kOpClose);
    // Frames from a client must be masked, and the close frame sent on an error is no exception.
    EXPECT_TRUE(reply.masked);
    EXPECT_EQ(codeOf(reply), c.wantCode);
    EXPECT_EQ(reasonOf(reply), c.wantReason);
    EXPECT_TRUE(hungUpAfter);
    // The peer never sent a close frame of its own, yet the report carries the code of the
    // violation and not 1006.
    EXPECT_EQ(got.code(), c.wantCode);
    EXPECT_EQ(got.reason(), c.wantReason);
    EXPECT_TRUE(got.messages().empty());
  }
}

TEST(WsConnRaw, PeerCloseFrames) {
  // The reply on the wire and the report to onClose have separate expectations because they differ
  // when the peer gives no code.
  struct Case {
    std::string name;
    std::string payload;
    int wantReply;
    std::string wantReplyReason;
    int wantCode;
    std::string wantReason;
  };
  // A payload without a full code is answered with 1000 but reported as 1005, the code for "no
  // status received"; a single byte counts as no code. Otherwise the peer's code and reason come
  // back in both places, even 1006. The byte FF is not valid UTF-8 and becomes EF BF BD, the
  // replacement character, in the reply and in the report.
  const Case cases[] = {
      {"empty", "", 1000, "", 1005, ""},
      {"one byte", "\x03", 1000, "", 1005, ""},
      {"code and reason", closeFrame(4000, "bye"), 4000, "bye", 4000, "bye"},
      {"code not allowed on the wire", closeFrame(1006, ""), 1006, "", 1006, ""},
      {"invalid UTF-8 reason", closeFrame(4001, "a\xff"), 4001, "a\xEF\xBF\xBD", 4001,
       "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    RawFrame reply;
    server.serve([&](RawConn& peer) {
      peer.readRequest();
      peer.accept();
      // The frame is masked although it comes from the server side; the client takes it all the
      // same.
      peer.writeFrame(0x88, c.payload, /*mask=*/true);
      reply = peer.readFrame();
      peer.shutdown();
    });
    Collector got;
    auto conn = dial(server);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    (*conn)->Start(got.onMessage(), got.onClose());
    ASSERT_TRUE(got.waitClosed());
    server.join();
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.opcode, kOpClose);
    EXPECT_EQ(codeOf(reply), c.wantReply);
    EXPECT_EQ(reasonOf(reply), c.wantReplyReason);
    EXPECT_EQ(got.code(), c.wantCode);
    EXPECT_EQ(got.reason(), c.wantReason);
  }
}

// The bytes 81 02 "hi" follow the blank line of the answer directly. The handshake may read them
// together with the headers, so it has to hand on what it read too much, or the first message is
// lost.
TEST(WsConnRaw, FramesBehindTheAnswerAndMaskedFramesArrive) {
  RawServer server;
  server.serve([&](RawConn& peer) {
    peer.readRequest();
    // The first frame travels in the same write as the answer.
    peer.write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptKey(peer.key()) + "\r\n\r\n\x81\x02hi");
    peer.writeFrame(0x82, "masked", /*mask=*/true);
    peer.writeFrame(0x8A, "unasked pong");
    // 125 bytes is the largest payload a control frame may have; the ping of 126 bytes in
    // ProtocolViolations is refused.
    peer.writeFrame(0x89, std::string(125, 'q'));
    // This is the first frame the client sends, so neither the two messages nor the unasked pong
    // drew an answer.
    RawFrame pong = peer.readFrame();
    EXPECT_EQ(pong.opcode, kOpPong);
    EXPECT_TRUE(pong.masked);
    EXPECT_EQ(pong.payload, std::string(125, 'q'));
    peer.shutdown();
  });
  Collector got;
  // Set by OnPong, which is assigned before Start so that a pong already on its way cannot miss
  // its handler.
  Notice pong;
  auto conn = dial(server);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  (*conn)->OnPong = [&](std::string payload) {
    EXPECT_EQ(payload, "unasked pong");
    pong.set();
  };
  (*conn)->Start(got.onMessage(), got.onClose());
  ASSERT_TRUE(got.waitClosed());
  server.join();
  // A wait of zero only polls. The pong came before the end of the stream, so its handler must
  // have run by the time onClose has.
  EXPECT_TRUE(pong.wait(std::chrono::milliseconds(0)));
  auto msgs = got.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].data, "hi");
  EXPECT_FALSE(msgs[0].binary);
  EXPECT_EQ(msgs[1].data, "masked");
  EXPECT_TRUE(msgs[1].binary);
  EXPECT_EQ(got.code(), 1006);  // no close frame: the network just ended
  EXPECT_EQ(got.reason(), "");
}

// A control frame holds 125 bytes, two of them the code, which leaves 123 for the reason. Byte 123
// here is the first half of the two-byte character, so the cut falls back to 122 bytes. Only the
// wire copy is cut: onClose gets all 200 bytes.
TEST(WsConnRaw, CloseSendsCutReasonOnceAndReportsItWhole) {
  // 122 ASCII bytes and then a two-byte character: byte 123 would split it.
  std::string reason = std::string(122, 'r') + "\xC3\xA9" + std::string(76, 's');
  ASSERT_EQ(reason.size(), 200u);
  RawServer server;
  RawFrame first, second;
  server.serve([&](RawConn& peer) {
    peer.readRequest();
    peer.accept();
    first = peer.readFrame();
    peer.writeFrame(0x88, closeFrame(1000, "ok"));
    // The client sends nothing more; it leaves when the peer hangs up.
    peer.conn().setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    // Expected to fail at the deadline. A frame arriving here would mean that the second Close, or
    // the peer's own close frame, made the client send again.
    second = peer.readFrame();
    peer.shutdown();
  });
  Collector got;
  // Both Close calls come before Start. The first one must still reach the peer, and the second,
  // with code 4000, must change neither the wire nor the report.
  auto conn = dial(server);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  (*conn)->Close(1000, reason);
  (*conn)->Close(4000, "second");
  (*conn)->Start(got.onMessage(), got.onClose());
  ASSERT_TRUE(got.waitClosed());
  server.join();
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.opcode, kOpClose);
  EXPECT_EQ(codeOf(first), 1000);
  EXPECT_EQ(reasonOf(first), std::string(122, 'r'));
  EXPECT_FALSE(second.ok);
  // The side that closes first keeps its own code and reason; the peer's "ok" does not replace
  // them.
  EXPECT_EQ(got.code(), 1000);
  EXPECT_EQ(got.reason(), reason);
}

TEST(WsConnRaw, PeerThatNeverAnswersTheCloseIsCutAfterTwoSeconds) {
  RawServer server;
  RawFrame closing;
  Notice sawClose;
  bool cut = false;
  server.serve([&](RawConn& peer) {
    peer.readRequest();
    peer.accept();
    closing = peer.readFrame();
    sawClose.set();
    // Returns early once the client cuts the connection. The 20 seconds only bound a failing run.
    cut = peer.waitEof(std::chrono::seconds(20));
  });
  // The close timer runs on a fake clock: the test moves time, not waits.
  FakeClock clock;
  // The connection holds a pointer to this queue and the queue refers to the clock. Declared in
  // this order, they are destroyed after the connection.
  TimerQueue timers(clock);
  ConnectOptions o;
  o.Timers = &timers;
  Collector got;
  auto conn = dial(server, o);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  (*conn)->Start(got.onMessage(), got.onClose());
  (*conn)->Close(4002, "going");
  // Time moves only after the peer has the close frame, so the advance below cannot overtake the
  // closing itself.
  ASSERT_TRUE(sawClose.wait());
  // One millisecond short of the time-out. The real wait of 100 ms that follows gives a cut that
  // comes too early the time to show.
  clock.advance(kCloseTimeout - std::chrono::milliseconds(1));
  EXPECT_FALSE(got.waitClosed(std::chrono::milliseconds(100))) << "cut before the time-out";
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(got.waitClosed());
  server.join();
  EXPECT_EQ(codeOf(closing), 4002);
  EXPECT_TRUE(cut);
  // A cut that follows the client's own Close reports the code and reason given there, not 1006.
  EXPECT_EQ(got.code(), 4002);
  EXPECT_EQ(got.reason(), "going");
}

TEST(WsConnRaw, NetworkCutGives1006AndSendFailsAfterClose) {
  RawServer server;
  server.serve([&](RawConn& peer) {
    peer.readRequest();
    peer.accept();
    peer.writeFrame(0x81, "one");
    // The stream ends without a close frame, which is what 1006 stands for. The message sent
    // before it is still delivered.
    peer.shutdown();
  });
  Collector got;
  auto conn = dial(server);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  (*conn)->Start(got.onMessage(), got.onClose());
  ASSERT_TRUE(got.waitClosed());
  server.join();
  EXPECT_EQ(got.code(), 1006);
  EXPECT_EQ(got.reason(), "");
  EXPECT_EQ(got.messages().size(), 1u);
  // The connection object outlives its network connection: Send still works as a call and returns
  // an error.
  Status s = (*conn)->Send("x", true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "websocket closed");
  (*conn)->Close(1000, "");  // after the end: nothing happens
  // The late Close must not produce a second report.
  EXPECT_EQ(got.closes(), 1);
}

// The client closes while a message is half received. The fragment that completes it and a whole
// message after it both arrive later, and neither may reach the handler.
TEST(WsConnRaw, MessageCompletedAfterCloseIsDropped) {
  RawServer server;
  server.serve([&](RawConn& peer) {
    peer.readRequest();
    peer.accept();
    peer.writeFrame(0x01, "ab");
    // Reading the close frame first makes sure that the rest is sent after the client began to
    // close; otherwise "cd" could arrive in time and be delivered.
    RawFrame closing = peer.readFrame();
    EXPECT_EQ(closing.opcode, kOpClose);
    peer.writeFrame(0x80, "cd");
    peer.writeFrame(0x81, "later");
    peer.writeFrame(0x88, closeFrame(1000, ""));
    peer.shutdown();
  });
  Collector got;
  auto conn = dial(server);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  (*conn)->Start(got.onMessage(), got.onClose());
  (*conn)->Close(1001, "away");
  ASSERT_TRUE(got.waitClosed());
  server.join();
  EXPECT_TRUE(got.messages().empty());
  // The client closed first, so its 1001 stands against the peer's 1000.
  EXPECT_EQ(got.code(), 1001);
  EXPECT_EQ(got.reason(), "away");
}

TEST(WsConnRaw, HandlersMayUseTheConnectionAndDestroyIt) {
  RawServer server;
  RawFrame echoed;
  bool hungUp = false;
  server.serve([&](RawConn& peer) {
    peer.readRequest();
    peer.accept();
    peer.writeFrame(0x81, "ping me");
    // The handler on the reader thread sends this while it still handles the first message, so
    // Send must not wait for that handler to return.
    echoed = peer.readFrame();
    peer.writeFrame(0x81, "bye");
    hungUp = peer.waitEof(std::chrono::seconds(10));
  });
  auto conn = dial(server);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // The message handler refers to this pointer and resets it, so it is moved out of the Result and
  // must be filled before Start.
  std::unique_ptr<WsConn> owned = std::move(*conn);
  Notice dropped;
  owned->Start(
      [&](std::string data, bool) {
        if (data == "bye") {
          owned.reset();  // from the reader thread itself
          dropped.set();
          return;
        }
        EXPECT_TRUE(owned->Send("echo " + data, false).ok());
      },
      // A dropped connection reports nothing more.
      [&](int, std::string) { ADD_FAILURE() << "onClose after the drop"; });
  // There is no onClose to wait for after a drop, so the handler signals through its own Notice.
  ASSERT_TRUE(dropped.wait());
  server.join();
  EXPECT_EQ(echoed.payload, "echo ping me");
  // Destroying the object closes the socket, which the peer sees as the end of the stream.
  EXPECT_TRUE(hungUp);
}

// Handshake answers that fail, and two that succeed.
TEST(ConnectWsRaw, Answers) {
  struct Case {
    std::string name;
    // Receives the right accept value for the client's key, so that an answer can return it,
    // repeat it or leave it out.
    std::function<std::string(const std::string& accept)> answer;
    std::vector<std::string> protocols;
    std::string wantError = "";  // empty: success
    // Zero means that the error must not be of the Handshake kind, the one that carries a status
    // and a body.
    int wantStatus = 0;
    std::string wantBody = "";
    std::optional<std::string> wantProtocol = std::nullopt;
  };
  // Builds an answer with a correct accept value and more header lines. Each line in extra must
  // bring its own CRLF, because the last one added here is the blank line that ends the headers.
  // extra is captured by value since the returned function outlives the call.
  auto ok101 = [](std::string extra) {
    return [extra](const std::string& accept) {
      return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
             accept + "\r\n" + extra + "\r\n";
    };
  };
  // Longer than both cuts: of its 5000 bytes the message quotes 200 and the error's body keeps
  // 4096.
  std::string big(5000, 'b');
  const Case cases[] = {
      {"refusal with a long body",
       [&](const std::string&) {
         return "HTTP/1.1 403 Forbidden\r\nContent-Length: 5000\r\n\r\n" + big;
       },
       {},
       "websocket handshake failed: HTTP 403 " + big.substr(0, 200),
       403,
       big.substr(0, 4096)},
      {"refusal with a chunked body",
       [](const std::string&) {
         // Chunks of 3 and 4 bytes, "bad" and " key", join to the seven bytes "bad key"; the chunk
         // sizes must not show in the body.
         return std::string(
             "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nbad\r\n4\r\n key\r\n0\r\n\r\n");
       },
       {},
       "websocket handshake failed: HTTP 401 bad key",
       401,
       "bad key"},
      {"refusal without a body",
       [](const std::string&) {
         // Without a body the message ends after the status, with no trailing space.
         return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
       },
       {},
       "websocket handshake failed: HTTP 404",
       404,
       ""},
      {"bad accept",
       [](const std::string&) {
         return std::string("HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: nope\r\n\r\n");
       },
       {},
       "bad Sec-WebSocket-Accept"},
      {"missing accept",
       [](const std::string&) { return std::string("HTTP/1.1 101 OK\r\n\r\n"); },
       {},
       "bad Sec-WebSocket-Accept"},
      {"two accept lines",
       [](const std::string& a) {
         // Both lines carry the right value, and the answer is refused all the same: exactly one
         // line is accepted.
         return "HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: " + a + "\r\nSec-WebSocket-Accept: " + a +
                "\r\n\r\n";
       },
       {},
       "bad Sec-WebSocket-Accept"},
      {"subprotocol not offered",
       ok101("Sec-WebSocket-Protocol: c\r\n"),
       {"a", "b"},
       "unexpected subprotocol c"},
      {"two subprotocol lines",
       ok101("Sec-WebSocket-Protocol: a\r\nSec-WebSocket-Protocol: b\r\n"),
       {"a", "b"},
       "unexpected subprotocol a, b"},
      {"subprotocol when none offered",
       ok101("Sec-WebSocket-Protocol: a\r\n"),
       {},
       "unexpected subprotocol a"},
      {"extensions",
       ok101("Sec-WebSocket-Extensions: permessage-deflate\r\n"),
       {},
       "unexpected extensions"},
      {"garbage",
       [](const std::string&) { return std::string("SSH-2.0-x\r\n\r\n"); },
       {},
       "malformed HTTP response: bad version"},
      {"no subprotocol chosen", ok101(""), {"a"}, "", 0, "", std::nullopt},
      {"empty extensions line and padded protocol",
       ok101("Sec-WebSocket-Extensions:\r\nSec-WebSocket-Protocol:  b \r\n"),
       {"a", "b"},
       "",
       0,
       "",
       "b"},
      {"100 Continue first",
       [](const std::string& a) {
         // The interim answer is skipped and the next one decides.
         return "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n"
                "Sec-WebSocket-Accept: " +
                a + "\r\n\r\n";
       },
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    server.serve([&](RawConn& peer) {
      peer.readRequest();
      // The key is known only after readRequest, so the answer is built here and not in the table.
      peer.write(c.answer(acceptKey(peer.key())));
      peer.waitEof(std::chrono::seconds(10));
    });
    ConnectOptions o;
    o.Protocols = c.protocols;
    auto conn = dial(server, o);
    if (c.wantError.empty()) {
      ASSERT_TRUE(conn.ok()) << conn.error().message();
      EXPECT_EQ((*conn)->Protocol(), c.wantProtocol);
      // The peer waits for the end of the stream. Without this reset the join below would last the
      // full 10 seconds.
      conn.value().reset();
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().message(), c.wantError);
      const Error* h = findKind(conn.error(), ErrorKind::Handshake);
      // A Handshake error is present exactly when the server answered with a refusing HTTP status.
      // A bad 101 or garbage fails without one.
      EXPECT_EQ(h != nullptr, c.wantStatus != 0);
      if (h != nullptr) {
        EXPECT_EQ(h->status(), c.wantStatus);
        EXPECT_EQ(h->body(), c.wantBody);
      }
    }
    // A failed handshake closes the connection: the peer sees its end.
    server.join();
  }
}

TEST(ConnectWsRaw, RequestOnTheWireDropsUserInformation) {
  RawServer server;
  std::string request;
  server.serve([&](RawConn& peer) {
    request = peer.readRequest();
    peer.accept();
    peer.waitEof(std::chrono::seconds(10));
  });
  std::string port = std::to_string(server.port());
  ConnectOptions o;
  o.Timeout = std::chrono::seconds(10);
  o.Headers = {{"X-Forwarded-For", "192.0.2.1"}};
  // Each part of this URL is treated differently: the user information and the fragment are
  // dropped, the space becomes %20, and the two bytes of the accented letter become %C3%A9.
  auto conn = ConnectWs("ws://user:secret@127.0.0.1:" + port + "/p a?q=\xC3\xA9#frag", o);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  conn.value().reset();
  server.join();
  // The header name with its colon and space has 19 characters, and 16 random bytes in base64 have
  // 24.
  std::string key = request.substr(request.find("Sec-WebSocket-Key: ") + 19, 24);
  // The key differs on every run, so it is put into the expected text. Comparing the whole request
  // also fixes the order of the headers and shows that nothing else is sent.
  EXPECT_EQ(request, "GET /p%20a?q=%C3%A9 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                         "\r\nX-Forwarded-For: 192.0.2.1\r\nConnection: Upgrade\r\n"
                         "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: " +
                         key + "\r\n\r\n");
  EXPECT_EQ(request.find("secret"), std::string::npos);
  EXPECT_EQ(request.find("user"), std::string::npos);
}

TEST(ConnectWsRaw, Ipv6Loopback) {
  auto l = TcpListener::listen("::1", "0");
  // A machine without IPv6 skips the test instead of failing it.
  if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback: " << l.error().message();
  std::string request;
  std::thread peer([&] {
    auto c = (*l)->accept();
    if (!c.ok()) return;
    RawConn raw(std::move(*c));
    request = raw.readRequest();
    raw.accept();
    raw.waitEof(std::chrono::seconds(10));
  });
  ConnectOptions o;
  o.Timeout = std::chrono::seconds(10);
  std::string port = std::to_string((*l)->port());
  auto conn = ConnectWs("ws://[::1]:" + port + "/x", o);
  // EXPECT and not ASSERT: an early return would destroy the joinable thread, which ends the whole
  // process.
  EXPECT_TRUE(conn.ok()) << conn.error().message();
  if (conn.ok()) conn.value().reset();
  peer.join();
  // An IPv6 address keeps its brackets in the Host header, or its colons would run into the port.
  EXPECT_NE(request.find("\r\nHost: [::1]:" + port + "\r\n"), std::string::npos) << request;
}

TEST(WsConnRaw, QueuedBytesCountWhatThePeerHasNotTaken) {
  RawServer server;
  Notice release;
  server.serve([&](RawConn& peer) {
    peer.readRequest();
    peer.accept();
    release.wait(std::chrono::seconds(20));  // reads nothing until told
    peer.shutdown();
  });
  Collector got;
  auto conn = dial(server);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  (*conn)->Start(got.onMessage(), got.onClose());
  EXPECT_EQ((*conn)->QueuedBytes(), 0u);
  // More than loopback socket buffers hold, so the writer cannot finish.
  std::string big(32 << 20, 'q');
  // Send queues the frame and returns, although the peer reads nothing.
  ASSERT_TRUE((*conn)->Send(big, true).ok());
  ASSERT_TRUE((*conn)->Send("x", true).ok());
  // What the socket took at once is written; the rest of both frames counts.
  size_t queued = (*conn)->QueuedBytes();
  // The upper bound is both frames in full. The big one has a header of 2 + 8 + 4 bytes for the
  // basic part, the 64-bit length and the masking key; the small one has 1 byte of payload and a
  // header of 2 + 4.
  EXPECT_LE(queued, big.size() + 14 + 1 + 6);
  // The lower bound leaves room for up to 16 MiB in the socket buffers.
  EXPECT_GT(queued, size_t{16} << 20);
  release.set();
  ASSERT_TRUE(got.waitClosed());
  server.join();
  // The peer ended the stream with bytes still queued and no close frame.
  EXPECT_EQ(got.code(), 1006);
}

TEST(ConnectWsRaw, SilentServerTimesOut) {
  RawServer server;
  server.serve([&](RawConn& peer) {
    peer.readRequest();
    peer.waitEof(std::chrono::seconds(10));
  });
  ConnectOptions o;
  // The TCP connection succeeds at once, so the time-out has to cover the wait for the answer as
  // well.
  o.Timeout = std::chrono::milliseconds(300);
  auto conn = ConnectWs(server.url(), o);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "websocket handshake timed out");
  server.join();
}

// A cancel ends a handshake that waits on the network at once: the plain
// handshake waiting for the answer, and the TLS handshake waiting for the
// server's hello.
TEST(ConnectWsRaw, CancelEndsAHandshakeInProgress) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    RawServer server;
    Notice accepted;
    server.serve([&](RawConn& peer) {
      accepted.set();
      peer.waitEof(std::chrono::seconds(20));  // never answers
    });
    ConnectOptions o;
    o.Cancel = CancelToken::make();
    // Far beyond the 20 seconds allowed below, so a time-out cannot pass for the cancel.
    o.Timeout = std::chrono::seconds(60);
    std::string url = server.url();
    if (tls) url.replace(0, 2, "wss");
    auto start = std::chrono::steady_clock::now();
    std::thread canceller([&] {
      // Cancels only once the peer has the connection, so that the cancel hits the handshake and
      // not the dialling.
      if (accepted.wait()) o.Cancel->cancel();
    });
    auto conn = ConnectWs(url, o);
    // Joined before the first ASSERT, whose early return would destroy a running thread.
    canceller.join();
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), "cancelled");
    EXPECT_TRUE(conn.error().is(ErrorKind::Cancelled));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    server.join();
  }
}

TEST(ConnectWsRaw, RefusedConnectionIsReportedAsIs) {
  auto l = TcpListener::listen("127.0.0.1", "0");
  ASSERT_TRUE(l.ok());
  // The port is read while the listener exists. Closing the listener then leaves a port that
  // refuses connections.
  std::string url = "ws://127.0.0.1:" + std::to_string((*l)->port()) + "/";
  l.value().reset();  // nothing listens there now
  auto conn = ConnectWs(url, {});
  ASSERT_FALSE(conn.ok());
  EXPECT_FALSE(isTimeout(conn.error()));
  EXPECT_NE(findKind(conn.error(), ErrorKind::Refused), nullptr);
  EXPECT_EQ(conn.error().message(), "dial tcp 127.0.0.1:" + url.substr(15, url.size() - 16) +
                                        ": connect: connection refused");
}

}  // namespace
}  // namespace bgt
