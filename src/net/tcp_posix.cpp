// TCP sockets on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/format.h"
#include "net/tcp.h"
#include "platform/io.h"

namespace bgt {

namespace {

int64_t toNanos(Deadline d) {
  if (d == kNoDeadline) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count();
}

Deadline fromNanos(int64_t ns) {
  if (ns == INT64_MAX) return kNoDeadline;
  return Deadline(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// Milliseconds for poll() until `d`: -1 without deadline, 0 once it passed.
int pollTimeout(Deadline d) {
  if (d == kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(d - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

Error sysError(std::string_view op, int err) {
  if (err == ETIMEDOUT) return timeoutError().wrap(std::string(op));
  return Error(fmt("%s: %s", op, platform::errnoText(err)));
}

Error closedError() { return Error("use of closed network connection"); }

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

Error timeoutError() { return Error(std::string(kTimeoutText)); }

bool isTimeout(const Error& err) {
  for (const Error* p = &err; p != nullptr; p = p->cause()) {
    if (p->message() == kTimeoutText) return true;
  }
  return false;
}

TcpConn::TcpConn(int fd) : fd_(fd), deadline_(INT64_MAX) { setNonBlocking(fd_); }

TcpConn::~TcpConn() { close(); }

Deadline TcpConn::deadline() const { return fromNanos(deadline_.load(std::memory_order_relaxed)); }

void TcpConn::setDeadline(Deadline d) { deadline_.store(toNanos(d), std::memory_order_relaxed); }

Status TcpConn::wait(bool forWrite) {
  for (;;) {
    if (shut_.load(std::memory_order_acquire)) return closedError();
    Deadline d = deadline();
    int timeout = pollTimeout(d);
    if (timeout == 0 && d != kNoDeadline) return timeoutError();
    // Wake at least once a second so that a deadline moved by setDeadline
    // while waiting takes effect.
    if (timeout < 0 || timeout > 1000) timeout = 1000;
    pollfd p{fd_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    if (n > 0) return {};  // ready, or an error/hang-up that the next call reports
  }
}

Result<size_t> TcpConn::read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  for (;;) {
    if (shut_.load(std::memory_order_acquire)) return closedError();
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return sysError("read", err);
    if (Status s = wait(false); !s) return s.error();
  }
}

Status TcpConn::write(std::string_view data) {
  while (!data.empty()) {
    if (shut_.load(std::memory_order_acquire)) return closedError();
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (put >= 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return sysError("write", err);
    if (Status s = wait(true); !s) return s;
  }
  return {};
}

void TcpConn::shutdown() {
  shut_.store(true, std::memory_order_release);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpConn::close() {
  if (fd_ < 0) return;
  shutdown();
  ::close(fd_);
  fd_ = -1;
}

Status TcpConn::setNoDelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return sysError("setsockopt TCP_NODELAY", errno);
  }
  return {};
}

namespace {

// Connects a new non-blocking socket to one address, waiting until `deadline`.
Result<int> connectOne(const addrinfo* ai, Deadline deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return sysError("socket", errno);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    Error e = sysError("connect", errno);
    ::close(fd);
    return e;
  }
  for (;;) {
    int timeout = pollTimeout(deadline);
    if (timeout == 0 && deadline != kNoDeadline) {
      ::close(fd);
      return timeoutError();
    }
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = sysError("poll", errno);
      ::close(fd);
      return e;
    }
    if (n == 0) continue;  // the deadline check above ends the loop
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      ::close(fd);
      return sysError("connect", soerr);
    }
    return fd;
  }
}

}  // namespace

Result<std::unique_ptr<TcpConn>> dialTcp(const std::string& host, const std::string& port,
                                         Deadline deadline) {
  std::string where =
      host.find(':') != std::string::npos ? fmt("[%s]:%s", host, port) : fmt("%s:%s", host, port);
  std::string prefix = "dial tcp " + where;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc == EAI_ADDRFAMILY || rc == EAI_NONAME) {
    // AI_ADDRCONFIG hides loopback-only families on hosts without other
    // addresses; ask again without it.
    hints.ai_flags = AI_NUMERICSERV;
    rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  }
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? platform::errnoText(errno) : gai_strerror(rc);
    return Error(fmt("%s: lookup %s: %s", prefix, host, text));
  }
  Error last("no addresses");
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Result<int> fd = connectOne(ai, deadline);
    if (fd.ok()) {
      ::freeaddrinfo(list);
      auto conn = std::make_unique<TcpConn>(*fd);
      (void)conn->setNoDelay(true);
      return conn;
    }
    last = fd.error();
    if (isTimeout(last)) break;
  }
  ::freeaddrinfo(list);
  return last.wrap(prefix);
}

Result<std::unique_ptr<TcpListener>> TcpListener::listen(const std::string& host,
                                                         const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return Error(fmt("listen %s:%s: %s", host, port, gai_strerror(rc)));
  int fd = ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
  if (fd < 0) {
    ::freeaddrinfo(list);
    return sysError("socket", errno);
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, list->ai_addr, list->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    Error e = sysError("listen", errno);
    ::freeaddrinfo(list);
    ::close(fd);
    return e;
  }
  ::freeaddrinfo(list);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int p = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, p));
}

TcpListener::~TcpListener() {
  close();
  ::close(fd_);
}

void TcpListener::close() {
  closed_.store(true, std::memory_order_release);
  ::shutdown(fd_, SHUT_RDWR);
}

Result<std::unique_ptr<TcpConn>> TcpListener::accept() {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return closedError();
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, 1000);
    if (n < 0 && errno != EINTR) return sysError("poll", errno);
    if (n <= 0) continue;
    if (closed_.load(std::memory_order_acquire)) return closedError();
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return std::make_unique<TcpConn>(c);
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    return sysError("accept", errno);
  }
}

}  // namespace bgt
