/*
 * A reader thread splits what it reads from a pipe into finished lines and an unended rest, both
 * guarded by one mutex, and wakes the waiters after each chunk. A waiter looks through that shared
 * state again on each wake-up until it finds a match, the pipe has ended or its deadline has
 * passed. The writing end must be closed before the sink is destroyed, because the destructor
 * joins a reader that leaves only at end of file or on a read error.
 */
#include "support/line_sink.h"

#include <unistd.h>

#include <cerrno>

namespace bgt::test {

LineSink::LineSink(int fd) : fd_(fd) {
  reader_ = std::thread([this] { run(); });
}

LineSink::~LineSink() {
  // The caller has ended the writer; the reader sees the end of the pipe.
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

void LineSink::run() {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> l(mu_);
    // The rest is stored and closed_ set under the same lock, so a waiter that sees closed_ also
    // sees the last line.
    if (n <= 0) {
      if (!partial_.empty()) lines_.push_back(std::move(partial_));
      partial_.clear();
      closed_ = true;
      cv_.notify_all();
      return;
    }
    // A chunk may end in mid-line: with "ab" held and "c\nd" read, "abc" is stored and "d" waits
    // for the next read.
    partial_.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines_.push_back(partial_.substr(start, nl - start));
    }
    partial_.erase(0, start);
    cv_.notify_all();
  }
}

std::optional<std::string> LineSink::wait(const Pred& pred, std::chrono::milliseconds timeout,
                                          size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> l(mu_);
  size_t next = from;
  bool timedOut = false;
  for (;;) {
    for (; next < lines_.size(); ++next) {
      // `pred` runs with mu_ held, so it must not call back into this sink.
      if (pred(lines_[next])) return lines_[next];
    }
    if (closed_ || timedOut) return std::nullopt;
    // A time-out still leads to one more scan, so a line that came right at the deadline is found.
    timedOut = cv_.wait_until(l, deadline) == std::cv_status::timeout;
  }
}

bool LineSink::waitFor(std::string_view want, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> l(mu_);
  bool timedOut = false;
  for (;;) {
    // Unlike wait(), this also sees text that has no line feed yet, such as a prompt, and matches
    // across lines.
    if (textLocked().find(want) != std::string::npos) return true;
    if (closed_ || timedOut) return false;
    timedOut = cv_.wait_until(l, deadline) == std::cv_status::timeout;
  }
}

bool LineSink::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [this] { return closed_; });
}

std::vector<std::string> LineSink::lines() const {
  std::lock_guard<std::mutex> l(mu_);
  return lines_;
}

std::string LineSink::text() const {
  std::lock_guard<std::mutex> l(mu_);
  return textLocked();
}

std::string LineSink::textLocked() const {
  std::string s;
  // After the pipe has ended, an unended last line is in lines_ too and so gains a line feed here.
  for (const std::string& line : lines_) s += line + "\n";
  return s + partial_;
}

size_t LineSink::count() const {
  std::lock_guard<std::mutex> l(mu_);
  return lines_.size();
}

LineSink::Pred lineIs(std::string want) {
  return [want = std::move(want)](const std::string& line) { return line == want; };
}

LineSink::Pred lineHas(std::string want) {
  return [want = std::move(want)](const std::string& line) {
    return line.find(want) != std::string::npos;
  };
}

}  // namespace bgt::test
