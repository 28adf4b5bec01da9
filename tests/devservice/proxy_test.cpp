// The development service's proxy listener on real loopback sockets: tunnels
// that relay bytes both ways under back-pressure, the answers to requests it
// does not serve, its credentials, the faults the admin API injects, its
// counters, and that it listens only when asked to.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/devservice_util.h"
#include "support/refused_port.h"

namespace bgt::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
// Every blocking call on a test socket gives up after this long.
constexpr int kSocketTimeoutSec = 20;

void setTimeouts(int fd) {
  timeval tv{kSocketTimeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Byte `i` of the test streams: cheap to check without keeping a copy, and
// not periodic at any buffer size a relay uses.
char patternByte(uint64_t i) { return static_cast<char>((i * 131) ^ (i >> 11) ^ (i >> 19)); }

std::string pattern(uint64_t from, size_t n) {
  std::string out(n, '\0');
  for (size_t k = 0; k < n; ++k) out[k] = patternByte(from + k);
  return out;
}

// How a connection ended, as its reader saw it.
enum class End { Open, Eof, Reset };

// A loopback TCP server at the far end of the tunnels: each accepted
// connection is handed to `serve` on a thread of its own, and how it ended
// is recorded. Every blocking call has a time limit.
//
// Thread safety: safe.
class TestTarget {
 public:
  // `serve` runs for each connection and returns how it ended.
  explicit TestTarget(std::function<End(int fd)> serve) : serve_(std::move(serve)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestTarget() {
    if (acceptor_.joinable()) {
      [[maybe_unused]] ssize_t n = ::write(stopPipe_[1], "x", 1);
      acceptor_.join();
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : conns_) t.join();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits until `n` connections have ended; false after `timeout`.
  bool waitEnds(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return ends_.size() >= n; });
  }
  std::vector<End> ends() {
    std::lock_guard<std::mutex> l(mu_);
    return ends_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      setTimeouts(fd);
      std::lock_guard<std::mutex> l(mu_);
      open_.insert(fd);
      conns_.emplace_back([this, fd] {
        End e = serve_(fd);
        std::lock_guard<std::mutex> g(mu_);
        open_.erase(fd);
        ::close(fd);
        ends_.push_back(e);
        cv_.notify_all();
      });
    }
  }

  std::function<End(int)> serve_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> open_;
  std::vector<std::thread> conns_;
  std::vector<End> ends_;
};

// Sends back what it gets; once the peer ends its sending, says
// "END <bytes received>" and ends its own.
End echo(int fd) {
  char buf[65536];
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      sendAll(fd, "END " + std::to_string(total));
      ::shutdown(fd, SHUT_WR);
      return End::Eof;
    }
    if (n < 0) return errno == ECONNRESET ? End::Reset : End::Open;
    total += static_cast<uint64_t>(n);
    if (!sendAll(fd, std::string_view(buf, static_cast<size_t>(n)))) return End::Reset;
  }
}

// A client connection to the proxy. Sending and reading may happen on two
// threads at once; each read waits with a bound.
class ProxyClient {
 public:
  // Connects to 127.0.0.1:`port`; a `recvBuffer` above 0 sets SO_RCVBUF first.
  explicit ProxyClient(uint16_t port, int recvBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (recvBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof recvBuffer);
    setTimeouts(fd_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
      end_ = End::Reset;
    }
  }
  ~ProxyClient() { ::close(fd_); }
  ProxyClient(const ProxyClient&) = delete;
  ProxyClient& operator=(const ProxyClient&) = delete;

