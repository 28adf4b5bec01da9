// Cancellation of blocking network work: a token that one thread cancels and
// that operations in progress on other threads watch. A connect, handshake,
// read or write that was given a token ends at once with the error
// cancelledError() when the token is cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/error.h"
#include "base/mutex.h"

namespace bgt {

// The error of an operation cut short by its token: "cancelled", of kind
// ErrorKind::Cancelled.
Error cancelledError();

// A cancel token, shared by the canceller and the operations it may cut short
// (hold it by shared_ptr).
//
// Thread safety: safe. Callbacks run under the token's lock: they must be
// short and must not touch the token.
class CancelToken {
 public:
  // Removes its callback when destroyed; after that the callback is not
  // running and never runs.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class CancelToken;
    Registration(CancelToken* token, uint64_t id) : token_(token), id_(id) {}
    CancelToken* token_ = nullptr;
    uint64_t id_ = 0;
  };

  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  static std::shared_ptr<CancelToken> make() { return std::make_shared<CancelToken>(); }

  // Cancels: runs every registered callback once, and every callback
  // registered later at once. Later calls do nothing.
  void cancel() EXCLUDES(mu_);
  bool cancelled() const EXCLUDES(mu_);

  // Runs `fn` when the token is cancelled (at once, on this thread, when it
  // already is), until the returned registration is destroyed. The token must
  // outlive the registration.
  [[nodiscard]] Registration onCancel(std::function<void()> fn) EXCLUDES(mu_);

 private:
  void remove(uint64_t id) EXCLUDES(mu_);

  mutable Mutex mu_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
};

// cancelledError() when `token` is set and cancelled, else `err` unchanged: a
// failure that a cancel caused (by shutting a connection down) reads as the
// cancel.
Error orCancelled(const Error& err, const CancelToken* token);

}  // namespace bgt
