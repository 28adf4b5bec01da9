#include "base/clock.h"

namespace bgt {

namespace {

class RealClock : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  bool waitUntil(CondVar& cv, Mutex& mu, SteadyTime deadline) const override REQUIRES(mu) {
    SteadyTime now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A far deadline is waited for in slices: the condition variable's own
    // arithmetic overflows on time points near the end of the range.
    constexpr auto kSlice = std::chrono::hours(24);
    cv.waitUntil(mu, deadline - now > kSlice ? now + kSlice : deadline);
    return std::chrono::steady_clock::now() < deadline;
  }
};

}  // namespace

Clock& Clock::real() {
  // Leaked on purpose: threads may read the time until the process ends.
  static Clock* clock = new RealClock();
  return *clock;
}

// The fake steady clock starts far from zero so that times before "now" are
// representable, as on the real one.
FakeClock::FakeClock()
    : steady_(SteadyTime() + std::chrono::hours(1000)),
      wall_(WallTime() + std::chrono::hours(24 * 365 * 50)) {}

SteadyTime FakeClock::now() const {
  MutexLock lock(mu_);
  return steady_;
}

WallTime FakeClock::wallNow() const {
  MutexLock lock(mu_);
  return wall_;
}

bool FakeClock::waitUntil(CondVar& cv, Mutex& mu, SteadyTime deadline) const {
  if (now() >= deadline) return false;
  cv.waitFor(mu, std::chrono::milliseconds(1));
  return now() < deadline;
}

void FakeClock::advance(SteadyDuration d) {
  MutexLock lock(mu_);
  steady_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

}  // namespace bgt
