// Time as the rest of the program sees it: a steady clock for deadlines and
// timers, a wall clock for log lines, and waits on a condition variable bound
// to that steady clock. The real clock is the system's; the fake one moves
// only when a test advances it, so time-outs are tested without waiting.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/mutex.h"

namespace bgt {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;

// The source of time. Abstract so it can be replaced in tests; the real
// implementation is Clock::real().
//
// Thread safety: safe.
class Clock {
 public:
  virtual ~Clock() = default;

  // Steady time: never goes back; deadlines and timers are measured on it.
  virtual SteadyTime now() const = 0;
  // Wall time, for what people read (log lines).
  virtual WallTime wallNow() const = 0;

  // Waits on `cv`, with `mu` held, until woken or until `deadline` of this
  // clock passed. May return early (spuriously), so callers wait in a loop
  // over their condition. Returns false once the deadline passed.
  virtual bool waitUntil(CondVar& cv, Mutex& mu, SteadyTime deadline) const REQUIRES(mu) = 0;

  // The system's clocks. Never destroyed.
  static Clock& real();
};

// A clock that moves only when told to. Waits on it look at the fake time
// again every millisecond of real time, so advance() ends them promptly.
//
// Thread safety: safe.
class FakeClock : public Clock {
 public:
  FakeClock();

  SteadyTime now() const override;
  WallTime wallNow() const override;
  bool waitUntil(CondVar& cv, Mutex& mu, SteadyTime deadline) const override REQUIRES(mu);

  // Moves both clocks forward by `d`.
  void advance(SteadyDuration d);

 private:
  mutable Mutex mu_;
  SteadyTime steady_ GUARDED_BY(mu_);
  WallTime wall_ GUARDED_BY(mu_);
};

}  // namespace bgt
