// The control session's timing and its reactions to the service's messages,
// driven with a fake clock, fake control connections and a fake REST client,
// so that 15, 30 and 75 second rules are checked without waiting for them.
#include <gtest/gtest.h>

#include <atomic>

#include "base/build_config.h"
#include "client_fakes.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;
using clienttest::FakeSocket;
using clienttest::kWait;
using SessionTest = clienttest::ClientFixture;

TEST_F(SessionTest, HelloFirstThenNoReadyWithin15SecondsClosesAndRetries) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  std::vector<FakeSocket::Sent> sent = s->waitSent(1);
  Result<Frame> hello = decodeFrame(sent[0].data);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->Type, kHello);
  EXPECT_EQ(hello->Client, std::string("burrowgate-") + build::kClientTag);
  EXPECT_EQ(hello->Version, "0.1.0");
  EXPECT_TRUE(sent[0].binary);

  clock_.advance(14s);
  clock_.advance(999ms);
  ASSERT_TRUE(settleTimers());
  EXPECT_EQ(s->sentCount(), 1u);
  EXPECT_EQ(s->closeCode(), 0) << "closed before the 15 s deadline";
  clock_.advance(1ms);
  EXPECT_EQ(s->waitClosed(), std::make_pair(4000, std::string("no ready")));
  EXPECT_TRUE(waitErr("burrowgate: disconnected (no keepalive answer); reconnecting in 0.5s"));
  EXPECT_NE(socketAfterBackoff(1), nullptr) << "the same tunnel is connected again";
}

TEST_F(SessionTest, KeepaliveEvery30SecondsAndGiveUpPast75SecondsOfSilence) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  s->deliver(ready());
  clock_.advance(15s);
  s->deliver("pong", false);  // a text message counts as a sign of life (t = 15 s)
  clock_.advance(15s);        // t = 30 s
  std::vector<FakeSocket::Sent> sent = s->waitSent(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].data, std::string("\0bg-ping", 8));
  EXPECT_FALSE(sent[1].binary);
  clock_.advance(30s);  // t = 60 s
  ASSERT_EQ(s->waitSent(3).size(), 3u);
  clock_.advance(30s);  // t = 90 s: exactly 75 s after the last message, still alive
  ASSERT_EQ(s->waitSent(4).size(), 4u);
  clock_.advance(30s);  // t = 120 s: 105 s of silence
  EXPECT_EQ(s->waitClosed(), std::make_pair(4000, std::string("keepalive timeout")));
  EXPECT_TRUE(waitErr("burrowgate: disconnected (no keepalive answer); reconnecting in 0.5s"));
}

TEST_F(SessionTest, MalformedFrameIsReportedAndClosesWithProtocolError) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  s->deliver(std::string("\x02\x00\x00\x00\x00{", 6));
  EXPECT_TRUE(waitErr("burrowgate: protocol error from server ("));
  EXPECT_EQ(s->waitClosed(), std::make_pair(1002, std::string("protocol error")));
  EXPECT_TRUE(waitErr("burrowgate: disconnected (close 1002 protocol error); reconnecting in"));
}

TEST_F(SessionTest, ReadyAnnouncesThenReconnectAnnouncesOnlyANewAddress) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  s->deliver(ready());
  s->endFromService(1001, "going away");
  EXPECT_TRUE(waitErr("burrowgate: disconnected (close 1001 going away); reconnecting in 0.5s"));
  FakeSocket* s2 = socketAfterBackoff(1);
  ASSERT_NE(s2, nullptr);
  s2->deliver(ready());
  EXPECT_TRUE(waitErr("burrowgate: reconnected"));
  s2->deliver(ready("https://tn-9.tunnels.example"));
  client_->Stop();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(
      out(),
      (std::vector<std::string>{
          "", "  Tunnel online: https://tn-1.tunnels.example -> http://localhost:3000",
          "  Visitors see a one-time warning page. Ctrl-C to stop (deletes the tunnel).", "", "",
          "  New tunnel URL: https://tn-9.tunnels.example -> http://localhost:3000",
          "  Visitors see a one-time warning page. Ctrl-C to stop (deletes the tunnel).", ""}));
}

