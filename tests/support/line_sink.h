// Lines read from a pipe as they come, for tests that watch a child
// process's output: every wait has a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bgt::test {

// Lines read from a pipe by a thread of its own. A last line without a line
// feed is kept too once the pipe ends.
//
// Thread safety: safe.
class LineSink {
 public:
  explicit LineSink(int fd);  // takes ownership of `fd`
  ~LineSink();
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  using Pred = std::function<bool(const std::string&)>;
  // The first line at index `from` or later for which `pred` holds; nothing
  // after `timeout` or once the pipe ended without such a line.
  std::optional<std::string> wait(const Pred& pred, std::chrono::milliseconds timeout,
                                  size_t from = 0);
  // Waits until the writer closed the pipe; false after `timeout`.
  bool waitClosed(std::chrono::milliseconds timeout);
  // Waits until `want` appears in text(); false after `timeout` or once the
  // pipe ended without it.
  bool waitFor(std::string_view want, std::chrono::milliseconds timeout);
  std::vector<std::string> lines() const;
  std::string text() const;  // every line with its line feed, then any unended rest
  size_t count() const;

 private:
  void run();
  std::string textLocked() const;  // text(), with mu_ held

  int fd_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::string partial_;             // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  std::thread reader_;
};

// A line equal to `want`, or one that contains it.
LineSink::Pred lineIs(std::string want);
LineSink::Pred lineHas(std::string want);

}  // namespace bgt::test
