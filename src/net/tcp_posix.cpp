// TCP sockets on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>

#include "base/ascii.h"
#include "base/format.h"
#include "net/tcp.h"
#include "net/tcp_internal.h"
#include "platform/io.h"

namespace bgt {

namespace {

int64_t toNanos(Deadline d) {
  if (d == kNoDeadline) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count();
}

Deadline fromNanos(int64_t ns) {
  if (ns == INT64_MAX) return kNoDeadline;
  return Deadline(std::chrono::duration_cast<SteadyDuration>(std::chrono::nanoseconds(ns)));
}

// Milliseconds for poll() until `d`: -1 without deadline, 0 once it passed.
int pollTimeout(Deadline d) {
  if (d == kNoDeadline) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(d - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

Error sysError(std::string_view op, int err) { return netError(op, err); }

int sock(NativeSocket s) { return static_cast<int>(s); }

Error closedError() { return Error("use of closed network connection"); }

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

Error netError(std::string_view op, int err) {
  // Our own lower-case texts for the causes that callers tell apart, so that
  // messages read the same on every system.
  struct Cause {
    int err;
    const char* text;
    ErrorKind kind;
  };
  static constexpr Cause kCauses[] = {
      {ECONNREFUSED, "connection refused", ErrorKind::Refused},
      {ECONNRESET, "connection reset by peer", ErrorKind::Reset},
      {EPIPE, "broken pipe (connection reset by peer)", ErrorKind::Reset},
      {ETIMEDOUT, "timed out", ErrorKind::TimedOut},
      {ENETUNREACH, "network is unreachable", ErrorKind::NetUnreachable},
      {EHOSTUNREACH, "host is unreachable", ErrorKind::HostUnreachable},
  };
  for (const Cause& c : kCauses) {
    if (c.err == err) return Error(c.text, c.kind).wrap(std::string(op));
  }
  return Error(fmt("%s: %s", op, platform::errnoText(err)));
}

TcpConn::TcpConn(NativeSocket fd) : fd_(fd), deadline_(INT64_MAX) { setNonBlocking(sock(fd_)); }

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
    pollfd p{sock(fd_), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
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
    ssize_t got = ::recv(sock(fd_), buf, n, 0);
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
    ssize_t put = ::send(sock(fd_), data.data(), data.size(), MSG_NOSIGNAL);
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
  MutexLock lock(fdMu_);
  shut_.store(true, std::memory_order_release);
  if (fd_ >= 0) ::shutdown(sock(fd_), SHUT_RDWR);
}

void TcpConn::close() {
  MutexLock lock(fdMu_);
  shut_.store(true, std::memory_order_release);
  if (fd_ < 0) return;
  ::shutdown(sock(fd_), SHUT_RDWR);
  ::close(sock(fd_));
  fd_ = -1;
}

Status TcpConn::setNoDelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(sock(fd_), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return sysError("setsockopt TCP_NODELAY", errno);
  }
  return {};
}

namespace {

// Connects a new non-blocking socket to one address, waiting until
// `deadline` or a cancel.
Result<int> connectOne(const addrinfo* ai, Deadline deadline, CancelToken* cancel) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return sysError("socket", errno);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    Error e = sysError("connect", errno);
    ::close(fd);
    return e;
  }
  // A cancel shuts the socket down, which ends the poll below at once. The
  // registration ends before the descriptor is closed.
  CancelToken::Registration reg;
  if (cancel != nullptr) reg = cancel->onCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  auto fail = [&](Error e) -> Result<int> {
    reg.reset();
    ::close(fd);
    return orCancelled(e, cancel);
  };
  for (;;) {
    if (cancel != nullptr && cancel->cancelled()) return fail(cancelledError());
    int timeout = pollTimeout(deadline);
    if (timeout == 0 && deadline != kNoDeadline) return fail(timeoutError());
    // Look at the token again now and then, in case a shutdown of a socket
    // that is still connecting does not wake poll on this system.
    if (timeout < 0 || timeout > 250) timeout = 250;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("poll", errno));
    if (n == 0) continue;
    if (cancel != nullptr && cancel->cancelled()) return fail(cancelledError());
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return fail(sysError("connect", soerr));
    reg.reset();
    return fd;
  }
}

Error lookupError(const std::string& host, int rc, int sysErr) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return Error("no such host", ErrorKind::NoSuchHost).wrap("lookup " + host);
    case EAI_SYSTEM:
      return netError("lookup " + host, sysErr);
    default: {
      return Error(fmt("lookup %s: %s", host, ascii::lower(gai_strerror(rc))));
    }
  }
}