TEST_F(SessionTest, GoawayDecidesTheVerdictWhateverTheCloseCode) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  s->deliver(ready());
  s->deliver(encodeGoaway("quota"));
  s->endFromService(1008, "");
  EXPECT_EQ(finish(), 1);
  EXPECT_TRUE(waitErr("burrowgate: Monthly tunnel bandwidth quota reached."));
  for (const std::string& r : http_->taken()) {
    EXPECT_EQ(r.rfind("DELETE", 0), std::string::npos) << "a fatal end keeps the tunnel";
  }
}

TEST_F(SessionTest, ClientTooOldEndsTheRunAfterClosingWithClientExit) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  s->deliver(encodeGoaway("expired"));  // dropped: the Ready verdict wins
  s->deliver(ready("https://tn-1.tunnels.example", "0.2"));
  EXPECT_EQ(s->waitClosed(), std::make_pair(1000, std::string("client exit")));
  EXPECT_EQ(finish(), 1);
  EXPECT_TRUE(waitErr("burrowgate: This client (0.1.0) is older than the server accepts (0.2)."));
  EXPECT_TRUE(out().empty());
}

// Text the service chose (JSON and close reasons carry valid UTF-8 only): a
// forged log line, a terminal title, a C1 escape introducer, DEL and the key.
const std::string kHostile =
    "x\r\n12:00:00 GET /admin 200 1ms 0B\x1b]0;t\x07\xC2\x9B\x7F bgt_0123456789abcdef0123";
const std::string kShown =
    "x\uFFFD\uFFFD12:00:00 GET /admin 200 1ms 0B\uFFFD]0;t\uFFFD\uFFFD\uFFFD bgt_[redacted]";

TEST_F(SessionTest, TheServicesTextIsShownPrintableAndWithoutTheKey) {
  http_->idText = "tn-" + kHostile;
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  s->deliver(ready("https://" + kHostile));
  s->endFromService(1001, kHostile);
  ASSERT_TRUE(waitErr("reconnecting in 0.5s"));
  FakeSocket* s2 = socketAfterBackoff(1);
  ASSERT_NE(s2, nullptr);
  s2->deliver(encodeGoaway("expired"));
  s2->endFromService(1000, "");
  ASSERT_TRUE(waitErr("creating a new one."));
  client_->Stop();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(out()[1], "  Tunnel online: https://" + kShown + " -> http://localhost:3000");
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(err_[0], "burrowgate: disconnected (close 1001 " + kShown + "); reconnecting in 0.5s");
  EXPECT_EQ(err_[1], "burrowgate: tunnel tn-" + kShown + " expired; creating a new one.");
}

TEST_F(SessionTest, TheMinimumVersionIsShownPrintable) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  // At most 64 units: a longer one is a protocol error.
  s->deliver(ready("https://tn-1.tunnels.example", "9.0\r\n\x1b]0;t\x07\xC2\x9B\x7F bgt_0123456789abcdef"));
  EXPECT_EQ(finish(), 1);
  EXPECT_TRUE(waitErr("burrowgate: This client (0.1.0) is older than the server accepts (9.0"
                      "\uFFFD\uFFFD\uFFFD]0;t\uFFFD\uFFFD\uFFFD bgt_[redacted])."));
}

TEST_F(SessionTest, StopDuringTheBackoffEndsTheWaitAndDeletesTheTunnel) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  s->endFromService(1011, "");
  ASSERT_TRUE(waitErr("reconnecting in"));
  client_->Stop();  // the fake clock never moves: only the stop can end the wait
  EXPECT_EQ(finish(), 0);
  std::vector<std::string> reqs = http_->taken();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back(), "DELETE https://api.example/api/tunnels/tn-1");
}

