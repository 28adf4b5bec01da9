/*
 * Serves many loopback connections from one thread with non-blocking sockets and level-triggered
 * epoll, answering with generated bodies, WebSocket upgrades or silence. The constructor sets up
 * the listener, the epoll set and a wake pipe, then starts run(), which accepts connections and
 * moves each through the states of Conn. A request head is taken whole from the socket, the router
 * picks the route, and the answer is written as far as the socket takes it, with the rest
 * following on EPOLLOUT. The destructor writes to the pipe to end the loop and joins the thread
 * before it closes the descriptors.
 */
#include "e2e/bulk_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "base/format.h"
#include "ws/handshake.h"

namespace bgt::e2e {

namespace {

// A head must fit in this many bytes: readHead gives up on a connection whose full buffer still
// has no blank line.
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kPiece = 64 * 1024;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of header `name` (lower case) in `head`, trimmed; empty when
// there is none.
std::string headerValue(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the request line. A name matches only if the colon sits
  // right at its length, so for "upgrade" the colon must be at index 7. The first matching line
  // wins.
  for (size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    pos += 2;
    size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end == std::string_view::npos ? end : end - pos);
    size_t colon = line.find(':');
    if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(),
                                           [](char a, char b) { return a == lowerAscii(b); })) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    }
    pos = end;
  }
  return "";
}

}  // namespace

// Owned by the map in run(), keyed by descriptor. It goes from Head to Writing when the socket
// fills up, then back to Head or on to Quiet, which it never leaves. Destroying it does not close
// fd.
struct BulkServer::Conn {
  enum State {
    Head,     // reading the next request head
    Writing,  // writing an answer
    Quiet,    // never read or written again; only its end is watched
  };
  int fd = -1;
  State state = Head;
  std::string out;          // bytes of the answer's head not yet written
  int64_t bodyLeft = 0;     // body bytes not yet written
  bool quietAfter = false;  // an upgrade: nothing more once the 101 is out
};

// The zero port in the address lets the kernel choose a free one, which getsockname reads back.
// After a failure no thread is started, and the destructor relies on that.
BulkServer::BulkServer(Router router, int sendBuffer)
    : router_(std::move(router)), sendBuffer_(sendBuffer) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (listener_ < 0 || epoll_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listener_, 4096) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "bulk server: " << std::strerror(errno);
    return;
  }
  for (int fd : {listener_, wake_[0]}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
  port_ = ntohs(a.sin_port);
  // Started last, since run() uses the descriptors and the epoll set at once.
  thread_ = std::thread([this] { run(); });
}

