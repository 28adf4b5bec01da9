// The event loop that the network layer runs on: one io_context, run by one
// thread, behind a small interface so that no Asio type reaches a public
// header. Work crosses to the loop only by post(); state owned by the loop is
// touched only on its thread, which assertOnLoop() checks, and a blocking
// wait must never run there (assertNotOnLoop()): it would wait for the very
// thread it blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"

namespace bgt {

// Thread safety: post, dispatch, onLoop and the asserts are safe from any
// thread; after and cancel belong to the loop's thread.
class EventLoop {
 public:
  using TimerId = uint64_t;

  // Starts the loop's thread. Timers measure time on `clock`: the real clock
  // uses the loop's own timers, any other (a test's fake clock) a timer queue
  // whose callbacks are posted to the loop. `clock` must outlive the loop.
  explicit EventLoop(const Clock& clock = Clock::real());
  // Stops the thread; work posted and not yet run is destroyed unrun. Must
  // not be called on the loop's thread.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The process-wide loop on the real clock. Its thread starts with the
  // first use and lives as long as the process.
  static EventLoop& shared();

  // Runs `fn` on the loop's thread, after whatever is running there returns.
  void post(std::function<void()> fn);
  // Runs `fn` now when called on the loop's thread, else as post() does.
  void dispatch(std::function<void()> fn);

  // True on the loop's thread.
  bool onLoop() const;
  // Abort the program with a message when called off (or on) the loop's
  // thread: a caller that breaks the rule is a bug that would corrupt state
  // (or deadlock), so it is not left to chance.
  void assertOnLoop() const;
  void assertNotOnLoop() const;

  // Runs `fn` once on the loop, `delay` from now on the loop's clock. The
  // returned id is never 0.
  TimerId after(SteadyDuration delay, std::function<void()> fn);
  // Removes a timer that has not run: true when it was pending (its callback
  // is destroyed unrun).
  bool cancel(TimerId id);

  const Clock& clock() const { return clock_; }

  // The loop's internals, for the network code in net/*.cpp alone.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  const Clock& clock_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bgt
