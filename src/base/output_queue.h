// The tunnel run's line writers: lines go into a bounded queue and a thread of
// their own writes them, so that no caller (the event loop above all) ever
// waits on a standard stream that nobody reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/output.h"

namespace bgt {

// How long the tunnel run waits at its end for queued lines to be written.
inline constexpr std::chrono::seconds kOutputDrainTimeout{2};

// Line writers over `out` and `err` with one queue between the callers and a
// writer thread. out() and err() add the line to the queue and return; the
// thread writes each line and its line feed whole, with one write, in the
// order the lines were added across both streams.
//
// When the queue is full a line is dropped and counted. The next line that
// is queued is preceded by one line on the error writer:
// "burrowgate: N output lines dropped (the output is not being read)".
//
// Thread safety: out, err and the functions of outFn/errFn are safe from any
// thread. stop is called by the owner. The writers must outlive the writer
// thread, which may outlive this object when stop gives up on a write that
// does not return (see stop).
class OutputQueue {
 public:
  // The bound on queued lines, whichever is reached first. 4096 request log
  // lines (a text line is 40 to 250 bytes, so 1 MiB seldom binds first) are
  // a second or more of log at a few thousand requests a second: time for a
  // slow reader (a pager, a scrolling terminal) to catch up. A reader that
  // never comes costs the process at most about a megabyte, a quarter of
  // what one control connection may hold in response bodies. A line added
  // to an empty queue is taken whatever its size.
  struct Limits {
    size_t maxLines = 4096;
    size_t maxBytes = 1024 * 1024;  // the lines' bytes with their line feeds
  };

  // Starts the writer thread. `clock` times stop's wait and must outlive
  // this object.
  OutputQueue(Writer& out, Writer& err, Limits limits, const Clock& clock = Clock::real());
  OutputQueue(Writer& out, Writer& err) : OutputQueue(out, err, Limits{}) {}
  // Stops without waiting for queued lines unless stop was called; they are
  // not written.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues `line` + "\n" for the output writer, or drops it when the queue is
  // full. Never waits on the writers (unless the system refused the writer
  // thread: then each line is written here, as LineWriters do). After stop,
  // lines are dropped without a count: nothing is left to write them.
  void out(std::string_view line);
  // The same for the error writer.
  void err(std::string_view line);

  // Function forms for dependency records. They keep the queue's state alive
  // and may outlive this object; after stop they drop their lines.
  LineFn outFn();
  LineFn errFn();

  // Queues the note for lines dropped and not yet reported, waits until every
  // queued line is written or `timeout` passed on the clock, and ends the
  // writer thread. Returns true when every line was written. Otherwise the
  // lines still queued are discarded and the thread is left to end by itself
  // once the write it is blocked in returns; it writes nothing more. Later
  // calls return the first call's answer at once.
  bool stop(SteadyDuration timeout);

 private:
  struct Entry {
    bool toErr = false;
    std::string text;  // the line with its line feed
  };
  // What the callers and the writer thread share; the thread holds it too.
  struct State {
    State(Writer& o, Writer& e, Limits l) : out(o), err(e), limits(l) {}
    Writer& out;
    Writer& err;
    const Limits limits;

    Mutex mu;
    CondVar wake;     // a line was queued, or the queue stopped
    CondVar drained;  // the queue became empty with no write in progress
    // State below is protected by mu.
    std::deque<Entry> queue GUARDED_BY(mu);
    size_t bytes GUARDED_BY(mu) = 0;      // of the texts in `queue`
    bool writing GUARDED_BY(mu) = false;  // the thread is inside a write
    uint64_t dropped GUARDED_BY(mu) = 0;  // dropped since the last note
    bool stopped GUARDED_BY(mu) = false;
    // No thread could be started: add() writes each line itself, under mu.
    bool direct GUARDED_BY(mu) = false;
  };

  static void add(State& s, bool toErr, std::string_view line) EXCLUDES(s.mu);
  static void pushNoteLocked(State& s) REQUIRES(s.mu);
  static void run(State& s) EXCLUDES(s.mu);

  std::shared_ptr<State> state_;
  const Clock& clock_;
  std::thread thread_;
  bool stopCalled_ = false;
  bool stopResult_ = false;
};

}  // namespace bgt
