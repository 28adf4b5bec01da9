// What many idle connections cost: no thread each (the event loop waits for
// all of them), little memory, and messages still arrive whole when
// their frames come in pieces with pauses between.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"
// The sockets' descriptors, to see that the connections have read their
// bytes.
#include "net/tcp_internal.h"
#include "ws/ws_conn.h"
#include "ws/ws_frame.h"
#include "support/ws_util.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;
using test::Collector;
using test::RawConn;

// A field of /proc/self/status ("Threads", "VmRSS" in KiB), or -1.
long statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

// As many connections as the descriptor limit allows (both ends are in this
// process), up to `want`.
int connectionsAllowed(int want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  long fit = (static_cast<long>(lim.rlim_cur) - 100) / 2;
  return static_cast<int>(std::min<long>(want, fit));
}

// Waits until none of the sockets holds unread bytes; false after `timeout`.
bool allRead(const std::vector<intptr_t>& handles, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t i = 0; i < handles.size();) {
    int unread = 0;
    if (::ioctl(static_cast<int>(handles[i]), FIONREAD, &unread) != 0) return false;
    if (unread == 0) {
      i++;
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // poll interval
  }
  return true;
}

TEST(WsIdle, ManyIdleConnectionsCostNoThreadEach) {
  if (statusField("Threads") < 0) GTEST_SKIP() << "no /proc/self/status";
  const int n = connectionsAllowed(500);
  ASSERT_GE(n, 50) << "too few descriptors";
  auto listener = TcpListener::listen("127.0.0.1", "0");
  ASSERT_TRUE(listener.ok());

  // The peers are kept by this thread alone: no thread per connection on
  // either side.
  std::vector<std::unique_ptr<RawConn>> peers;
  std::vector<std::unique_ptr<Collector>> got;
  std::vector<std::unique_ptr<WsConn>> conns;
  peers.reserve(n);
  got.reserve(n);
  conns.reserve(n);
  std::vector<intptr_t> handles;  // the connections' sockets
  const long threadsBefore = statusField("Threads");
  const long rssBefore = statusField("VmRSS");
  for (int i = 0; i < n; i++) {
    auto tcp = dialTcp("127.0.0.1", std::to_string((*listener)->port()), deadlineIn(10s));
    ASSERT_TRUE(tcp.ok()) << tcp.error().message();
    auto accepted = (*listener)->accept();
    ASSERT_TRUE(accepted.ok());
    peers.push_back(std::make_unique<RawConn>(std::move(*accepted)));
    handles.push_back(TcpInternals::fd(**tcp));
    conns.push_back(test::wsOver(std::move(*tcp), /*client=*/true));
    ASSERT_TRUE(conns.back());
    got.push_back(std::make_unique<Collector>());
    conns.back()->Start(got.back()->onMessage(), got.back()->onClose());
  }
  // Whatever the connections started has run.
  ASSERT_TRUE(test::loopSettled());
  const long threadsIdle = statusField("Threads");
  const long rssIdle = statusField("VmRSS");
  std::printf("%d idle connections: %ld threads more, %.1f KiB resident each\n", n,
              threadsIdle - threadsBefore, static_cast<double>(rssIdle - rssBefore) / n);
  // The event loop's thread and the shared timer queue's, and one that a
  // sanitizer's runtime may start: a few, not one per connection.
  EXPECT_LE(threadsIdle - threadsBefore, 4);

  // Frames in pieces: whole, split inside the header, and a message in two
  // fragments.
  auto payload = [](int i) {
    std::string p = "m";
    p.append(std::to_string(i));
    return p;
  };
  for (int i = 0; i < n; i++) {
    std::string p = payload(i);
    switch (i % 3) {
      case 0:
        peers[i]->writeFrame(0x81, p);
        break;
      case 1:
        peers[i]->write(std::string(1, '\x81'));
        break;
      case 2:
        peers[i]->writeFrame(0x01, p.substr(0, 1));
        break;
    }
  }
  // Every reader has taken the first pieces before the rest is written, so
  // the frames really arrive in pieces.
  ASSERT_TRUE(allRead(handles, 10s));

  for (int i = 0; i < n; i++) {
    std::string p = payload(i);
    if (i % 3 == 1) {
      std::string rest(1, static_cast<char>(p.size()));
      rest.append(p);
      peers[i]->write(rest);
    }
    if (i % 3 == 2) peers[i]->writeFrame(0x80, p.substr(1));
  }
  for (int i = 0; i < n; i++) {
    ASSERT_TRUE(got[i]->waitMessages(1)) << "connection " << i;
    auto msgs = got[i]->messages();
    ASSERT_EQ(msgs.size(), 1u) << "connection " << i;
    EXPECT_EQ(msgs[0].data, payload(i));
    EXPECT_FALSE(msgs[0].binary);
  }

  // The peers hang up: every connection reports its end once.
  for (auto& p : peers) p->shutdown();
  for (int i = 0; i < n; i++) {
    ASSERT_TRUE(got[i]->waitClosed()) << "connection " << i;
    EXPECT_EQ(got[i]->closes(), 1);
    EXPECT_EQ(got[i]->code(), kCloseAbnormal);
  }
  conns.clear();
}

}  // namespace
}  // namespace bgt
