// Thin wrappers over the operating system's file descriptor calls, and the
// writer for the standard streams.
#pragma once

#include <string>
#include <string_view>

#include "base/output.h"

namespace bgt {

// Writes to a file descriptor (standard output or error), retrying short
// writes and EINTR; errors are ignored.
//
// Thread safety: as Writer; callers serialise.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write(std::string_view bytes) override;
  bool isTerminal() const override;

 private:
  int fd_;
};

}  // namespace bgt

namespace bgt::platform {

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. Errors are
// ignored (the caller has nowhere to report them).
void writeAll(int fd, std::string_view bytes);

// The text of an errno value, as strerror gives it.
std::string errnoText(int err);

// Ends the process at once with `code` after flushing standard output and
// error, without running static destructors (worker threads may still run).
// A stream that another thread is writing to at that moment is not flushed,
// so the call never waits for other threads.
[[noreturn]] void exitNow(int code);

}  // namespace bgt::platform
