#include "base/output_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/bounded_call.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;

// Two writers that record each write whole, tagged with its stream ("o:" or
// "e:"), in one log, behind a gate: while the gate is shut every write blocks
// until it opens, like a write to a pipe that nobody reads.
class Gate {
 public:
  class Stream : public Writer {
   public:
    Stream(Gate& gate, char tag) : gate_(gate), tag_(tag) {}
    void write(std::string_view bytes) override { gate_.write(tag_, bytes); }

   private:
    Gate& gate_;
    char tag_;
  };

  void shut() {
    std::lock_guard<std::mutex> l(mu_);
    shut_ = true;
  }
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    shut_ = false;
    cv_.notify_all();
  }
  // Waits until a write is held at the gate.
  bool waitBlocked() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kBound, [&] { return blocked_ > 0; });
  }
  // Waits until `n` writes have been recorded.
  bool waitWrites(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kBound, [&] { return log_.size() >= n; });
  }
  // Waits until no write is held at the gate, so that the writers may go.
  bool waitIdle() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kBound, [&] { return blocked_ == 0; });
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> l(mu_);
    return log_;
  }

 private:
  void write(char tag, std::string_view bytes) {
    std::unique_lock<std::mutex> l(mu_);
    blocked_++;
    cv_.notify_all();
    cv_.wait(l, [&] { return !shut_; });
    blocked_--;
    log_.push_back(std::string{tag, ':'} + std::string(bytes));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool shut_ = false;             // guarded by mu_
  int blocked_ = 0;               // guarded by mu_
  std::vector<std::string> log_;  // guarded by mu_
};

// One line for a stream: 'o' or 'e' and its text.
struct Line {
  char to;
  std::string text;
};

void add(OutputQueue& q, const std::vector<Line>& lines) {
  for (const Line& l : lines) {
    if (l.to == 'o') {
      q.out(l.text);
    } else {
      q.err(l.text);
    }
  }
}

std::string note(const std::string& count) {
  return "e:burrowgate: " + count + " dropped (the output is not being read)\n";
}

TEST(OutputQueue, CallersGoOnWhileTheWriterIsBlockedAndOrderIsKept) {
  Gate gate;
  Gate::Stream out(gate, 'o'), err(gate, 'e');
  gate.shut();
  OutputQueue q(out, err);
  q.out("first");
  ASSERT_TRUE(gate.waitBlocked());

  // Lines to both streams, some empty, added while "first" is stuck.
  std::vector<Line> lines;
  std::vector<std::string> want{"o:first\n"};
  for (int i = 0; i < 300; i++) {
    Line l{i % 3 == 0 ? 'e' : 'o', i % 7 == 0 ? "" : "line " + std::to_string(i)};
    want.push_back(std::string{l.to, ':'} + l.text + "\n");
    lines.push_back(std::move(l));
  }
  test::BoundedCall<bool> adding(
      [&] {
        add(q, lines);
        return true;
      },
      [&] { gate.open(); });
  ASSERT_TRUE(adding.returnsWithin(kBound)) << "out/err waited for the blocked writer";
  EXPECT_EQ(gate.log(), std::vector<std::string>{}) << "the writer was not blocked";

  gate.open();
  EXPECT_TRUE(q.stop(kBound));
  EXPECT_EQ(gate.log(), want);
}

