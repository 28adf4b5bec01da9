#include "net/timer_queue.h"

#include <utility>

namespace bgt {

TimerQueue::TimerQueue(const Clock& clock) : clock_(clock) {
  thread_ = std::thread([this] { loop(); });
}

TimerQueue::~TimerQueue() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    cv_.broadcast();
  }
  thread_.join();
}

TimerQueue& TimerQueue::shared() {
  // Deliberately leaked: a static destructor would join the thread while
  // other threads may still schedule timers at process exit.
  static TimerQueue* q = new TimerQueue();
  return *q;
}

TimerQueue::Id TimerQueue::after(SteadyDuration delay, std::function<void()> fn) {
  MutexLock lock(mu_);
  Id id = nextId_++;
  SteadyTime at = clock_.now() + delay;
  bool first = timers_.empty() || at < timers_.begin()->first.first;
  timers_.emplace(std::make_pair(at, id), std::move(fn));
  due_.emplace(id, at);
  if (first) cv_.broadcast();
  return id;
}

bool TimerQueue::cancel(Id id) {
  MutexLock lock(mu_);
  auto it = due_.find(id);
  if (it == due_.end()) return false;
  timers_.erase(std::make_pair(it->second, id));
  due_.erase(it);
  return true;
}

void TimerQueue::loop() {
  mu_.lock();
  while (!stopping_) {
    if (timers_.empty()) {
      cv_.wait(mu_);
      continue;
    }
    auto first = timers_.begin();
    if (first->first.first > clock_.now()) {
      clock_.waitUntil(cv_, mu_, first->first.first);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    due_.erase(first->first.second);
    timers_.erase(first);
    mu_.unlock();
    fn();
    fn = nullptr;  // release what the callback holds before taking the lock again
    mu_.lock();
  }
  mu_.unlock();
}

}  // namespace bgt
