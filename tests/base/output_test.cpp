#include "base/output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bgt {
namespace {

// Two streams that record every byte, in order, in one shared log. The output
// stream pauses in the middle of its first line until the error stream has
// written a byte, or for a bounded time: a writer without the shared lock lets
// the error line in during that pause, one with it keeps the error line out.
class SharedLog {
 public:
  class Stream : public Writer {
   public:
    Stream(SharedLog& log, char tag) : log_(log), tag_(tag) {}
    void write(std::string_view bytes) override {
      for (size_t i = 0; i < bytes.size(); i++) {
        if (tag_ == 'o' && i == bytes.size() / 2) log_.waitForOther();
        log_.put(tag_, bytes[i]);
      }
    }

   private:
    SharedLog& log_;
    char tag_;
  };

  void put(char tag, char c) {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += c;
    if (tag == 'e') cv_.notify_all();
    tags_ += tag;
  }
  void waitForOther() {
    std::unique_lock<std::mutex> lock(mu_);
    paused_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::milliseconds(300),
                 [&] { return tags_.find('e') != std::string::npos; });
  }
  // Waits until the output stream is in the middle of its line.
  void waitForPause() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return paused_; });
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_, tags_;
  bool paused_ = false;
};

TEST(LineWriters, LinesToBothStreamsComeOutWhole) {
  SharedLog log;
  SharedLog::Stream out(log, 'o'), err(log, 'e');
  LineWriters lines(out, err);
  const std::string a(64, 'a'), b(64, 'b');

  std::thread t1([&] { lines.out(a); });
  std::thread t2([&] {
    log.waitForPause();
    lines.err(b);
  });
  t1.join();
  t2.join();

  std::string got = log.text();
  EXPECT_EQ(got, a + "\n" + b + "\n");
}

}  // namespace
}  // namespace bgt
