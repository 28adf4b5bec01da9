// Dialling: error kinds and texts, deadlines and cancels that cut short a
// name lookup, a connect or a blocked read, and shutdown racing close.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/notification.h"
#include "net/async_stream.h"
#include "net/cancel.h"
#include "net/loop.h"
#include "net/tcp.h"
#include "support/refused_port.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;

// A listening socket on a free loopback port, with `backlog`; its port in
// `port`.
int rawListener(int backlog, sockaddr_in& a) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(l, backlog), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  return l;
}

// A loopback port whose accept queue is full, so that a new connect hangs
// (the SYN is dropped) until its deadline. Keeps its sockets open.
class HangingPort {
 public:
  HangingPort() {
    sockaddr_in a;
    listener_ = rawListener(0, a);
    port_ = ntohs(a.sin_port);
    // Fill the queue until a connect no longer completes.
    for (int i = 0; i < 16; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) {
        full_ = true;
        break;
      }
    }
  }
  ~HangingPort() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  bool full() const { return full_; }
  std::string port() const { return std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// The two ways to dial, for the tests that both must pass: blocking, and on
// the event loop (waited for here). Only the outcome matters.
using DialFn = std::function<Status(const std::string& host, const std::string& port,
                                    Deadline deadline, const DialOptions& options)>;

Status dialBlocking(const std::string& host, const std::string& port, Deadline deadline,
                    const DialOptions& options) {
  auto conn = dialTcp(host, port, deadline, options);
  if (!conn.ok()) return conn.error();
  return {};
}

Status dialOnLoop(const std::string& host, const std::string& port, Deadline deadline,
                  const DialOptions& options) {
  struct Outcome {
    Notification done;
    Status status;
  };
  auto out = std::make_shared<Outcome>();
  dialAsync(EventLoop::shared(), host, port, deadline, options,
            [out](Result<std::unique_ptr<AsyncStream>> conn) {
              if (!conn.ok()) out->status = conn.error();
              out->done.notify();
            });
  if (!out->done.waitFor(30s)) return Error("the dial never ended");
  return out->status;
}

class DialBoth : public ::testing::TestWithParam<bool> {
 protected:
  Status dial(const std::string& host, const std::string& port, Deadline deadline,
              const DialOptions& options = {}) {
    return GetParam() ? dialOnLoop(host, port, deadline, options)
                      : dialBlocking(host, port, deadline, options);
  }
};

INSTANTIATE_TEST_SUITE_P(Dial, DialBoth, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "OnTheLoop" : "Blocking";
                         });

TEST_P(DialBoth, ErrorsCarryTheirKindAndPlainWords) {
  test::RefusedPort port;
  const std::string refused = port.str();
  struct Case {
    const char* name;
    std::string host;
    std::string port;
    Deadline deadline;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"refused", "127.0.0.1", refused, deadlineIn(10s), ErrorKind::Refused,
       "dial tcp 127.0.0.1:" + refused + ": connect: connection refused"},
      {"no such host", "no-such-host.test", "80", deadlineIn(10s), ErrorKind::NoSuchHost,
       "dial tcp no-such-host.test:80: lookup no-such-host.test: no such host"},
      {"deadline passed", "127.0.0.1", "80", deadlineIn(-1s), ErrorKind::TimedOut,
       "dial tcp 127.0.0.1:80: timed out"},
  };
  // Names are looked up here, never by the system's resolver: the answer
  // for a name nobody has is the one the resolver gives.
  DialOptions o;
  o.lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
    return Error("no such host", ErrorKind::NoSuchHost).wrap("lookup " + host);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status conn = dial(c.host, c.port, c.deadline, o);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), c.message);
    EXPECT_NE(findKind(conn.error(), c.kind), nullptr);
  }
}

