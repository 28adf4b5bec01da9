// A thread of the operating system with a stack size of the caller's choice,
// for code that runs many threads at once (the task pool) and so wants each
// of them smaller than the system's default of several MiB.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace bgt::platform {

// One started thread. Must be joined or detached before it is destroyed.
//
// Thread safety: unsafe; one owner calls join or detach.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept : native_(other.native_) { other.native_ = nullptr; }
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Asserts that the thread was joined or detached.
  ~Thread();

  // Runs `fn` on a new thread with a stack of at least `stackBytes` (raised to
  // the system's minimum and page size). An error when the system refuses a
  // new thread; `fn` has not run then.
  static Result<Thread> start(std::function<void()> fn, size_t stackBytes);

  // True until join or detach.
  bool joinable() const { return native_ != nullptr; }
  // Blocks until the thread's function has returned.
  void join();
  // Lets the thread run on without an owner; it is never joined.
  void detach();

 private:
  struct Native;  // the system's handle, defined by each platform's file
  Native* native_ = nullptr;
};

}  // namespace bgt::platform
