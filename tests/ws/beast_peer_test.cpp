// The connection against an independent server: Beast's WebSocket server.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "ws/handshake.h"
#include "support/ws_util.h"

namespace bgt {
namespace {

using test::BeastWsServer;
using test::Collector;
using test::Notice;
using test::PeerWs;

// Each test starts a Beast server whose session lambda plays the peer on a thread of its own,
// connects to it and lets a Collector record what the connection delivers. The locals stand in the
// order server, collector, connection, so the connection is destroyed first; a session still
// waiting in read() then ends, and the server's destructor can join it. Where a session hands
// results to the test through captured variables, the test reads them only after waiting for a
// Notice that the session sets last.
std::unique_ptr<WsConn> connect(const std::string& url, ConnectOptions o = {}) {
  // Zero is taken as unset, so no test can ask for a zero timeout through this helper.
  if (o.Timeout.count() == 0) o.Timeout = std::chrono::seconds(10);
  Result<std::unique_ptr<WsConn>> c = ConnectWs(url, o);
  // ASSERT_TRUE can't be used in a function that returns a value. The failure is recorded here and
  // null returned, so a caller has to check the pointer before it calls Start.
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(*c) : nullptr;
}

// The same seed gives the same bytes on each run, so a failure can be repeated.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(WsConnBeast, MessagesOfEverySizeBothWays) {
  // The server echoes each message back with its type.
  BeastWsServer server([](PeerWs& peer) {
    // Ends when a read or a write fails, which the server's destructor needs in order to join this
    // thread.
    for (;;) {
      PeerWs::Message m = peer.read();
      if (!m.ok || !peer.write(m.data, m.binary)) return;
    }
  });
  ConnectOptions o;
  // Twice the largest case of 2 MiB, so its echo stays under the limit.
  o.MaxMessage = 4 * 1024 * 1024;
  Collector got;
  auto conn = connect(server.url(), o);
  ASSERT_TRUE(conn);
  conn->Start(got.onMessage(), got.onClose());

  struct Case {
    size_t size;
    bool binary;
  };
  std::vector<Case> cases;
  // The sizes lie on both sides of the points where a frame's length changes form: up to 125 it
  // fits the seven-bit field, up to 65535 it takes two more bytes, above that eight.
  for (size_t size : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536},
                      size_t{2 * 1024 * 1024}}) {
    cases.push_back({size, false});
    cases.push_back({size, true});
  }
  std::vector<std::string> sent;
  // The fill letter follows from the size (126 % 26 = 22 gives 'w'), so the text cases differ in
  // content too. All the messages are sent before the first echo is waited for.
  for (const Case& c : cases) {
    // Text must be valid UTF-8 for the server; binary carries every byte value.
    sent.push_back(c.binary ? randomBytes(c.size, static_cast<unsigned>(c.size))
                            : std::string(c.size, 'a' + static_cast<char>(c.size % 26)));
    ASSERT_TRUE(conn->Send(sent.back(), c.binary).ok());
  }
  ASSERT_TRUE(got.waitMessages(cases.size()));
  auto msgs = got.messages();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(::testing::Message() << cases[i].size << (cases[i].binary ? " binary" : " text"));
    EXPECT_EQ(msgs[i].binary, cases[i].binary);
    EXPECT_EQ(msgs[i].data.size(), sent[i].size());
    // Compared inside EXPECT_TRUE, so that a mismatch doesn't print two strings of up to 2 MiB.
    EXPECT_TRUE(msgs[i].data == sent[i]);
  }
  // Each echo has come back by now, so nothing sent may still count as queued.
  EXPECT_EQ(conn->QueuedBytes(), 0u);
  conn->Close(1000, "done");
  ASSERT_TRUE(got.waitClosed());
  EXPECT_EQ(got.code(), 1000);
}

TEST(WsConnBeast, ConcurrentSendersKeepTheirOwnOrder) {
  BeastWsServer server([](PeerWs& peer) {
    for (;;) {
      PeerWs::Message m = peer.read();
      if (!m.ok || !peer.write(m.data, m.binary)) return;
    }
  });
  Collector got;
  auto conn = connect(server.url());
  ASSERT_TRUE(conn);
  conn->Start(got.onMessage(), got.onClose());
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        EXPECT_TRUE(conn->Send(std::to_string(t) + ":" + std::to_string(i), false).ok());
      }
    });
  }
  // Has to come before the next ASSERT, which may leave the test early: destroying a thread that
  // is still joinable terminates the program.
  for (std::thread& t : senders) t.join();
  ASSERT_TRUE(got.waitMessages(kThreads * kEach));
  // The number expected next from each sender. Senders may interleave freely, but "2:17" has to
  // follow "2:16"; together with the total of 1200 this also catches a lost or doubled message.
  std::vector<int> next(kThreads, 0);
  for (const auto& m : got.messages()) {
    size_t colon = m.data.find(':');
    int t = std::stoi(m.data.substr(0, colon));
    EXPECT_EQ(std::stoi(m.data.substr(colon + 1)), next[t]) << "sender " << t;
    next[t]++;
  }
  conn->Close(1000, "");
  ASSERT_TRUE(got.waitClosed());
}

