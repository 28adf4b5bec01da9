/*
 * Checks the delay between attempts and the random source behind it. Fixed random values make
 * backoffDelay predictable, so a table can expect exact milliseconds. The real generator can't be
 * predicted, so only its range and spread are tested.
 */
#include "base/backoff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/random.h"
#include "support/fixed_random.h"

namespace bgt {
namespace {

using test::FixedRandom;

TEST(BackoffDelay, Table) {
  struct Case {
    int64_t attempt;
    double random;
    int64_t want;
  };
  // The largest double below 1: 500 + 500 * belowOne falls just short of 1000 and rounds up to it.
  const double belowOne = std::nextafter(1.0, 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const int64_t maxAttempt = std::numeric_limits<int64_t>::max();
  const int64_t minAttempt = std::numeric_limits<int64_t>::min();
  // The step is 1000 doubled per attempt and capped at 30000; the delay is half of it plus random
  // times the other half. Attempt 5 would reach 32000, so the cap makes its range 15000 to 30000.
  const std::vector<Case> cases = {
      // The two ends of each step's range: base / 2 and base.
      {0, 0, 500},
      {0, belowOne, 1000},
      {1, 0, 1000},
      {1, belowOne, 2000},
      {2, 0, 2000},
      {2, belowOne, 4000},
      {3, 0, 4000},
      {3, belowOne, 8000},
      {4, 0, 8000},
      {4, belowOne, 16000},
      {5, 0, 15000},
      {5, belowOne, 30000},
      {29, 0, 15000},
      {29, belowOne, 30000},
      {30, 0, 15000},
      {40, belowOne, 30000},
      {maxAttempt, 0, 15000},
      {maxAttempt, belowOne, 30000},
      // A negative attempt is the first one.
      {-1, 0, 500},
      {minAttempt, belowOne, 1000},
      // Rounded to the nearest millisecond, halves up.
      {0, 0.5, 750},
      {0, 0.001, 501},
      {0, 0.000999, 500},
      {1, 0.0005, 1001},
      // A source that strays outside [0, 1) stays within the step's range.
      {0, 1.0, 1000},
      {3, 7.5, 8000},
      {0, -0.25, 500},
      {5, nan, 15000},
      {5, inf, 30000},
      {5, -inf, 15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt("attempt %d, random %v", c.attempt, c.random));
    FixedRandom r(c.random);
    EXPECT_EQ(backoffDelay(c.attempt, r), c.want);
  }
}

TEST(Random, RealStaysInRangeAndSpreads) {
  Random& r = Random::real();
  double lo = 1, hi = 0;
  for (int i = 0; i < 10000; i++) {
    double v = r.next();
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 1.0);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // With uniform draws, all 10000 miss the lowest hundredth with probability 0.99^10000, about
  // 2e-44, so a failure here is not bad luck.
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}

}  // namespace
}  // namespace bgt
