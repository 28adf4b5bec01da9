// TCP connections: dialling with a deadline, and the plain-TCP Stream. The
// socket is kept non-blocking; blocking calls wait in poll() so that
// deadlines and shutdown() from another thread wake them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "net/cancel.h"
#include "net/stream.h"

namespace bgt {

// The operating system's handle of a socket, opaque outside this module: a
// descriptor on POSIX systems (a SOCKET would fit on Windows).
using NativeSocket = intptr_t;

// A connected TCP socket.
//
// Thread safety: as Stream. shutdown() and close() are serialised, so a
// shutdown() racing a close() never touches a descriptor number that another
// connection has reused meanwhile.
class TcpConn : public Stream {
 public:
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

  Deadline deadline() const;

 private:
  // The system's socket handle stays inside the module: its POSIX code
  // reaches it through net/tcp_internal.h, so that the public interface is
  // the same for a Windows implementation.
  friend struct TcpInternals;
  explicit TcpConn(NativeSocket s);
  Status wait(bool forWrite);

  // Reads and writes use fd_ without the lock: close() must not overlap them.
  // shutdown() may, so it and close() take fdMu_.
  Mutex fdMu_;
  NativeSocket fd_;
  std::atomic<int64_t> deadline_;  // nanoseconds of the steady clock; max() when none
  std::atomic<bool> shut_{false};
};

// Looks a host name up: returns its addresses as numeric strings, or an error.
// Blocks; dialTcp bounds it with its deadline and cancel token.
using LookupFn = std::function<Result<std::vector<std::string>>(const std::string& host)>;

struct DialOptions {
  // Cuts the dial short, with cancelledError(), when cancelled; may be null.
  std::shared_ptr<CancelToken> cancel;
  // Name resolution; empty: the system's resolver. Not used for addresses.
  LookupFn lookup;
};

// Resolves `host` (a name or an address; an IPv6 address without brackets)
// and connects to `port`, trying each address in turn until `deadline`.
// The connection has no-delay set. Errors: "dial tcp HOST:PORT: ..." wrapping
// the cause, whose kind tells refused, reset, no such host ("lookup HOST: no
// such host"), timed out, network or host unreachable; a cancel gives
// cancelledError() itself. Name resolution runs on a thread of its own, so
// neither the deadline nor a cancel waits for a slow resolver.
Result<std::unique_ptr<TcpConn>> dialTcp(const std::string& host, const std::string& port,
                                         Deadline deadline, const DialOptions& options = {});

// The system's resolver (getaddrinfo), blocking: the default LookupFn.
Result<std::vector<std::string>> systemLookup(const std::string& host);

// The error for a failed system call `op` with errno value `err`: its kind
// set for the causes listed at dialTcp, its text lower case ("connect:
// connection refused").
Error netError(std::string_view op, int err);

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
  explicit TcpListener(NativeSocket fd, int port) : fd_(fd), port_(port) {}
  NativeSocket fd_;
  int port_;
  std::atomic<bool> closed_{false};
};

}  // namespace bgt
