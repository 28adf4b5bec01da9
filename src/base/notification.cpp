/*
 * Keeps a flag under a mutex: notify sets it for good and wakes the waiters, which test it again
 * under the lock.
 */
#include "base/notification.h"

namespace bgt {

void Notification::notify() {
  MutexLock lock(mu_);
  notified_ = true;
  cv_.broadcast();
}

bool Notification::notified() const {
  MutexLock lock(mu_);
  return notified_;
}

void Notification::wait() {
  MutexLock lock(mu_);
  while (!notified_) cv_.wait(mu_);
}

bool Notification::waitFor(SteadyDuration d) {
  SteadyTime now = clock_.now();
  // Saturates, because adding a very long `d` to the current time would overflow.
  SteadyTime deadline = d >= SteadyTime::max() - now ? SteadyTime::max() : now + d;
  return waitUntil(deadline);
}

bool Notification::waitUntil(SteadyTime deadline) {
  MutexLock lock(mu_);
  while (!notified_) {
    // The flag may have been set just as the deadline passed, so it decides the result.
    if (!clock_.waitUntil(cv_, mu_, deadline)) return notified_;
  }
  return true;
}

}  // namespace bgt