  bool send(std::string_view bytes) { return sendAll(fd_, bytes); }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `until` is among the bytes received (or, when empty, until
  // the connection ends). False when neither happened within `timeout`.
  bool readUntil(std::string_view until, std::chrono::milliseconds timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (!until.empty() && got_.find(until) != std::string::npos) return true;
      if (end_ != End::Open) return until.empty();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got_.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        end_ = End::Eof;
      } else if (errno != EINTR && errno != EAGAIN) {
        end_ = End::Reset;
      }
    }
  }
  // Reads until the connection ends; how it ended, or Open after `timeout`.
  End waitEnd(std::chrono::milliseconds timeout = 10s) {
    readUntil({}, timeout);
    return end_;
  }

  // Sends a CONNECT for `target` and reads the answer's head, which is taken
  // off what was received: what follows it is the tunnel's or the answer's
  // body. Returns its status, or 0 when no head came.
  int connect(const std::string& target, const std::string& fields = "") {
    send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + fields + "\r\n");
    if (!readUntil("\r\n\r\n")) return 0;
    size_t end = got_.find("\r\n\r\n") + 4;
    head_ = got_.substr(0, end);
    got_.erase(0, end);
    return status();
  }
  // The status of the answer (the head connect() read, else what was
  // received), or 0.
  int status() const {
    const std::string& text = head_.empty() ? got_ : head_;
    if (text.rfind("HTTP/1.1 ", 0) != 0 || text.size() < 12) return 0;
    return std::atoi(text.substr(9, 3).c_str());
  }
  // The values of the answer's `name` fields, in order.
  std::vector<std::string> fields(const std::string& name) const {
    std::vector<std::string> out;
    const std::string& text = head_.empty() ? got_ : head_;
    std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
    std::string prefix = "\r\n" + name + ": ";
    for (size_t at = head.find(prefix); at != std::string::npos; at = head.find(prefix, at + 1)) {
      size_t from = at + prefix.size();
      out.push_back(head.substr(from, head.find("\r\n", from) - from));
    }
    return out;
  }
  // Drops what was received so far.
  void clear() { got_.clear(); }
  const std::string& received() const { return got_; }

  // Sends `bytes` through an open tunnel to the echo target and reads them
  // back.
  bool echoes(const std::string& bytes) {
    clear();
    return send(bytes) && readUntil(bytes) && got_ == bytes;
  }

 private:
  int fd_ = -1;
  std::string head_;
  std::string got_;
  End end_ = End::Open;
};

devservice::Options withProxy(std::string auth = "") {
  devservice::Options o;
  o.proxy = devservice::ListenAddr{"127.0.0.1", 0};
  o.proxyAuth = std::move(auth);
  return o;
}

json counters(TestService& s) { return s.status()["counters"]; }

TEST(Proxy, RelaysBytesBothWaysExactlyAndCountsTheTunnel) {
  TestService s(withProxy());
  TestTarget target(echo);
  constexpr size_t kSize = 4 << 20;
  const std::string data = pattern(0, kSize);
  ProxyClient c(s.svc().proxyPort());
  // The first bytes ride with the head: they must reach the target after
  // the tunnel opens, before what follows.
  ASSERT_TRUE(c.send("CONNECT " + target.addr() + " HTTP/1.1\r\n\r\n" + data.substr(0, 1000)));
  // The rest goes while the echo comes back: a relay that took one
  // direction at a time would stall with both sides' buffers full.
  std::thread sender([&] {
    c.send(std::string_view(data).substr(1000));
    // The target answers the end of the sending, over the other direction
    // that stays open.
    c.shutdownWrite();
  });
  End end = c.waitEnd(30s);
  sender.join();
  EXPECT_EQ(end, End::Eof);
  const std::string want = std::string(kEstablished) + data + "END " + std::to_string(kSize);
  ASSERT_EQ(c.received().size(), want.size());
  auto diff = std::mismatch(want.begin(), want.end(), c.received().begin());
  EXPECT_TRUE(diff.first == want.end()) << "first difference at byte " << diff.first - want.begin();
  ASSERT_TRUE(target.waitEnds(1));
  EXPECT_EQ(target.ends()[0], End::Eof);

  EXPECT_TRUE(s.waitStatus([](const json& st) { return st["counters"]["proxyOpen"] == 0; }))
      << counters(s);
  json st = s.status();
  EXPECT_EQ(st["counters"]["proxyTunnels"], 1);
  EXPECT_EQ(st["counters"]["proxyRequests"], 1);
  EXPECT_EQ(st["proxyTargets"], (json{{target.addr(), 1}}));
  EXPECT_EQ(st["listeners"]["proxy"]["connections"], 0);
}

