// A check, in debug builds, that an object owned by the event loop is only
// ever used on one thread.
#pragma once

#include <cassert>
#include <thread>

namespace bgt::devservice {

// Remembers the first thread that uses it; every later use must come from the
// same thread. Free in release builds.
class LoopAffinity {
 public:
  void check() const {
#ifndef NDEBUG
    if (owner_ == std::thread::id()) owner_ = std::this_thread::get_id();
    assert(owner_ == std::this_thread::get_id() && "loop-owned state used off the loop");
#endif
  }

 private:
#ifndef NDEBUG
  mutable std::thread::id owner_;
#endif
};

}  // namespace bgt::devservice
