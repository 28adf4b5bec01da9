// What WsConn promises its owner about memory and lifetime: a peer cannot
// grow its queue with pings, dropping the connection ends its handlers at
// once (from any thread, without waiting for them), the queued byte count
// never counts frames that will not be written, and producers learn when
// the queue has drained.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/notification.h"
#include "net/timer_queue.h"
#include "ws/handshake.h"
#include "ws/ws_frame.h"
#include "support/ws_util.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;
using test::Collector;
using test::Notice;
using test::RawConn;
using test::RawServer;

// A client-role connection to `server` without an opening handshake (the
// raw peer's script starts with frames).
std::unique_ptr<WsConn> rawClient(const RawServer& server,
                                  TimerQueue& timers = TimerQueue::shared()) {
  auto tcp = dialTcp("127.0.0.1", std::to_string(server.port()), deadlineIn(10s));
  EXPECT_TRUE(tcp.ok()) << tcp.error().message();
  if (!tcp.ok()) return nullptr;
  return test::wsOver(std::move(*tcp), /*client=*/true, timers);
}

TEST(WsLifetime, PingFloodFromAPeerThatDoesNotReadQueuesAtMostOnePong) {
  // The peer never reads: once the socket buffers are full, the writer
  // blocks, and every further ping would queue another pong.
  constexpr int kPings = 200000;  // ~25 MB of pongs, far beyond socket buffers
  RawServer server;
  Notice release;
  server.serve([&](RawConn& peer) {
    std::string ping;
    for (int i = 0; i < kPings; i++) {
      std::string payload(125, static_cast<char>('a' + i % 26));
      ping.clear();
      ping.push_back(static_cast<char>(0x89));
      ping.push_back(125);
      ping.append(payload);
      peer.write(ping);
    }
    peer.writeFrame(0x81, "done");
    release.wait(20s);
    peer.shutdown();
  });
  Collector got;
  auto conn = rawClient(server);
  ASSERT_NE(conn, nullptr);
  conn->Start(got.onMessage(), got.onClose());
  // "done" comes after every ping, so each has been answered by then.
  ASSERT_TRUE(got.waitMessages(1, 60s));
  // At most the pong being written and one waiting.
  EXPECT_LE(conn->QueuedBytes(), 2u * (125 + 6));
  release.set();
  ASSERT_TRUE(got.waitClosed());
  server.join();
}

// A handler that drops its own connection: no handler runs afterwards, even
// though the loop goes on to finish the connection.
TEST(WsLifetime, DroppedFromItsOwnHandlerNeverCallsAHandlerAgain) {
  RawServer server;
  server.serve([&](RawConn& peer) {
    peer.writeFrame(0x81, "bye");
    peer.writeFrame(0x81, "after");
    peer.waitEof(10s);
  });
  // The owner lives on the heap and goes away with the connection, as a
  // stream record of the client does: a late handler would touch freed
  // memory (which AddressSanitizer reports) and count a call.
  struct Owner {
    std::unique_ptr<WsConn> conn;
    int messages = 0;
  };
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto* owner = new Owner;
  owner->conn = rawClient(server);
  ASSERT_NE(owner->conn, nullptr);
  owner->conn->Start(
      [owner, calls](std::string, bool) {
        calls->fetch_add(1);
        owner->messages++;
        delete owner;  // drops the connection from its own handler
      },
      [owner, calls](int, std::string) {
        calls->fetch_add(1);
        owner->messages++;
      });
  // The peer sees the connection end; by the time the loop has run what the
  // drop posted, a late handler would have run.
  server.join();
  ASSERT_TRUE(test::loopSettled());
  EXPECT_EQ(calls->load(), 1);
}

// Dropping from another thread while a handler waits for a lock that the
// dropping thread holds: the drop returns at once, and after the handler
// has returned nothing more is delivered.
TEST(WsLifetime, DropNeverWaitsForARunningHandler) {
  RawServer server;
  server.serve([&](RawConn& peer) {
    peer.writeFrame(0x81, "first");
    peer.writeFrame(0x81, "second");
    peer.waitEof(10s);
  });
  std::mutex ownerMu;  // the owner's lock
  auto inside = std::make_shared<Notice>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto conn = rawClient(server);
  ASSERT_NE(conn, nullptr);
  std::unique_lock<std::mutex> held(ownerMu);
  conn->Start(
      [&ownerMu, inside, calls](std::string, bool) {
        calls->fetch_add(1);
        inside->set();
        std::lock_guard<std::mutex> lock(ownerMu);  // held by the dropping thread
      },
      [calls](int, std::string) { calls->fetch_add(1); });
  ASSERT_TRUE(inside->wait());
  auto dropped = std::async(std::launch::async, [&] { conn.reset(); });
  bool returned = dropped.wait_for(10s) == std::future_status::ready;
  held.unlock();  // lets a deadlocked drop finish, so the test can fail cleanly
  dropped.wait();
  EXPECT_TRUE(returned) << "dropping the connection waited for its handler";
  server.join();
  ASSERT_TRUE(test::loopSettled());
  EXPECT_EQ(calls->load(), 1);
}

TEST(WsLifetime, QueuedBytesFallToZeroWhenTheWriterStops) {
  RawServer server;
  Notice release;
  server.serve([&](RawConn& peer) {
    release.wait(20s);  // reads nothing, then hangs up
    peer.shutdown();
  });
  Collector got;
  auto conn = rawClient(server);
  ASSERT_NE(conn, nullptr);
  conn->Start(got.onMessage(), got.onClose());
  // More than loopback socket buffers hold, so the writer is stuck.
  std::string big(16 << 20, 'q');
  for (int i = 0; i < 4; i++) ASSERT_TRUE(conn->Send(big, true).ok());
  EXPECT_GT(conn->QueuedBytes(), big.size());
  release.set();
  ASSERT_TRUE(got.waitClosed());
  EXPECT_EQ(conn->QueuedBytes(), 0u);
  // A producer waiting for room learns at once that none will come.
  EXPECT_TRUE(test::waitQueuedBelow(*conn, 0));
  EXPECT_FALSE(conn->Send("x", true).ok());
  server.join();
}

TEST(WsLifetime, OnQueuedBelowWaitsUntilThePeerReads) {
  RawServer server;
  Notice startReading;
  std::atomic<size_t> taken{0};
  server.serve([&](RawConn& peer) {
    startReading.wait(20s);
    char buf[65536];
    for (;;) {
      auto n = peer.conn().read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      taken += *n;
    }
  });
  Collector got;
  auto conn = rawClient(server);
  ASSERT_NE(conn, nullptr);
  conn->Start(got.onMessage(), got.onClose());
  std::string big(16 << 20, 'q');
  for (int i = 0; i < 4; i++) ASSERT_TRUE(conn->Send(big, true).ok());
  constexpr size_t kMark = 1 << 20;

  // The peer reads nothing: no room comes.
  auto room = std::make_shared<Notice>();
  conn->OnQueuedBelow(kMark, [room] { room->set(); });
  EXPECT_FALSE(room->wait(50ms));

  // Once the peer reads, the writer's progress calls it.
  startReading.set();
  ASSERT_TRUE(room->wait(20s));
  EXPECT_LE(conn->QueuedBytes(), kMark);

  // Close calls a waiting callback at once: sending has ended.
  ASSERT_TRUE(conn->Send(big, true).ok());
  auto closing = std::make_shared<Notice>();
  conn->OnQueuedBelow(0, [closing] { closing->set(); });
  conn->Close(1000, "");
  ASSERT_TRUE(closing->wait(10s));
  conn.reset();
  server.join();
}

}  // namespace
}  // namespace bgt
