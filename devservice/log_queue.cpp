#include "devservice/log_queue.h"

#include <chrono>

#include "base/format.h"

namespace bgt::devservice {

LogQueue::LogQueue(std::function<void(std::string_view)> sink, size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity), thread_([this] { run(); }) {}

LogQueue::~LogQueue() {
  {
    MutexLock l(mu_);
    stopping_ = true;
    wake_.signal();
  }
  thread_.join();
}

namespace {

// How long the writer lets lines gather once the first one came.
constexpr auto kGather = std::chrono::milliseconds(20);

std::string droppedNotice(size_t n) {
  return fmt("burrowgate-devservice: %d log line(s) dropped: standard error is not keeping up", n);
}

}  // namespace

void LogQueue::push(std::string_view line) {
  MutexLock l(mu_);
  if (lines_.size() >= capacity_) {
    ++dropped_;
    return;
  }
  // The count goes where the lines went missing.
  if (dropped_ > 0) {
    lines_.push_back(droppedNotice(std::exchange(dropped_, 0)));
    ++queued_;
  }
  lines_.emplace_back(line);
  ++queued_;
  // The writer is woken for the first line and when half the room is gone;
  // in between it is gathering lines anyway.
  if (lines_.size() == 1 || lines_.size() == capacity_ / 2) wake_.signal();
}

void LogQueue::flush() {
  MutexLock l(mu_);
  // A count of dropped lines not yet queued is written too.
  uint64_t target = queued_ + (dropped_ > 0 ? 1 : 0);
  ++flushers_;
  wake_.signal();
  while (written_ < target) flushed_.wait(mu_);
  --flushers_;
}

void LogQueue::run() {
  std::deque<std::string> batch;
  for (;;) {
    {
      MutexLock l(mu_);
      written_ += batch.size();
      batch.clear();
      flushed_.broadcast();
      while (lines_.empty() && dropped_ == 0 && !stopping_) wake_.wait(mu_);
      // Let more lines gather, unless someone waits for them.
      auto until = std::chrono::steady_clock::now() + kGather;
      while (!stopping_ && flushers_ == 0 && lines_.size() < capacity_ / 2) {
        if (!wake_.waitUntil(mu_, until)) break;
      }
      if (lines_.empty() && dropped_ == 0) return;  // stopping, and all written
      if (lines_.empty()) {
        // Lines went missing and none came after them: say so now.
        lines_.push_back(droppedNotice(std::exchange(dropped_, 0)));
        ++queued_;
      }
      batch.swap(lines_);
    }
    for (const std::string& line : batch) sink_(line);
  }
}

}  // namespace bgt::devservice
