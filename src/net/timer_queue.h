// One thread that runs every one-shot timer of the process (ready timers,
// close timers), so that a timer costs an entry in a map, not a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"

namespace bgt {

// A queue of one-shot timers served by one thread.
//
// Thread safety: safe. Callbacks run on the queue's thread, one at a time and
// without the queue's lock held, so they may schedule and cancel timers; a
// slow callback delays the timers behind it.
class TimerQueue {
 public:
  using Id = uint64_t;

  // Timers are measured on `clock`, which must outlive the queue.
  explicit TimerQueue(const Clock& clock = Clock::real());
  // Stops the thread; timers not yet run never run.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // The process-wide queue. Never destroyed, so timers may be scheduled until
  // the process ends.
  static TimerQueue& shared();

  // Runs `fn` once, `delay` from now. The returned id is never 0.
  Id after(SteadyDuration delay, std::function<void()> fn) EXCLUDES(mu_);

  // Removes a timer that has not started yet. Returns true when it was
  // removed (it will never run); false when it already ran, is running, or
  // was cancelled before. Does not wait for a running callback.
  bool cancel(Id id) EXCLUDES(mu_);

  // The clock the timers run on.
  const Clock& clock() const { return clock_; }

 private:
  void loop() EXCLUDES(mu_);

  const Clock& clock_;
  Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  Id nextId_ GUARDED_BY(mu_) = 1;
  // Due time and id, so that timers due at the same moment run in order.
  std::map<std::pair<SteadyTime, Id>, std::function<void()>> timers_ GUARDED_BY(mu_);
  std::map<Id, SteadyTime> due_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace bgt