TEST(WsConnBeast, FragmentedMessagesAreJoined) {
  BeastWsServer server([](PeerWs& peer) {
    // The empty third piece is a frame without payload inside a message; it must neither end the
    // message nor change it.
    peer.writeFragmented({"hel", "lo ", "", "world"}, false);
    // The first piece is over 65535 bytes and needs the longest length form; the zero bytes would
    // be lost if the data were handled as a C string.
    peer.writeFragmented({std::string(70000, 'x'), std::string(3, '\0')}, true);
    peer.read();
  });
  Collector got;
  auto conn = connect(server.url());
  ASSERT_TRUE(conn);
  conn->Start(got.onMessage(), got.onClose());
  ASSERT_TRUE(got.waitMessages(2));
  auto msgs = got.messages();
  EXPECT_EQ(msgs[0].data, "hello world");
  EXPECT_FALSE(msgs[0].binary);
  EXPECT_EQ(msgs[1].data, std::string(70000, 'x') + std::string(3, '\0'));
  EXPECT_TRUE(msgs[1].binary);
}

TEST(WsConnBeast, PingIsAnsweredWithItsPayload) {
  // Declared before the server, as is the Notice: the session writes to both by reference, and the
  // server joins its thread before they are destroyed.
  std::vector<std::string> pongs;
  Notice done;
  // 125 bytes is the longest payload a control frame may carry.
  const std::string big(125, 'p');
  BeastWsServer server([&](PeerWs& peer) {
    peer.ping("abc");
    peer.ping(big);
    // The client's answer to this message is queued behind both pongs.
    peer.write("pinged", false);
    // Pongs are taken in only while read() runs, so the list is copied after this call returns.
    PeerWs::Message m = peer.read();
    pongs = peer.pongs();
    done.set();
    peer.read();
  });
  Collector got;
  auto conn = connect(server.url());
  ASSERT_TRUE(conn);
  conn->Start([&](std::string, bool) { (void)conn->Send("done", false); }, got.onClose());
  ASSERT_TRUE(done.wait());
  // The newest ping is always answered; the older one's pong may have been
  // replaced by it while still waiting to be written.
  ASSERT_FALSE(pongs.empty());
  EXPECT_EQ(pongs.back(), big);
  if (pongs.size() == 2) {
    EXPECT_EQ(pongs.front(), "abc");
  }
  EXPECT_LE(pongs.size(), 2u);
}

TEST(WsConnBeast, ClientClosesFirst) {
  int peerCode = 0;
  std::string peerReason;
  Notice peerDone;
  BeastWsServer server([&](PeerWs& peer) {
    PeerWs::Message m = peer.read();  // ends with the client's close frame
    peerCode = peer.closeCode();
    peerReason = peer.closeReason();
    peerDone.set();
  });
  Collector got;
  auto conn = connect(server.url());
  ASSERT_TRUE(conn);
  conn->Start(got.onMessage(), got.onClose());
  conn->Close(4001, "client exit");
  // Sending has to fail as soon as Close has returned, whether or not the peer has answered yet.
  Status s = conn->Send("late", false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "websocket closed");
  ASSERT_TRUE(got.waitClosed());
  EXPECT_EQ(got.code(), 4001);
  EXPECT_EQ(got.reason(), "client exit");
  ASSERT_TRUE(peerDone.wait());
  EXPECT_EQ(peerCode, 4001);
  EXPECT_EQ(peerReason, "client exit");
  // Two close frames cross the wire, the client's and the peer's answer, yet the handler must run
  // once.
  EXPECT_EQ(got.closes(), 1);
}

TEST(WsConnBeast, ServerClosesFirst) {
  struct Case {
    std::string name;
    int code;  // 0: a close frame without code
    std::string reason;
    int wantCode;
    std::string wantReason;
    int wantReply;
  };
  // In the last case the handler gets 1005, which in the protocol means that no code was received
  // and may not be sent itself; the reply therefore carries 1000.
  const Case cases[] = {
      {"with code", 4000, "bye", 4000, "bye", 4000},
      {"code only", 1001, "", 1001, "", 1001},
      {"without code", 0, "", 1005, "", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start values that no case expects, so a session that fails to fill them in can't pass.
    int reply = -1;
    std::string replyReason = "unset";
    Notice replied;
    BeastWsServer server([&](PeerWs& peer) {
      // The reply is looked up with no read() in between, so this call has to take in the client's
      // close frame before it returns.
      peer.close(c.code, c.reason);
      reply = peer.closeCode();
      replyReason = peer.closeReason();
      replied.set();
    });
    Collector got;
    auto conn = connect(server.url());
    ASSERT_TRUE(conn);
    conn->Start(got.onMessage(), got.onClose());
    ASSERT_TRUE(got.waitClosed());
    EXPECT_EQ(got.code(), c.wantCode);
    EXPECT_EQ(got.reason(), c.wantReason);
    ASSERT_TRUE(replied.wait());
    EXPECT_EQ(reply, c.wantReply);
    EXPECT_EQ(replyReason, c.reason);
  }
}

TEST(WsConnBeast, SubprotocolChosenByServer) {
  std::string offered;
  Notice seen;
  test::BeastServerOptions so;
  // The second of the two protocols offered below, so a client that just reports its first offer
  // would fail.
  so.protocol = "b.v2";
  BeastWsServer server(
      [&](PeerWs& peer) {
        offered = peer.offeredProtocols();
        seen.set();
        peer.read();
      },
      so);
  ConnectOptions o;
  o.Protocols = {"a.v1", "b.v2"};
  Collector got;
  auto conn = connect(server.url("/ctl?x=1"), o);
  ASSERT_TRUE(conn);
  // The protocol is settled by the handshake and can be asked for before Start.
  ASSERT_TRUE(conn->Protocol().has_value());
  EXPECT_EQ(*conn->Protocol(), "b.v2");
  conn->Start(got.onMessage(), got.onClose());
  conn->Close(1000, "");
  ASSERT_TRUE(got.waitClosed());
  ASSERT_TRUE(seen.wait());
  EXPECT_EQ(offered, "a.v1, b.v2");
}

}  // namespace
}  // namespace bgt
