#include "base/output.h"

#include <gtest/gtest.h>

#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace bgt {
namespace {

// A writer that hands every byte to a shared log one at a time, so two
// unsynchronised writers would interleave their bytes.
class ByteLog {
 public:
  class Stream : public Writer {
   public:
    Stream(ByteLog& log, char tag) : log_(log), tag_(tag) {}
    void write(std::string_view bytes) override {
      for (char c : bytes) {
        log_.put(tag_, c);
        std::this_thread::yield();
      }
    }

   private:
    ByteLog& log_;
    char tag_;
  };

  void put(char tag, char c) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back({tag, c});
  }
  std::vector<std::pair<char, char>> entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<char, char>> entries_;
};

TEST(LineWriters, LinesToBothStreamsNeverInterleave) {
  ByteLog log;
  ByteLog::Stream out(log, 'o'), err(log, 'e');
  LineWriters lines(out, err);
  LineFn outFn = lines.outFn(), errFn = lines.errFn();
  const std::string a(2000, 'a'), b(2000, 'b');
  constexpr int kRounds = 20;

  std::thread t1([&] {
    for (int i = 0; i < kRounds; i++) outFn(a);
  });
  std::thread t2([&] {
    for (int i = 0; i < kRounds; i++) errFn(b);
  });
  t1.join();
  t2.join();

  // Every line arrives whole: runs of the same stream are whole lines.
  auto e = log.entries();
  ASSERT_EQ(e.size(), size_t(2 * kRounds * 2001));
  size_t i = 0;
  while (i < e.size()) {
    char tag = e[i].first;
    char fill = tag == 'o' ? 'a' : 'b';
    for (size_t k = 0; k < 2000; k++) ASSERT_EQ(e[i + k], std::make_pair(tag, fill)) << "at " << i + k;
    ASSERT_EQ(e[i + 2000], std::make_pair(tag, '\n'));
    i += 2001;
  }
}

}  // namespace
}  // namespace bgt
