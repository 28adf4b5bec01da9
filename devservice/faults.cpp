/*
 * Holds the faults to inject under one mutex; taking one copies it out and counts it off in the
 * same locked step, so concurrent takers cannot share a last use.
 */
#include "devservice/faults.h"

namespace bgt::devservice {

Faults::Faults(std::string minClient) : minClient_(std::move(minClient)) { reset(); }

void Faults::inject(Next which, Injected answer) {
  MutexLock l(mu_);
  injected_[which] = std::move(answer);
}

std::optional<Injected> Faults::take(Next which) {
  MutexLock l(mu_);
  auto it = injected_.find(which);
  if (it == injected_.end()) return std::nullopt;
  Injected out = it->second;
  // A count of 2 serves two takes, the second erasing the entry; a count of 0 or less still serves
  // one.
  if (--it->second.count <= 0) injected_.erase(it);
  return out;
}

void Faults::injectProxy(ProxyFault fault) {
  MutexLock l(mu_);
  proxy_ = std::move(fault);
}

std::optional<ProxyFault> Faults::takeProxy() {
  MutexLock l(mu_);
  if (!proxy_) return std::nullopt;
  ProxyFault out = *proxy_;
  // A count of 0 skips the decrement, so that fault stays until cleared, replaced or reset.
  if (proxy_->count > 0 && --proxy_->count == 0) proxy_.reset();
  return out;
}

void Faults::clearProxy() {
  MutexLock l(mu_);
  proxy_.reset();
}

ReadySettings Faults::ready() const {
  MutexLock l(mu_);
  return ready_;
}

void Faults::setReady(const ReadySettings& s) {
  MutexLock l(mu_);
  ready_ = s;
}

void Faults::reset() {
  MutexLock l(mu_);
  injected_.clear();
  proxy_.reset();
  ready_ = ReadySettings{};
  ready_.minClient = minClient_;
}

}  // namespace bgt::devservice
