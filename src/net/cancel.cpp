/*
 * Lets one thread cut short work on others through callbacks kept by id. One mutex guards the flag
 * and the map, so a callback is either stored before the cancel or run at once. cancel() holds the
 * lock while it runs them, so a reset() on another thread waits until they are done.
 */
#include "net/cancel.h"

#include <utility>

namespace bgt {

Error cancelledError() { return Error("cancelled", ErrorKind::Cancelled); }

Error orCancelled(const Error& err, const CancelToken* token) {
  if (token != nullptr && token->cancelled()) return cancelledError();
  return err;
}

CancelToken::Registration::Registration(Registration&& other) noexcept
    : token_(std::exchange(other.token_, nullptr)), id_(std::exchange(other.id_, 0)) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The callback held so far is removed first, or it would stay registered with no owner.
    reset();
    token_ = std::exchange(other.token_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelToken::Registration::reset() {
  if (token_ != nullptr) token_->remove(id_);
  token_ = nullptr;
  id_ = 0;
}

void CancelToken::cancel() {
  MutexLock lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  for (auto& [id, fn] : callbacks_) fn();
  callbacks_.clear();
}

bool CancelToken::cancelled() const {
  MutexLock lock(mu_);
  return cancelled_;
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> fn) {
  MutexLock lock(mu_);
  if (cancelled_) {
    fn();
    // The callback has already run, so the empty registration has nothing to remove.
    return {};
  }
  uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(fn));
  return Registration(this, id);
}

void CancelToken::remove(uint64_t id) {
  MutexLock lock(mu_);
  callbacks_.erase(id);
}

}  // namespace bgt
