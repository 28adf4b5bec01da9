// TCP connections: dialling with a deadline, and the plain-TCP Stream. The
// socket is kept non-blocking; blocking calls wait in poll() so that
// deadlines and shutdown() from another thread wake them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "net/stream.h"

namespace bgt {

// A connected TCP socket.
//
// Thread safety: as Stream. The descriptor stays valid until close() or the
// destructor, so shutdown() from another thread never touches a reused one.
class TcpConn : public Stream {
 public:
  // Takes ownership of `fd`, a connected socket (made non-blocking here).
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<size_t> read(char* buf, size_t n) override;
  Status write(std::string_view data) override;
  void setDeadline(Deadline d) override;
  void shutdown() override;
  void close() override;
  bool plain() const override { return true; }

  // Switches Nagle's algorithm off (or on again).
  Status setNoDelay(bool on);

  // Waits until the socket is readable (`forWrite` false) or writable, or
  // the deadline passes (time-out error), or shutdown() was called (error).
  // Used by layers above (TLS) that do their own I/O on fd().
  Status wait(bool forWrite);

  int fd() const { return fd_; }
  Deadline deadline() const;

 private:
  int fd_;
  std::atomic<int64_t> deadline_;  // nanoseconds of Clock; max() when none
  std::atomic<bool> shut_{false};
};

// Resolves `host` (a name or an address; an IPv6 address without brackets)
// and connects to `port`, trying each address in turn until `deadline`.
// The connection has no-delay set. Errors: "dial tcp HOST:PORT: ..." wrapping
// the cause; an expired deadline wraps the time-out error. Name resolution
// itself is not bounded by the deadline.
Result<std::unique_ptr<TcpConn>> dialTcp(const std::string& host, const std::string& port,
                                         Deadline deadline);

// A listening TCP socket on loopback, for tests and local servers.
//
// Thread safety: accept() on one thread; close() from any.
class TcpListener {
 public:
  // Listens on `host` (an address) and `port` ("0": any free port).
  static Result<std::unique_ptr<TcpListener>> listen(const std::string& host,
                                                     const std::string& port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Blocks until a connection arrives or close() was called (error).
  Result<std::unique_ptr<TcpConn>> accept();
  // Wakes a blocked accept(); further accepts fail.
  void close();
  int port() const { return port_; }

 private:
  explicit TcpListener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
  std::atomic<bool> closed_{false};
};

}  // namespace bgt
