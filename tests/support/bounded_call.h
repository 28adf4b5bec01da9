// A blocking call run on a thread of its own and waited for with a bound, for
// tests: when the test gives up on it (a failed assertion returns early), the
// call is first made to return, so that a failure ends the test instead of
// hanging in the destructor of the call's future.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <utility>

namespace bgt::test {

// Thread safety: unsafe; one test thread.
template <typename T>
class BoundedCall {
 public:
  // Starts `call`. `unblock` must make a call that is still running return.
  BoundedCall(std::function<T()> call, std::function<void()> unblock)
      : unblock_(std::move(unblock)), result_(std::async(std::launch::async, std::move(call))) {}
  // Unblocks a call that has not returned, then waits for it.
  ~BoundedCall() {
    if (result_.valid() && result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      unblock_();
    }
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  // True when the call has returned within `timeout`.
  bool returnsWithin(std::chrono::milliseconds timeout) {
    return result_.wait_for(timeout) == std::future_status::ready;
  }
  // The call's result; only once it has returned.
  T get() { return result_.get(); }

 private:
  std::function<void()> unblock_;
  std::future<T> result_;
};

}  // namespace bgt::test