// The control endpoint cannot be reached: each failed attempt is announced
// with its cause and a growing back-off, and the run goes on once the
// endpoint answers, with the back-off started afresh after a Ready.
TEST_F(SessionTest, UnreachableEndpointIsRetriedUntilItAnswers) {
  struct Case {
    const char* error;  // how the attempt fails
    const char* line;   // what the run prints for it
  };
  const Case cases[] = {
      {"dial tcp 127.0.0.1:9: connect: connection refused",
       "burrowgate: disconnected (dial tcp 127.0.0.1:9: connect: connection refused); reconnecting "
       "in 0.5s"},
      {"websocket handshake timed out",
       "burrowgate: disconnected (websocket handshake timed out); reconnecting in 1.0s"},
      {"read: connection reset by peer",
       "burrowgate: disconnected (read: connection reset by peer); reconnecting in 2.0s"},
  };
  for (const Case& c : cases) {
    std::string error = c.error;
    connectSteps_.push_back(
        [error](std::shared_ptr<CancelToken>) -> Result<std::unique_ptr<ControlSocket>> {
          return Error(error);
        });
  }
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The fake clock moves in steps until the back-off before this attempt
    // has run out.
    bool seen = waitErr(c.line, 10ms);
    for (int i = 0; i < 200 && !seen; i++) {
      clock_.advance(250ms);
      seen = waitErr(c.line, 10ms);
    }
    EXPECT_TRUE(seen);
  }
  FakeSocket* s = socketAfterBackoff(0);
  ASSERT_NE(s, nullptr) << "the endpoint answers again";
  s->deliver(ready());
  s->endFromService(1001, "going away");
  EXPECT_TRUE(waitErr("burrowgate: disconnected (close 1001 going away); reconnecting in 0.5s"));
  ASSERT_GE(out().size(), 2u);
  EXPECT_EQ(out()[1], "  Tunnel online: https://tn-1.tunnels.example -> http://localhost:3000");
  EXPECT_EQ(http_->taken(), std::vector<std::string>{"POST https://api.example/api/tunnels"})
      << "the same tunnel throughout";
}

// Stop while the control handshake waits for an answer: the handshake is
// cut short at once, the tunnel deleted and the run ends with 0.
TEST_F(SessionTest, StopDuringTheHandshakeCancelsIt) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  connectSteps_.push_back(
      [cancelled](std::shared_ptr<CancelToken> cancel) -> Result<std::unique_ptr<ControlSocket>> {
        // An endpoint that never answers: only the cancel ends the wait.
        Notification cut;
        CancelToken::Registration reg = cancel->onCancel([&cut] { cut.notify(); });
        *cancelled = cut.waitFor(kWait);
        return Error("cancelled", ErrorKind::Cancelled);
      });
  start();
  ASSERT_TRUE(waitAttempts(1));
  client_->Stop();
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(*cancelled) << "the handshake ran to its own end";
  EXPECT_EQ(http_->taken().back(), "DELETE https://api.example/api/tunnels/tn-1");
  EXPECT_EQ(connectAttempts_, 1);
}

// Stop while the create request is under way: the tunnel it makes is
// deleted, not left behind, and no connection is opened.
TEST_F(SessionTest, TunnelCreatedWhileStoppingIsDeleted) {
  http_->hold("POST");
  start();
  ASSERT_TRUE(http_->waitHeld());
  client_->Stop();
  http_->release();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(http_->taken(),
            (std::vector<std::string>{"POST https://api.example/api/tunnels",
                                      "DELETE https://api.example/api/tunnels/tn-1"}));
  EXPECT_EQ(connectAttempts_, 0);
}

TEST_F(SessionTest, StopClosesTheSessionWithClientExitAfterDeleting) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  s->deliver(ready());
  client_->Stop();
  EXPECT_EQ(s->waitClosed(), std::make_pair(1000, std::string("client exit")));
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(http_->taken().back(), "DELETE https://api.example/api/tunnels/tn-1");
}

}  // namespace
}  // namespace bgt
