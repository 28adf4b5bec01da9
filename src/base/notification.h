// A one-way event: it starts open, is closed once, and every waiter wakes
// when it closes. The tunnel run's stop signal and its interruptible sleeps
// wait on one.
#pragma once

#include "base/clock.h"
#include "base/mutex.h"

namespace bgt {

// Thread safety: safe. `clock` must outlive the notification.
class Notification {
 public:
  explicit Notification(const Clock& clock = Clock::real()) : clock_(clock) {}
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Closes the notification and wakes every waiter; later calls do nothing.
  void notify() EXCLUDES(mu_);
  // True once notify() was called.
  bool notified() const EXCLUDES(mu_);

  // Blocks until notified.
  void wait() EXCLUDES(mu_);
  // Blocks until notified or until `d` passed on the clock. Returns true when
  // notified.
  bool waitFor(SteadyDuration d) EXCLUDES(mu_);
  // Blocks until notified or until `deadline`. Returns true when notified.
  bool waitUntil(SteadyTime deadline) EXCLUDES(mu_);

 private:
  const Clock& clock_;
  mutable Mutex mu_;
  CondVar cv_;
  bool notified_ GUARDED_BY(mu_) = false;
};

}  // namespace bgt
