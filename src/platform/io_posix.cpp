#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/io.h"

namespace bgt {

void FdWriter::write(std::string_view bytes) { platform::writeAll(fd_, bytes); }

bool FdWriter::isTerminal() const { return isatty(fd_) == 1; }

}  // namespace bgt

namespace bgt::platform {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(size_t(n));
  }
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

namespace {

// Flushes `f` unless another thread is using it right now: that thread may be
// blocked writing to a pipe nobody reads, and waiting for its lock would keep
// the process from ending.
void flushUnlessBusy(FILE* f) {
  if (ftrylockfile(f) != 0) return;
  fflush_unlocked(f);
  funlockfile(f);
}

}  // namespace

void exitNow(int code) {
  flushUnlessBusy(stdout);
  flushUnlessBusy(stderr);
  std::_Exit(code);
}

}  // namespace bgt::platform