// True when `host` is a numeric IPv4 or IPv6 address.
bool isAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// What a lookup thread hands back; shared, since the thread may outlive the
// dial that gave up on it.
struct LookupState {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;
  std::optional<Result<std::vector<std::string>>> result GUARDED_BY(mu);
};

// Runs `lookup` on a thread of its own and waits for it until `deadline` or
// a cancel; a lookup given up on finishes in the background and is dropped.
Result<std::vector<std::string>> boundedLookup(const LookupFn& lookup, const std::string& host,
                                               Deadline deadline, CancelToken* cancel) {
  auto state = std::make_shared<LookupState>();
  std::thread([state, lookup, host] {
    Result<std::vector<std::string>> r = lookup(host);
    MutexLock lock(state->mu);
    state->result.emplace(std::move(r));
    state->done = true;
    state->cv.broadcast();
  }).detach();
  CancelToken::Registration reg;
  if (cancel != nullptr) {
    reg = cancel->onCancel([state] {
      MutexLock lock(state->mu);
      state->abandoned = true;
      state->cv.broadcast();
    });
  }
  MutexLock lock(state->mu);
  while (!state->done && !state->abandoned) {
    if (!Clock::real().waitUntil(state->cv, state->mu, deadline)) break;
  }
  if (state->done) return std::move(*state->result);
  if (state->abandoned) return cancelledError();
  return timeoutError().wrap("lookup " + host);
}

}  // namespace

Result<std::vector<std::string>> systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc == EAI_NONAME
#ifdef EAI_ADDRFAMILY
      || rc == EAI_ADDRFAMILY
#endif
  ) {
    // AI_ADDRCONFIG hides loopback-only families on hosts without other
    // addresses; ask again without it.
    hints.ai_flags = 0;
    rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  }
  if (rc != 0) return lookupError(host, rc, errno);
  std::vector<std::string> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* addr = ai->ai_family == AF_INET6
                           ? static_cast<const void*>(
                                 &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                           : &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (inet_ntop(ai->ai_family, addr, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return Error("no such host", ErrorKind::NoSuchHost).wrap("lookup " + host);
  return out;
}

Result<std::unique_ptr<TcpConn>> dialTcp(const std::string& host, const std::string& port,
                                         Deadline deadline, const DialOptions& options) {
  std::string where =
      host.find(':') != std::string::npos ? fmt("[%s]:%s", host, port) : fmt("%s:%s", host, port);
  std::string prefix = "dial tcp " + where;
  CancelToken* cancel = options.cancel.get();
  if (cancel != nullptr && cancel->cancelled()) return cancelledError();

  std::vector<std::string> addresses;
  if (isAddress(host)) {
    addresses.push_back(host);
  } else {
    Result<std::vector<std::string>> found = boundedLookup(
        options.lookup ? options.lookup : LookupFn(systemLookup), host, deadline, cancel);
    if (!found.ok()) {
      if (found.error().is(ErrorKind::Cancelled)) return found.error();
      return found.error().wrap(prefix);
    }
    addresses = std::move(*found);
  }

  Error last("no addresses");
  for (const std::string& address : addresses) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* ai = nullptr;
    int rc = ::getaddrinfo(address.c_str(), port.c_str(), &hints, &ai);
    if (rc != 0) {
      last = lookupError(address, rc, errno);
      continue;
    }
    Result<int> fd = connectOne(ai, deadline, cancel);
    ::freeaddrinfo(ai);
    if (fd.ok()) {
      auto conn = TcpInternals::adopt(*fd);
      (void)conn->setNoDelay(true);
      return conn;
    }
    last = fd.error();
    if (last.is(ErrorKind::Cancelled)) return last;
    if (isTimeout(last)) break;
  }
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
  ::close(sock(fd_));
}

void TcpListener::close() {
  closed_.store(true, std::memory_order_release);
  ::shutdown(sock(fd_), SHUT_RDWR);
}

Result<std::unique_ptr<TcpConn>> TcpListener::accept() {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return closedError();
    pollfd p{sock(fd_), POLLIN, 0};
    int n = ::poll(&p, 1, 1000);
    if (n < 0 && errno != EINTR) return sysError("poll", errno);
    if (n <= 0) continue;
    if (closed_.load(std::memory_order_acquire)) return closedError();
    int c = ::accept4(sock(fd_), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return TcpInternals::adopt(c);
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    return sysError("accept", errno);
  }
}

}  // namespace bgt
