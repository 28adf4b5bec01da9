// The one-shot notification: waits end on the notify or on the clock they
// were given.
#include "base/notification.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "support/bounded_call.h"

namespace bgt {
namespace {

TEST(Notification, WaitsEndOnNotifyOrOnTheClock) {
  FakeClock clock;
  Notification n(clock);
  // A wait the clock does not end is ended by a notify.
  test::BoundedCall<bool> waiting([&] { return n.waitFor(std::chrono::seconds(30)); },
                                  [&] { n.notify(); });
  EXPECT_FALSE(waiting.returnsWithin(std::chrono::milliseconds(50)));
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(waiting.returnsWithin(std::chrono::seconds(10)));
  EXPECT_FALSE(waiting.get());

  // A notify that does not end the wait leaves it to the clock.
  test::BoundedCall<bool> notified([&] { return n.waitFor(std::chrono::hours(1)); },
                                   [&] { clock.advance(std::chrono::hours(1)); });
  n.notify();
  ASSERT_TRUE(notified.returnsWithin(std::chrono::seconds(10)));
  EXPECT_TRUE(notified.get());
  EXPECT_TRUE(n.notified());
  EXPECT_TRUE(n.waitFor(std::chrono::seconds(0)));  // closed for good
}

}  // namespace
}  // namespace bgt
