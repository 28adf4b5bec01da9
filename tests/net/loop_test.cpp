// The event loop: work posted runs in order on the loop's thread, dispatch
// runs at once there, and timers on a fake clock run on the loop when the
// clock passes them, unless cancelled first.
#include "net/loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/notification.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;

// Runs `fn` on `loop` and waits for it.
void onLoop(EventLoop& loop, std::function<void()> fn) {
  auto done = std::make_shared<Notification>();
  loop.post([fn = std::move(fn), done] {
    fn();
    done->notify();
  });
  ASSERT_TRUE(done->waitFor(10s));
}

TEST(EventLoop, PostKeepsOrderAndDispatchRunsAtOnceOnTheLoop) {
  EventLoop loop;
  EXPECT_FALSE(loop.onLoop());
  std::vector<int> order;  // touched on the loop only
  std::thread::id loopThread;
  auto last = std::make_shared<Notification>();
  for (int i = 0; i < 100; i++) loop.post([&order, i] { order.push_back(i); });
  onLoop(loop, [&] {
    loopThread = std::this_thread::get_id();
    EXPECT_TRUE(loop.onLoop());
    // On the loop, dispatch runs before it returns; post after the caller.
    // (Work posted from different threads has no order between them, so the
    // end is marked from the loop too.)
    loop.post([&order] { order.push_back(-2); });
    loop.dispatch([&order] { order.push_back(-1); });
    loop.post([last] { last->notify(); });
  });
  ASSERT_TRUE(last->waitFor(10s));
  ASSERT_EQ(order.size(), 102u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(order[i], i);
  EXPECT_EQ(order[100], -1);
  EXPECT_EQ(order[101], -2);
  EXPECT_NE(loopThread, std::this_thread::get_id());
}

TEST(EventLoop, TimersOnAFakeClockRunOnTheLoopWhenTheClockPassesThem) {
  FakeClock clock;
  EventLoop loop(clock);
  auto fired = std::make_shared<std::vector<int>>();  // touched on the loop only
  auto second = std::make_shared<Notification>();
  EventLoop::TimerId cancelled = 0;
  onLoop(loop, [&] {
    loop.after(2s, [&loop, fired, second] {
      EXPECT_TRUE(loop.onLoop());
      fired->push_back(2);
      second->notify();
    });
    loop.after(1s, [fired] { fired->push_back(1); });
    cancelled = loop.after(1500ms, [fired] { fired->push_back(99); });
  });
  onLoop(loop, [&] { EXPECT_TRUE(loop.cancel(cancelled)); });
  // The fake clock has not moved: nothing fires, however long the test waits.
  EXPECT_FALSE(second->waitFor(50ms));
  clock.advance(2s);
  ASSERT_TRUE(second->waitFor(10s));
  onLoop(loop, [&] {
    EXPECT_EQ(*fired, (std::vector<int>{1, 2}));
    EXPECT_FALSE(loop.cancel(cancelled));
  });
}

TEST(EventLoop, TimersOnTheRealClockRunAndCancel) {
  EventLoop loop;
  auto ran = std::make_shared<Notification>();
  auto never = std::make_shared<bool>(false);
  onLoop(loop, [&] {
    EventLoop::TimerId id = loop.after(1ms, [never] { *never = true; });
    EXPECT_TRUE(loop.cancel(id));
    loop.after(1ms, [ran] { ran->notify(); });
  });
  ASSERT_TRUE(ran->waitFor(10s));
  onLoop(loop, [&] { EXPECT_FALSE(*never); });
}

}  // namespace
}  // namespace bgt