TEST(OutputQueue, DroppedLinesAreCountedAndReportedOnce) {
  using Limits = OutputQueue::Limits;
  struct Case {
    const char* name;
    Limits limits;
    std::vector<Line> whileBlocked;  // added while the first line is stuck
    std::vector<std::string> first;  // written once the writer is let go
    std::vector<Line> later;         // added after those were written
    std::vector<std::string> rest;   // written after them, up to stop
  };
  const Case cases[] = {
      // The later lines fit even before the writer takes any of them.
      {"one line over the line bound",
       Limits{.maxLines = 3},
       {{'o', "a"}, {'o', "b"}, {'o', "c"}, {'e', "d"}},
       {"o:a\n", "o:b\n", "o:c\n"},
       {{'o', "e"}, {'o', "f"}},
       {note("1 output line"), "o:e\n", "o:f\n"}},
      {"lines of both streams count together",
       Limits{.maxLines = 3},
       {{'o', "a"}, {'e', "b"}, {'o', "c"}, {'e', "d"}, {'o', "e"}, {'e', "x"}},
       {"o:a\n", "e:b\n", "o:c\n"},
       {{'e', "f"}, {'o', "g"}},
       {note("3 output lines"), "e:f\n", "o:g\n"}},
      // Once lines are dropped the next line needs room for the note too.
      {"byte bound, the note counted with the line",
       Limits{.maxBytes = 8},
       {{'o', "abc"}, {'o', "def"}, {'o', "g"}, {'o', ""}, {'e', "h"}},
       {"o:abc\n", "o:def\n"},
       {{'o', "i"}},
       {note("3 output lines"), "o:i\n"}},
      {"an empty queue takes a line over the byte bound",
       Limits{.maxBytes = 4},
       {{'o', "longer than four"}, {'o', "x"}},
       {"o:longer than four\n"},
       {{'o', "y"}},
       {note("1 output line"), "o:y\n"}},
      {"drops at the end are reported at stop",
       Limits{.maxLines = 1},
       {{'o', "a"}, {'o', "b"}, {'e', "c"}},
       {"o:a\n"},
       {},
       {note("2 output lines")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    Gate::Stream out(gate, 'o'), err(gate, 'e');
    gate.shut();
    OutputQueue q(out, err, c.limits);
    q.out("first");
    ASSERT_TRUE(gate.waitBlocked());
    add(q, c.whileBlocked);
    gate.open();

    std::vector<std::string> want{"o:first\n"};
    want.insert(want.end(), c.first.begin(), c.first.end());
    ASSERT_TRUE(gate.waitWrites(want.size()));
    EXPECT_EQ(gate.log(), want);

    add(q, c.later);
    EXPECT_TRUE(q.stop(kBound));
    want.insert(want.end(), c.rest.begin(), c.rest.end());
    EXPECT_EQ(gate.log(), want);
  }
}

// stop waits for every queued line, not only the write in progress, and
// the clock alone does not end a wait that the lines end.
TEST(OutputQueue, StopWaitsForTheQueueToDrain) {
  Gate gate;
  Gate::Stream out(gate, 'o'), err(gate, 'e');
  FakeClock clock;  // never moves
  gate.shut();
  OutputQueue q(out, err, OutputQueue::Limits{}, clock);
  q.out("stuck");
  ASSERT_TRUE(gate.waitBlocked());
  q.err("a");
  q.out("b");

  test::BoundedCall<bool> stopping([&] { return q.stop(2s); }, [&] { gate.open(); });
  gate.open();
  ASSERT_TRUE(stopping.returnsWithin(kBound));
  EXPECT_TRUE(stopping.get());
  EXPECT_EQ(gate.log(), (std::vector<std::string>{"o:stuck\n", "e:a\n", "o:b\n"}));
}

// A write that never returns holds stop up for its time-out only; what was
// still queued, and what comes after, is not written.
TEST(OutputQueue, StopGivesUpOnABlockedWriterAfterItsTimeout) {
  Gate gate;
  Gate::Stream out(gate, 'o'), err(gate, 'e');
  FakeClock clock;
  gate.shut();
  auto q = std::make_unique<OutputQueue>(out, err, OutputQueue::Limits{}, clock);
  LineFn late = q->errFn();
  q->out("stuck");
  ASSERT_TRUE(gate.waitBlocked());
  q->out("queued");

  test::BoundedCall<bool> stopping([&] { return q->stop(2s); }, [&] { gate.open(); });
  // The clock moves in steps until stop returns: at least 2 s of them.
  int steps = 0;
  while (!stopping.returnsWithin(20ms) && steps < 100) {
    clock.advance(500ms);
    steps++;
  }
  ASSERT_TRUE(stopping.returnsWithin(0ms)) << "stop did not return";
  EXPECT_FALSE(stopping.get());
  EXPECT_GE(steps, 4) << "stop returned before its time-out";

  late("after stop");
  q.reset();
  late("after the queue is gone");
  gate.open();
  ASSERT_TRUE(gate.waitIdle());
  EXPECT_EQ(gate.log(), std::vector<std::string>{"o:stuck\n"});
}

}  // namespace
}  // namespace bgt
