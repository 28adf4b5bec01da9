// A random source that always gives the same number, for tests of what is
// drawn at random (back-off jitter, ...).
#pragma once

#include "base/random.h"

namespace bgt::test {

// Thread safety: safe (it has no state that changes).
class FixedRandom : public Random {
 public:
  explicit FixedRandom(double v = 0) : v_(v) {}
  double next() override { return v_; }

 private:
  double v_;
};

}  // namespace bgt::test
