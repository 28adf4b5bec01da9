#include "base/backoff.h"

#include <cmath>

namespace bgt {

int64_t backoffDelay(int64_t attempt, Random& random) {
  constexpr double kCap = 30000;
  const int64_t n = attempt < 0 ? 0 : attempt;
  // From 2^5 seconds on the cap applies; the power is never formed for large
  // attempts, where it would overflow.
  const double base =
      n >= 30 ? kCap : std::fmin(1000.0 * static_cast<double>(int64_t{1} << n), kCap);

  double r = random.next();
  // A source that strays (NaN, negative, 1 or more) must not stretch or
  // shrink the delay beyond its range, nor reach the undefined conversion of
  // NaN to an integer.
  if (!(r >= 0)) r = 0;
  if (r >= 1) r = std::nextafter(1.0, 0.0);

  return static_cast<int64_t>(std::floor(r * base * 0.5 + 0.5 * base + 0.5));
}

}  // namespace bgt
