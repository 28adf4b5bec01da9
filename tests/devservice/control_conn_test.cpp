// A control connection's dispatch of stream frames, without sockets: a fake
// WebSocket peer under the connection and fake stream channels above it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devservice/control.h"
#include "devservice/core.h"

namespace bgt::devservice {
namespace {

// Records what the connection sends and whether it closed. Everything runs on
// the test's thread.
class FakePeer : public WsPeer {
 public:
  void send(std::string data, bool) override { sent.push_back(std::move(data)); }
  void close(int code, std::string) override { closedWith = code; }
  void cut() override { closedWith = 1006; }
  size_t queuedBytes() const override { return queued; }
  void runAfter(std::chrono::milliseconds, std::function<void()> fn) override { fn(); }

  std::vector<std::string> sent;
  int closedWith = 0;
  size_t queued = 0;
};

// Records the types of the frames it is given.
class FakeChannel : public StreamChannel {
 public:
  void onFrame(const Frame& f) override { types.push_back(f.Type); }
  void onGone() override { ++gone; }

  std::vector<uint8_t> types;
  int gone = 0;
};

// A control connection on a fake peer, with the handlers the peer would call.
struct Session {
  Core core{Options{}, [](std::string_view) {}};
  std::shared_ptr<ControlConn> conn = std::make_shared<ControlConn>(core, "tn-a", 1, "1");
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
  WsHandlers h;

  Session() {
    conn->start(peer);
    h = conn->handlers();
  }
};

TEST(ControlConn, StreamFramesReachOnlyOpenStreams) {
  struct Case {
    const char* name;
    bool closeFirst;  // the stream has been closed on the service's side
    int sidOffset;    // added to the open stream's id
    std::string (*frame)(uint32_t sid);
    bool delivered;
  };
  const Case cases[] = {
      {"a frame for an open stream", false, 0,
       [](uint32_t sid) { return encodeResHead(sid, 200, {}); }, true},
      {"a credit for an open stream", false, 0, [](uint32_t sid) { return encodeCredit(sid, 5); },
       true},
      {"a frame for a stream that never was", false, 100,
       [](uint32_t sid) { return encodeResHead(sid, 200, {}); }, false},
      {"a frame for a stream that has ended", true, 0,
       [](uint32_t sid) { return encodeResEnd(sid); }, false},
      {"a reset for a stream that has ended", true, 0,
       [](uint32_t sid) { return encodeRst(sid, 502, "late"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session sess;
    auto& [core, conn, peer, h] = sess;
    h.onMessage(encodeHello("test", "1.0.0"), true);
    ASSERT_TRUE(conn->ready());
    auto ch = std::make_shared<FakeChannel>();
    uint32_t sid = conn->openStream(ch);
    ASSERT_NE(sid, 0u);
    if (c.closeFirst) conn->closeStream(sid);

    h.onMessage(c.frame(sid + c.sidOffset), true);
    EXPECT_EQ(ch->types.size(), c.delivered ? 1u : 0u);
    // Frames that crossed the stream's end on the wire are no protocol error.
    EXPECT_EQ(peer->closedWith, 0);
    EXPECT_TRUE(conn->ready());
    h.onClose(1000, "");
  }
}

TEST(ControlConn, TheEndOfTheConnectionReachesEveryOpenStream) {
  Session sess;
  auto& [core, conn, peer, h] = sess;
  h.onMessage(encodeHello("test", "1.0.0"), true);
  auto open = std::make_shared<FakeChannel>();
  auto ended = std::make_shared<FakeChannel>();
  ASSERT_NE(conn->openStream(open), 0u);
  uint32_t sid = conn->openStream(ended);
  conn->closeStream(sid);
  h.onClose(1006, "");
  EXPECT_EQ(open->gone, 1);
  EXPECT_EQ(ended->gone, 0);
  EXPECT_EQ(conn->openStream(std::make_shared<FakeChannel>()), 0u);
}

TEST(ControlConn, PausedReadersResumeOnceTheQueueDrainsOrTheConnectionEnds) {
  struct Case {
    const char* name;
    size_t queuedAtWait;
    // After the wait: writes that leave these many bytes queued, then
    // whether the connection ends.
    std::vector<size_t> written;
    bool end;
    int resumed;
  };
  const size_t full = kControlQueueLimit;
  const Case cases[] = {
      {"below half: at once", full / 2 - 1, {}, false, 1},
      {"above half: not yet", full, {}, false, 0},
      {"a write that leaves it above half", full, {full / 2}, false, 0},
      {"a write that brings it below half", full, {full / 2, full / 2 - 1, 0}, false, 1},
      {"the end of the connection", full, {}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session sess;
    auto& [core, conn, peer, h] = sess;
    peer->queued = c.queuedAtWait;
    int resumed = 0;
    conn->whenDrained([&resumed] { ++resumed; });
    for (size_t left : c.written) {
      peer->queued = left;
      h.onWritten(left);
    }
    if (c.end) h.onClose(1006, "");
    EXPECT_EQ(resumed, c.resumed);
    if (!c.end) h.onClose(1000, "");
    EXPECT_EQ(resumed, 1) << "every waiter hears of the end";
  }
}

}  // namespace
}  // namespace bgt::devservice
