// The service's log lines on their way to standard error: queued by the event
// loop and written by a thread of their own, so that a slow terminal or a full
// pipe never holds a visitor up. The queue is bounded; lines that find it full
// are counted, and the next line written says how many went. The writer lets
// lines gather for a moment before it writes them, so that a busy service
// wakes it a few dozen times a second rather than once per line.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"

namespace bgt::devservice {

// Thread safety: safe.
class LogQueue {
 public:
  // `sink` writes one line and may block; it runs on the queue's thread only.
  // At most `capacity` lines wait at once.
  explicit LogQueue(std::function<void(std::string_view)> sink, size_t capacity = 10000);
  // Writes what is queued, then stops the thread.
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues `line`, or counts it as dropped when the queue is full. Never
  // waits for the sink.
  void push(std::string_view line);
  // Waits until every line queued so far has been written.
  void flush();

 private:
  void run();

  const std::function<void(std::string_view)> sink_;
  const size_t capacity_;
  Mutex mu_;
  CondVar wake_;     // the writer waits on it
  CondVar flushed_;  // flush() waits on it
  std::deque<std::string> lines_ GUARDED_BY(mu_);
  size_t dropped_ GUARDED_BY(mu_) = 0;
  uint64_t queued_ GUARDED_BY(mu_) = 0;   // lines ever queued
  uint64_t written_ GUARDED_BY(mu_) = 0;  // of which written
  int flushers_ GUARDED_BY(mu_) = 0;  // flush() calls waiting
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace bgt::devservice
