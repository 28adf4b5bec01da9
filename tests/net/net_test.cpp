// TCP streams (deadlines, shutdown from another thread, end of stream), the
// buffered reader and the timer queue.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "net/buf_reader.h"
#include "net/tcp.h"
#include "net/timer_queue.h"

namespace bgt {
namespace {

// A connected pair of TCP streams on loopback.
struct Pair {
  std::unique_ptr<TcpConn> client;
  std::unique_ptr<TcpConn> server;
};

Pair connectedPair() {
  auto l = TcpListener::listen("127.0.0.1", "0");
  EXPECT_TRUE(l.ok());
  Pair p;
  std::thread t([&] {
    auto s = (*l)->accept();
    EXPECT_TRUE(s.ok());
    if (s.ok()) p.server = std::move(*s);
  });
  auto c = dialTcp("127.0.0.1", std::to_string((*l)->port()),
                   std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(c.ok()) << c.error().message();
  t.join();
  if (c.ok()) p.client = std::move(*c);
  return p;
}

TEST(Tcp, ReadWriteAndEnd) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  std::string big(1 << 20, 'x');
  std::thread writer([&] {
    EXPECT_TRUE(p.client->write(big).ok());
    p.client->shutdown();
  });
  BufReader r(*p.server);
  std::string got(big.size(), '\0');
  ASSERT_TRUE(r.readFull(got.data(), got.size()).ok());
  EXPECT_TRUE(got == big);
  char c;
  Status end = r.readFull(&c, 1);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().message(), "unexpected EOF");
  writer.join();
}

TEST(Tcp, DeadlineEndsABlockedRead) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  p.server->setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  char buf[8];
  Result<size_t> r = p.server->read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isTimeout(r.error()));
  EXPECT_TRUE(isTimeout(r.error().wrap("outer")));
  EXPECT_FALSE(isTimeout(Error("other")));
}

TEST(Tcp, ShutdownWakesBlockedReadAndWrite) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  Status readResult, writeResult;
  size_t readCount = 1;
  std::thread reader([&] {
    char buf[8];
    Result<size_t> r = p.client->read(buf, sizeof buf);  // nothing ever arrives
    if (r.ok()) {
      readCount = *r;
    } else {
      readResult = r.error();
    }
  });
  std::thread writer([&] {
    // Nobody reads the other end: no socket buffer holds 64 MiB, so this
    // write blocks until the shutdown, wherever the shutdown finds it.
    writeResult = p.client->write(std::string(64 << 20, 'w'));
  });
  p.client->shutdown();
  reader.join();
  writer.join();
  EXPECT_TRUE(!readResult.ok() || readCount == 0);
  EXPECT_FALSE(writeResult.ok());
}

TEST(BufReader, KeepsBytesReadAheadForTheNextReader) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->write("HEAD\r\n\r\nbody-bytes").ok());
  p.client->shutdown();
  BufReader r(*p.server, 64);
  std::string seen;
  while (seen.find("\r\n\r\n") == std::string::npos) {
    Result<size_t> got = r.fill();
    ASSERT_TRUE(got.ok());
    ASSERT_GT(*got, 0u);
    seen = std::string(r.buffered());
  }
  r.consume(8);
  char rest[10];
  ASSERT_TRUE(r.readFull(rest, sizeof rest).ok());
  EXPECT_EQ(std::string(rest, sizeof rest), "body-bytes");
}

TEST(TimerQueue, RunsInOrderOnItsClockAndCancels) {
  // On a fake clock nothing is due until the test moves time, so the order
  // does not depend on how fast this thread schedules.
  FakeClock clock;
  TimerQueue q(clock);
  Mutex mu;
  CondVar cv;
  std::vector<int> ran;
  auto record = [&](int v) {
    return [&, v] {
      MutexLock lock(mu);
      ran.push_back(v);
      cv.broadcast();
    };
  };
  auto waitFor = [&](size_t n) {
    MutexLock lock(mu);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ran.size() < n && cv.waitUntil(mu, deadline)) {
    }
    return ran;
  };
  q.after(std::chrono::milliseconds(300), record(3));
  q.after(std::chrono::milliseconds(100), record(1));
  TimerQueue::Id cancelled = q.after(std::chrono::milliseconds(200), record(99));
  q.after(std::chrono::milliseconds(200), record(2));
  EXPECT_TRUE(q.cancel(cancelled));
  EXPECT_FALSE(q.cancel(cancelled));
  clock.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(waitFor(2), (std::vector<int>{1, 2}));
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(waitFor(3), (std::vector<int>{1, 2, 3}));
}

TEST(TimerQueue, CallbacksMayScheduleAndDestructionDropsPending) {
  auto q = std::make_unique<TimerQueue>();
  Mutex mu;
  CondVar cv;
  int chained = 0;
  std::atomic<bool> late{false};
  q->after(std::chrono::milliseconds(1), [&] {
    q->after(std::chrono::milliseconds(1), [&] {
      MutexLock lock(mu);
      chained++;
      cv.broadcast();
    });
  });
  q->after(std::chrono::hours(1), [&] { late = true; });
  {
    MutexLock lock(mu);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (chained == 0 && cv.waitUntil(mu, deadline)) {
    }
    EXPECT_EQ(chained, 1);
  }
  q.reset();
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace bgt
