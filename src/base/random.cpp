#include "base/random.h"

#include <chrono>
#include <cstdint>
#include <random>

#include "base/mutex.h"

namespace bgt {

namespace {

uint64_t freshSeed() {
  try {
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device();
  } catch (...) {
    // No entropy source: the jitter only has to differ between clients that
    // reconnect at the same moment, which the clock's nanoseconds still give.
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
}

class RealRandom : public Random {
 public:
  RealRandom() : engine_(freshSeed()) {}

  double next() override {
    MutexLock lock(mu_);
    // The top 53 bits scaled by 2^-53: every double of the form k / 2^53,
    // exactly, and never 1.
    return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
  }

 private:
  Mutex mu_;
  std::mt19937_64 engine_ GUARDED_BY(mu_);
};

}  // namespace

Random& Random::real() {
  static RealRandom* r = new RealRandom();
  return *r;
}

}  // namespace bgt