TEST(Dial, ResetByThePeerReadsAsReset) {
  sockaddr_in a;
  int l = rawListener(1, a);
  auto c = dialTcp("127.0.0.1", std::to_string(ntohs(a.sin_port)), deadlineIn(10s));
  ASSERT_TRUE(c.ok()) << c.error().message();
  int s = ::accept(l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  // Closing with a zero linger time sends a reset instead of a FIN.
  linger lg{1, 0};
  ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  ::close(s);
  ::close(l);
  (*c)->setDeadline(deadlineIn(10s));
  char buf[16];
  auto got = (*c)->read(buf, sizeof buf);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(findKind(got.error(), ErrorKind::Reset), nullptr);
  EXPECT_EQ(got.error().message(), "read: connection reset by peer");
}

TEST_P(DialBoth, DeadlineAndCancelEndAHangingConnect) {
  HangingPort hang;
  if (!hang.full()) GTEST_SKIP() << "this system does not drop connects to a full queue";
  Status timedOut = dial("127.0.0.1", hang.port(), deadlineIn(200ms));
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(isTimeout(timedOut.error())) << timedOut.error().message();

  auto token = CancelToken::make();
  Notification looked;
  DialOptions o;
  o.cancel = token;
  // A name, so that the test learns when the dial has got as far as the
  // connect.
  o.lookup = [&](const std::string&) -> Result<std::vector<std::string>> {
    looked.notify();
    return std::vector<std::string>{"127.0.0.1"};
  };
  auto start = std::chrono::steady_clock::now();
  auto dialling = std::async(std::launch::async,
                             [&] { return dial("hanging.test", hang.port(), deadlineIn(60s), o); });
  ASSERT_TRUE(looked.waitFor(10s));
  token->cancel();
  ASSERT_EQ(dialling.wait_for(10s), std::future_status::ready);
  Status cancelled = dialling.get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "cancelled");
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_P(DialBoth, ASlowLookupEndsAtTheDeadlineOrTheCancel) {
  // The lookup blocks until the test ends; the dial must not wait for it.
  auto release = std::make_shared<Notification>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto second = std::make_shared<Notification>();
  DialOptions o;
  o.lookup = [release, calls, second](const std::string&) -> Result<std::vector<std::string>> {
    if (calls->fetch_add(1) == 1) second->notify();
    release->wait();
    return Error("released");
  };
  Status late = dial("slow.test", "80", deadlineIn(200ms), o);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "dial tcp slow.test:80: lookup slow.test: timed out");
  EXPECT_TRUE(isTimeout(late.error()));

  o.cancel = CancelToken::make();
  auto dialling = std::async(std::launch::async,
                             [&] { return dial("slow.test", "80", deadlineIn(60s), o); });
  ASSERT_TRUE(second->waitFor(10s));
  o.cancel->cancel();
  ASSERT_EQ(dialling.wait_for(10s), std::future_status::ready);
  Status cancelled = dialling.get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled));

  // Already cancelled: no lookup at all.
  Status again = dial("slow.test", "80", deadlineIn(60s), o);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(calls->load(), 2);
  release->notify();
}

TEST(CancelToken, RunsCallbacksOnceAndNeverAfterTheirRegistrationEnds) {
  CancelToken token;
  int kept = 0, removed = 0;
  auto keep = token.onCancel([&] { kept++; });
  {
    auto gone = token.onCancel([&] { removed++; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  auto after = token.onCancel([&] { late++; });
  EXPECT_EQ(late, 1);  // registered after the cancel: runs at once
}

// shutdown() from one thread while another closes: the two are serialised
// (ThreadSanitizer reports the race on the descriptor otherwise), so a
// shutdown never reaches a descriptor number that was closed and reused.
TEST(Tcp, ShutdownRacingCloseIsSafe) {
  auto l = TcpListener::listen("127.0.0.1", "0");
  ASSERT_TRUE(l.ok());
  for (int round = 0; round < 20; round++) {
    auto c = dialTcp("127.0.0.1", std::to_string((*l)->port()), deadlineIn(10s));
    ASSERT_TRUE(c.ok());
    auto s = (*l)->accept();
    ASSERT_TRUE(s.ok());
    TcpConn* conn = c->get();
    std::thread shutter([conn] {
      for (int i = 0; i < 100; i++) conn->shutdown();
    });
    conn->close();
    shutter.join();
  }
}

}  // namespace
}  // namespace bgt
