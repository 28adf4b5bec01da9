/*
 * Asserts, on move assignment and destruction, that no thread still joinable loses its handle.
 */
#include "platform/thread.h"

#include <cassert>
#include <utility>

namespace bgt::platform {

Thread& Thread::operator=(Thread&& other) noexcept {
  assert(!joinable());
  native_ = std::exchange(other.native_, nullptr);
  return *this;
}

Thread::~Thread() { assert(!joinable()); }

}  // namespace bgt::platform
