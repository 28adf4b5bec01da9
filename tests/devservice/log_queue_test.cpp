// The log queue between the event loop and standard error.

#include "devservice/log_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace bgt::devservice {
namespace {

using namespace std::chrono_literals;

// A sink that holds its first line until released, like a terminal that
// stopped reading.
struct StuckSink {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool entered = false;
  std::vector<std::string> lines;

  void write(std::string_view line) {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(l, 10s, [&] { return released; });
    lines.emplace_back(line);
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 10s, [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(LogQueue, AStuckSinkNeverHoldsTheCallerAndDroppedLinesAreCounted) {
  StuckSink sink;
  std::vector<std::string> got;
  {
    LogQueue q([&sink](std::string_view line) { sink.write(line); }, 3);
    q.push("first");
    ASSERT_TRUE(sink.waitEntered());  // the writer is stuck in "first"
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) q.push("line " + std::to_string(i));
    // Pushing does not wait for the sink (a generous bound; the sink waits
    // for 10 s if anything waited for it).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    sink.release();
    q.flush();
    std::lock_guard<std::mutex> l(sink.mu);
    got = sink.lines;
  }
  // The count follows the lines queued before the drop.
  const std::vector<std::string> want = {
      "first", "line 0", "line 1", "line 2",
      "burrowgate-devservice: 7 log line(s) dropped: standard error is not keeping up"};
  EXPECT_EQ(got, want);
}

TEST(LogQueue, TheDestructorWritesWhatIsQueued) {
  std::vector<std::string> lines;
  {
    LogQueue q([&lines](std::string_view line) { lines.emplace_back(line); });
    for (int i = 0; i < 100; ++i) q.push(std::to_string(i));
  }
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "0");
  EXPECT_EQ(lines.back(), "99");
}

}  // namespace
}  // namespace bgt::devservice
