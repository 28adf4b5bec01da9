// A uniform random source (the jitter of the back-off delays). Abstract so
// tests can pin the value; the real source is Random::real().
#pragma once

namespace bgt {

// A source of numbers in [0, 1).
//
// Thread safety: implementations must be safe to call from any thread;
// Random::real() is.
class Random {
 public:
  virtual ~Random() = default;

  // The next number, uniformly distributed in [0, 1).
  virtual double next() = 0;

  // A pseudo-random generator seeded once from the operating system's
  // entropy source. Never destroyed.
  static Random& real();
};

}  // namespace bgt
