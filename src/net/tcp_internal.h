// What the module's own POSIX code (TLS over a TcpConn, dialling, accepting)
// needs of a TcpConn beyond its public interface. Not for use outside net/.
#pragma once

#include <memory>

#include "net/tcp.h"

namespace bgt {

struct TcpInternals {
  // Takes ownership of `fd`, a connected socket (made non-blocking here).
  static std::unique_ptr<TcpConn> adopt(int fd) {
    return std::unique_ptr<TcpConn>(new TcpConn(static_cast<NativeSocket>(fd)));
  }
  // The descriptor, for a layer that does its own I/O on it (TLS). Valid
  // until close(); such I/O must not overlap close().
  static int fd(const TcpConn& c) { return static_cast<int>(c.fd_); }
  // Waits until the socket is readable (`forWrite` false) or writable, the
  // deadline passes (time-out error), or shutdown() was called (error).
  static Status wait(TcpConn& c, bool forWrite) { return c.wait(forWrite); }
  // Takes the descriptor out of `c`, which is closed for its own use from
  // then on; -1 when it was closed already.
  static int release(TcpConn& c) {
    MutexLock lock(c.fdMu_);
    c.shut_.store(true, std::memory_order_release);
    int fd = static_cast<int>(c.fd_);
    c.fd_ = -1;
    return fd;
  }
};

}  // namespace bgt