BulkServer::~BulkServer() {
  if (thread_.joinable()) {
    char c = 0;
    // Not a (void) cast: with _FORTIFY_SOURCE that does not silence the
    // unused-result warning.
    [[maybe_unused]] ssize_t sent = ::write(wake_[1], &c, 1);
    thread_.join();
  }
  // Only after the join, because the loop uses these descriptors until it returns.
  for (int fd : {listener_, epoll_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void BulkServer::run() {
  // One block shared by all connections, so a large body costs no memory of its own. If the socket
  // takes everything, 150000 bytes go out as 65536, 65536 and 18928.
  static const std::string kBody(kPiece, 'b');
  std::unordered_map<int, std::unique_ptr<Conn>> conns;

  auto watch = [&](Conn& c, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = c.fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  };
  // Erasing destroys the Conn behind the reference, so the descriptor is copied first and callers
  // must not touch the connection afterwards.
  auto drop = [&](Conn& c) {
    int fd = c.fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
  };
  // Writes what the socket takes; false when the connection failed.
  auto write = [&](Conn& c) {
    for (;;) {
      std::string_view piece =
          !c.out.empty() ? std::string_view(c.out)
                         : std::string_view(kBody).substr(
                               0, static_cast<size_t>(std::min<int64_t>(c.bodyLeft, kPiece)));
      if (piece.empty()) break;
      ssize_t n = ::send(c.fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The epoll set changes only on entering Writing; later rounds are already waiting for
        // EPOLLOUT.
        if (c.state != Conn::Writing) watch(c, EPOLLOUT);
        c.state = Conn::Writing;
        return true;
      }
      if (n <= 0) return false;
      if (!c.out.empty()) {
        c.out.erase(0, static_cast<size_t>(n));
      } else {
        c.bodyLeft -= n;
      }
    }
    // Done: the next request, or nothing more.
    Conn::State next = c.quietAfter ? Conn::Quiet : Conn::Head;
    // An answer that went out in one go never left Head, so its EPOLLIN watch still stands and no
    // system call is needed.
    if (c.state != next) {
      watch(c, next == Conn::Quiet ? EPOLLRDHUP : EPOLLIN);
    }
    c.state = next;
    return true;
  };
  // Reads one request head if it has come whole; false when the connection
  // ended or sent something that is no request.
  auto readHead = [&](Conn& c) {
    char buf[kMaxHead];
    // Peeking leaves an incomplete head in the socket, so no partial input is kept per connection;
    // the next round looks at it again from its start.
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    std::string_view peeked(buf, static_cast<size_t>(n));
    size_t end = peeked.find("\r\n\r\n");
    if (end == std::string_view::npos) return peeked.size() < kMaxHead;
    // Takes the head and not a byte more: a body stays in the socket.
    std::string head(end + 4, '\0');
    if (::recv(c.fd, head.data(), head.size(), MSG_DONTWAIT) != static_cast<ssize_t>(head.size())) {
      return false;
    }
    requests_++;
    // The target lies between the first two spaces: in "GET /x HTTP/1.1" they are at 3 and 6,
    // which gives the two characters "/x".
    size_t a = head.find(' ');
    size_t b = head.find(' ', a + 1);
    std::string target = head.substr(a + 1, b - a - 1);
    bool upgrade = headerValue(head, "upgrade").find("websocket") != std::string::npos;
    // The router is called on the server's thread, and the loop serves no other connection until
    // it returns.
    BulkRoute route = router_(target, upgrade);
    switch (route.kind) {
      case BulkRoute::Answer:
        c.out =
            fmt("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: %d\r\n\r\n",
                route.size);
        c.bodyLeft = route.size;
        return write(c);
      case BulkRoute::Accept:
        c.out =
            fmt("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: %s\r\n\r\n",
                acceptKey(headerValue(head, "sec-websocket-key")));
        c.quietAfter = true;
        return write(c);
      case BulkRoute::Hold:
        c.state = Conn::Quiet;
        // Without EPOLLIN, unread bytes from the peer cannot keep waking the loop; the peer's
        // shutdown still does.
        watch(c, EPOLLRDHUP);
        return true;
    }
    return false;
  };

  epoll_event events[256];
  for (;;) {
    int n = ::epoll_wait(epoll_, events, 256, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    bool stop = false;
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      uint32_t what = events[i].events;
      if (fd == wake_[0]) {
        stop = true;
        // The rest of this batch is left unhandled, since the connections are closed below anyway.
        break;
      }
      if (fd == listener_) {
        // Accepts until the non-blocking listener has no more, so a burst of connections is taken
        // in one round.
        for (;;) {
          int c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          accepted_++;
          // Zero or less keeps the system's default buffer size.
          if (sendBuffer_ > 0) {
            ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &sendBuffer_, sizeof sendBuffer_);
          }
          auto conn = std::make_unique<Conn>();
          conn->fd = c;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c, &ev);
          conns[c] = std::move(conn);
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      bool alive = true;
      // epoll reports these two whether or not they were asked for, so this check comes first and
      // covers a connection in any state.
      if ((what & (EPOLLERR | EPOLLHUP)) != 0) {
        alive = false;
      } else if (c.state == Conn::Head) {
        alive = readHead(c);
      } else if (c.state == Conn::Writing) {
        alive = write(c);
      } else {
        alive = (what & EPOLLRDHUP) == 0;
      }
      if (!alive) drop(c);
    }
    if (stop) break;
  }
  // Connections still open at the stop are closed here, since destroying the map frees only the
  // Conn objects.
  for (auto& [fd, c] : conns) ::close(fd);
}

}  // namespace bgt::e2e
