// Byte streams over the network: the interface that plain TCP and TLS
// connections both implement, deadlines, and the time-out error that every
// deadline produces.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace bgt {

// A point in steady time (the real clock's: sockets wait in real time).
using Deadline = SteadyTime;

// No deadline.
inline constexpr Deadline kNoDeadline = Deadline::max();

// The deadline `d` from now on the real steady clock.
inline Deadline deadlineIn(SteadyDuration d) { return std::chrono::steady_clock::now() + d; }

// The error of an expired deadline (or of a network operation that timed out
// on its own): "timed out", of kind ErrorKind::TimedOut. isTimeout recognises
// it, also when wrapped.
Error timeoutError();

// True when `err` is, or wraps, an error of kind ErrorKind::TimedOut.
bool isTimeout(const Error& err);

// A connected, bidirectional byte stream.
//
// Thread safety: one read and one write may run at the same time on different
// threads; shutdown may be called from any thread at any time. close must not
// overlap any other call.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one and at most `n` bytes into `buf`. Returns 0 at the end
  // of the stream. Blocks until data, the end, the deadline or an error.
  virtual Result<size_t> read(char* buf, size_t n) = 0;

  // Writes all of `data`. Blocks until written, the deadline or an error.
  virtual Status write(std::string_view data) = 0;

  // The deadline of every later (and every blocked) read and write;
  // kNoDeadline clears it.
  virtual void setDeadline(Deadline d) = 0;

  // Shuts the connection down in both directions without releasing it: a
  // blocked read or write wakes and fails, later ones fail at once. Safe to
  // call any number of times, from any thread.
  virtual void shutdown() = 0;

  // Shuts down and releases the connection. No other call may overlap it;
  // the destructor does the same.
  virtual void close() = 0;

  // True for a plain TCP connection (no TLS layer).
  virtual bool plain() const = 0;
};

}  // namespace bgt
