#include "devservice/log_queue.h"

#include "base/format.h"

namespace bgt::devservice {

LogQueue::LogQueue(std::function<void(std::string_view)> sink, size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity), thread_([this] { run(); }) {}

LogQueue::~LogQueue() {
  {
    MutexLock l(mu_);
    stopping_ = true;
    cv_.broadcast();
  }
  thread_.join();
}

namespace {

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
  cv_.broadcast();
}

void LogQueue::flush() {
  MutexLock l(mu_);
  uint64_t target = queued_;
  while (written_ < target) cv_.wait(mu_);
}

void LogQueue::run() {
  std::deque<std::string> batch;
  for (;;) {
    {
      MutexLock l(mu_);
      written_ += batch.size();
      batch.clear();
      cv_.broadcast();
      while (lines_.empty() && dropped_ == 0 && !stopping_) cv_.wait(mu_);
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