TEST(Proxy, SlowClientHoldsTheTargetBack) {
  // The target offers far more than every buffer between it and the client
  // could hold (its socket, the proxy's two sockets at their largest, the
  // relay's buffer), and the client reads nothing: the target must stall
  // well before it is done. Then the client reads it all, intact.
  constexpr size_t kOffer = 80 << 20;
  constexpr size_t kMostBuffered = 48 << 20;
  TestService s(withProxy());
  std::promise<size_t> stalled;
  TestTarget target([&](int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int sendBuffer = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    size_t sent = 0;
    bool told = false;
    while (sent < kOffer) {
      pollfd p{fd, POLLOUT, 0};
      // A socket that stays full for a second is what is being looked for.
      if (::poll(&p, 1, told ? kSocketTimeoutSec * 1000 : 1000) == 0) {
        if (told) return End::Open;
        stalled.set_value(sent);
        told = true;
        continue;
      }
      std::string piece = pattern(sent, std::min<size_t>(65536, kOffer - sent));
      ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return End::Reset;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (!told) stalled.set_value(sent);
    ::shutdown(fd, SHUT_WR);
    return End::Eof;
  });
  ProxyClient c(s.svc().proxyPort(), 64 * 1024);
  ASSERT_EQ(c.connect(target.addr()), 200) << c.received();
  auto stall = stalled.get_future();
  ASSERT_EQ(stall.wait_for(30s), std::future_status::ready);
  size_t buffered = stall.get();
  EXPECT_LT(buffered, kMostBuffered) << "the proxy read ahead of its client";
  EXPECT_EQ(c.waitEnd(60s), End::Eof);
  ASSERT_EQ(c.received().size(), kOffer);
  const std::string& got = c.received();
  size_t bad = 0;
  while (bad < got.size() && got[bad] == patternByte(bad)) ++bad;
  EXPECT_EQ(bad, kOffer) << "first difference at byte " << bad;
}

TEST(Proxy, RefusesWhatItDoesNotServe) {
  TestService s(withProxy());
  RefusedPort refused;
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string has;
  };
  const Case cases[] = {
      {"GET", "GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405,
       "\r\nAllow: CONNECT\r\n"},
      {"no port", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", 400, "host:port"},
      {"bad field", "CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400, ""},
      {"bare line feed", "CONNECT 127.0.0.1:1 HTTP/1.1\nHost: 127.0.0.1\n\n", 400, ""},
      // One byte past the largest head, all of which the proxy reads.
      {"overlong head", "CONNECT 127.0.0.1:1 HTTP/1.1\r\nX-Pad: " + std::string(65536, 'a'), 400,
       ""},
      {"refused target", "CONNECT 127.0.0.1:" + refused.str() + " HTTP/1.1\r\n\r\n", 502,
       "cannot reach 127.0.0.1:" + refused.str()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ProxyClient c(s.svc().proxyPort());
    std::string req = tc.request;
    if (tc.name == "overlong head") req.resize(65537);
    c.send(req);
    EXPECT_EQ(c.waitEnd(), End::Eof) << "the connection stays open after the answer";
    EXPECT_EQ(c.status(), tc.status) << c.received();
    EXPECT_NE(c.received().find(tc.has), std::string::npos) << c.received();
  }
  json st = s.status();
  EXPECT_EQ(st["counters"]["proxyTunnels"], 0);
  EXPECT_EQ(st["proxyTargets"], json::object());
}

TEST(Proxy, RequiresTheConfiguredCredentials) {
  // A colon in the password: the user name ends at the first one.
  TestService s(withProxy("tester:pa:ss"));
  TestTarget target(echo);
  struct Case {
    std::string name;
    std::string fields;
    int status;
  };
  const Case cases[] = {
      {"none", "", 407},
      {"wrong password", "Proxy-Authorization: Basic dGVzdGVyOnBhc3M=\r\n", 407},
      {"user in other case", "Proxy-Authorization: Basic VGVzdGVyOnBhOnNz\r\n", 407},
      {"another scheme", "Proxy-Authorization: Bearer dGVzdGVyOnBhOnNz\r\n", 407},
      {"as an origin server's", "Authorization: Basic dGVzdGVyOnBhOnNz\r\n", 407},
      {"right", "Proxy-Authorization: Basic dGVzdGVyOnBhOnNz\r\n", 200},
      {"right, scheme in lower case", "Proxy-Authorization: basic dGVzdGVyOnBhOnNz\r\n", 200},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ProxyClient c(s.svc().proxyPort());
    ASSERT_EQ(c.connect(target.addr(), tc.fields), tc.status) << c.received();
    if (tc.status == 407) {
      EXPECT_EQ(c.fields("Proxy-Authenticate"),
                std::vector<std::string>{"Basic realm=\"devservice\""});
      EXPECT_EQ(c.waitEnd(), End::Eof);
    } else {
      EXPECT_TRUE(c.echoes("ping"));
    }
  }
  EXPECT_EQ(counters(s)["proxyTunnels"], 2);
}

TEST(Proxy, InjectedFaultsReplaceTheAnswer) {
  TestService s(withProxy());
  TestTarget target(echo);
  struct Case {
    std::string name;
    json fault;
    int status;
    std::vector<std::string> authenticate;  // the 407's Proxy-Authenticate fields
    std::chrono::milliseconds notBefore;    // the answer's earliest time
    bool resetLater;                        // the tunnel opens, then is reset
  };
  const Case cases[] = {
      {"407, Negotiate only",
       {{"fault", "407"}, {"authenticate", "Negotiate"}},
       407,
       {"Negotiate"},
       0ms,
       false},
      {"407, two schemes",
       {{"fault", 407}, {"authenticate", json::array({"Negotiate", "NTLM"})}},
       407,
       {"Negotiate", "NTLM"},
       0ms,
       false},
      {"407, Basic by default",
       {{"fault", "407"}},
       407,
       {"Basic realm=\"devservice\""},
       0ms,
       false},
      {"403", {{"fault", "403"}}, 403, {}, 0ms, false},
      {"slow answer", {{"fault", "slow"}, {"delayMs", 600}}, 200, {}, 600ms, false},
      {"reset after opening", {{"fault", "reset"}, {"delayMs", 500}}, 200, {}, 0ms, true},
  };
  int tunnels = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    s.admin("/admin/proxy/next", tc.fault);
    ProxyClient c(s.svc().proxyPort());
    auto start = Clock::now();
    ASSERT_EQ(c.connect(target.addr()), tc.status) << c.received();
    EXPECT_GE(Clock::now() - start, tc.notBefore);
    EXPECT_EQ(c.fields("Proxy-Authenticate"), tc.authenticate);
    if (tc.status != 200) {
      EXPECT_EQ(c.waitEnd(), End::Eof);
      continue;
    }
    ++tunnels;
    EXPECT_TRUE(c.echoes("ping"));
    if (!tc.resetLater) {
      c.shutdownWrite();
      EXPECT_EQ(c.waitEnd(), End::Eof);
      continue;
    }
    EXPECT_EQ(c.waitEnd(), End::Reset);
    EXPECT_GE(Clock::now() - start, 500ms);
    // The target's side is reset too.
    ASSERT_TRUE(target.waitEnds(static_cast<size_t>(tunnels)));
    EXPECT_EQ(target.ends().back(), End::Reset);
  }
  // The faults were for one CONNECT each: the next one opens as usual.
  ProxyClient c(s.svc().proxyPort());
  EXPECT_EQ(c.connect(target.addr()), 200) << c.received();
  json st = counters(s);
  EXPECT_EQ(st["proxyFaults"], 6);
  EXPECT_EQ(st["proxyResets"], 1);
  EXPECT_EQ(st["proxyTunnels"], tunnels + 1);
}

TEST(Proxy, FaultsLastTheirCountOrUntilCleared) {
  TestService s(withProxy());
  TestTarget target(echo);
  auto connectStatus = [&] {
    ProxyClient c(s.svc().proxyPort());
    return c.connect(target.addr());
  };
  s.admin("/admin/proxy/next", {{"fault", "403"}, {"count", 2}});
  EXPECT_EQ(connectStatus(), 403);
  EXPECT_EQ(connectStatus(), 403);
  EXPECT_EQ(connectStatus(), 200);
  for (const char* clear : {"/admin/proxy/clear", "/admin/reset"}) {
    SCOPED_TRACE(clear);
    s.admin("/admin/proxy/next", {{"fault", "403"}, {"count", 0}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(connectStatus(), 403);
    s.admin(clear);
    EXPECT_EQ(connectStatus(), 200);
  }
  // Bodies that set no fault.
  for (const json& bad : {json{{"fault", "404"}}, json{{"fault", "slow"}, {"delayMs", -1}},
                          json{{"fault", "403"}, {"count", -1}},
                          json{{"fault", "407"}, {"authenticate", json::array({1})}},
                          json{{"fault", "407"}, {"authenticate", "a\r\nX-Injected: 1"}}}) {
    SCOPED_TRACE(bad.dump());
    HttpRequest r;
    r.method = "POST";
    r.url = s.api() + "/admin/proxy/next";
    r.body = bad.dump();
    EXPECT_EQ(httpRequest(r).status, 400);
  }
  EXPECT_EQ(connectStatus(), 200);
}

TEST(Proxy, AdminResetEndsEveryOpenTunnelNow) {
  TestService s(withProxy());
  TestTarget target(echo);
  ProxyClient a(s.svc().proxyPort()), b(s.svc().proxyPort());
  ASSERT_EQ(a.connect(target.addr()), 200);
  ASSERT_EQ(b.connect(target.addr()), 200);
  EXPECT_TRUE(a.echoes("one"));
  EXPECT_TRUE(b.echoes("two"));
  EXPECT_EQ(counters(s)["proxyOpen"], 2);
  HttpAnswer r = s.admin("/admin/proxy/reset");
  EXPECT_EQ(r.jsonBody()["reset"], 2) << r.body;
  EXPECT_EQ(a.waitEnd(), End::Reset);
  EXPECT_EQ(b.waitEnd(), End::Reset);
  ASSERT_TRUE(target.waitEnds(2));
  EXPECT_EQ(target.ends(), (std::vector<End>{End::Reset, End::Reset}));
  json st = counters(s);
  EXPECT_EQ(st["proxyOpen"], 0);
  EXPECT_EQ(st["proxyResets"], 2);
  // The proxy serves on: a new tunnel opens and nothing is left to reset.
  ProxyClient c(s.svc().proxyPort());
  ASSERT_EQ(c.connect(target.addr()), 200);
  EXPECT_TRUE(c.echoes("three"));
  c.shutdownWrite();
  EXPECT_EQ(c.waitEnd(), End::Eof);
  EXPECT_TRUE(s.waitStatus([](const json& st) { return st["counters"]["proxyOpen"] == 0; }));
  EXPECT_EQ(s.admin("/admin/proxy/reset").jsonBody()["reset"], 0);
}

TEST(Proxy, KeepsTheConnectionCap) {
  devservice::Options o = withProxy();
  o.maxConnections = 2;
  TestService s(o);
  ProxyClient a(s.svc().proxyPort()), b(s.svc().proxyPort());
  // The listener takes connections in order: the third is turned away.
  ProxyClient turnedAway(s.svc().proxyPort());
  EXPECT_EQ(turnedAway.waitEnd(), End::Eof);
  EXPECT_EQ(turnedAway.status(), 503) << turnedAway.received();
  EXPECT_EQ(counters(s)["connectionsRefused"], 1);
  EXPECT_EQ(s.status()["listeners"]["proxy"]["connections"], 2);
}

TEST(Proxy, KeepsTheHeadAndIdleLimits) {
  devservice::Options o = withProxy();
  o.headerTimeout = 300ms;
  o.idleTimeout = 600ms;
  TestService s(o);
  TestTarget target(echo);
  // An open tunnel with no traffic either way ends at the idle limit.
  ProxyClient idle(s.svc().proxyPort());
  // Taken before the answer: the service's idle timer starts as it answers.
  auto opened = Clock::now();
  ASSERT_EQ(idle.connect(target.addr()), 200);
  // A head that stops short ends at the head limit, unanswered.
  ProxyClient slow(s.svc().proxyPort());
  ASSERT_TRUE(slow.send("CONNECT " + target.addr() + " HTTP/1.1\r\n"));
  auto started = Clock::now();
  EXPECT_NE(slow.waitEnd(), End::Open);
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_EQ(slow.received(), "");
  EXPECT_NE(idle.waitEnd(), End::Open);
  EXPECT_GE(Clock::now() - opened, 600ms);
  // The target's connection went with the tunnel.
  EXPECT_TRUE(target.waitEnds(1));
  EXPECT_TRUE(s.waitStatus([](const json& st) { return st["counters"]["timeouts"] == 2; }))
      << counters(s);
  std::vector<std::string> want = {
      "proxy connection from 127.0.0.1 closed: request head not "
      "complete in time",
      "proxy connection from 127.0.0.1 closed: idle too long"};
  for (const std::string& w : want) {
    bool logged = false;
    for (const std::string& line : s.logLines()) {
      logged = logged || line.find(w) != std::string::npos;
    }
    EXPECT_TRUE(logged) << w;
  }
}

// The loopback TCP ports this process listens on.
std::set<int> listeningPorts() {
  std::map<std::string, int> byInode;  // listening sockets of the machine
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A") continue;
      byInode[inode] = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    }
  }
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    char link[256] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(path.c_str(), link, sizeof link - 1) <= 0) continue;
    std::string l = link;
    if (!l.starts_with("socket:[")) continue;
    auto it = byInode.find(l.substr(8, l.size() - 9));
    if (it != byInode.end()) out.insert(it->second);
  }
  if (d) ::closedir(d);
  return out;
}

TEST(Proxy, ListensOnlyWhenAskedTo) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "with --proxy-listen" : "without");
    TestService s(on ? withProxy() : devservice::Options{});
    std::set<int> want{s.svc().apiPort(), s.publicPort()};
    if (on) want.insert(s.svc().proxyPort());
    EXPECT_EQ(listeningPorts(), want);
    EXPECT_EQ(s.svc().proxyPort() != 0, on);
    EXPECT_EQ(s.status()["listeners"].contains("proxy"), on);
    EXPECT_EQ(s.svc().readyLine().find(" proxy=http://127.0.0.1:") != std::string::npos, on)
        << s.svc().readyLine();
  }
}

}  // namespace
}  // namespace bgt::test
