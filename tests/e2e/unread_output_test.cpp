// A client whose standard output nobody reads: the tunnel goes on answering,
// the log lines that do not fit the output queue are dropped and reported
// once output is read again, and a stop signal still ends the process
// promptly while the output is stuck.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <regex>
#include <thread>

#include "e2e/e2e_util.h"
#include "e2e/forward_util.h"

namespace bgt::e2e {
namespace {

// Paths this long make each JSON log line about 1.1 KB, so a couple of
// thousand requests overflow both the pipe and the client's output queue.
const std::string kLongTail(1000, 'p');

std::string pathOf(int i) { return "/unread/" + std::to_string(i) + "/" + kLongTail; }

// "burrowgate: N output lines dropped (the output is not being read)", or
// "1 output line"; N, or nothing for any other line.
std::optional<int64_t> droppedCount(const std::string& line) {
  static const std::regex re(
      R"(^burrowgate: (\d+) output (line|lines) dropped \(the output is not being read\)$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return std::nullopt;
  int64_t n = std::stoll(m[1]);
  if ((n == 1) != (m[2] == "line")) return std::nullopt;
  return n;
}

class UnreadOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.ok());
    ASSERT_TRUE(server_.ok());
    client_ = ClientProc::forApi(svc_.api(), server_.port(), {"--log", "json"}, /*readOut=*/false);
    auto st = svc_.waitStatus([](const json& s) { return DevService::readyTunnel(s).has_value(); });
    ASSERT_TRUE(st) << client_->transcript();
    json tunnel = *DevService::readyTunnel(*st);
    url_ = tunnel["url"];
    id_ = tunnel["id"];
  }

  // Sends the requests [from, to) from several visitors at once and returns
  // how many were answered 200 "ok". A visitor gives up at its first failure,
  // so a tunnel that stopped answering ends this within one visit's time-out.
  int visitRange(int from, int to) {
    constexpr int kVisitors = 8;
    std::atomic<int> next{from}, answered{0};
    std::vector<std::thread> visitors;
    for (int v = 0; v < kVisitors; v++) {
      visitors.emplace_back([&] {
        for (int i; (i = next++) < to;) {
          VisitPlan plan;
          plan.path = pathOf(i);
          plan.timeout = 10s;
          Visit got = visit(url_, plan);
          if (got.status != 200 || got.body != "ok") {
            ADD_FAILURE() << pathOf(i).substr(0, 20) << ": " << got.status << " " << got.error;
            return;
          }
          answered++;
        }
      });
    }
    for (std::thread& t : visitors) t.join();
    return answered.load();
  }

  DevService svc_;
  LocalServer server_{[](LocalConn& conn, const SeenRequest&) {
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }};
  std::unique_ptr<ClientProc> client_;
  std::string url_, id_;
};

TEST_F(UnreadOutput, RequestsAreAnsweredAndDroppedLinesReported) {
  constexpr int kRequests = 2000;
  ASSERT_EQ(visitRange(0, kRequests), kRequests);

  // Once output is read again the queue drains, and the note on standard
  // error goes out with the next line. Until the queue has room again, a
  // new request's line may still be dropped: requests are made until one is
  // logged.
  client_->readOut();
  int probes = 0;
  bool probeLogged = false;
  while (!probeLogged && probes < 20) {
    const int i = kRequests + probes++;
    ASSERT_EQ(visitRange(i, i + 1), 1);
    auto isProbe = [path = pathOf(i)](const std::string& l) {
      json j = json::parse(l, nullptr, false);
      return j.is_object() && j.value("path", "") == path;
    };
    probeLogged = client_->waitOutLine(isProbe, 2s).has_value();
  }
  ASSERT_TRUE(probeLogged) << "no log line for a request made once the output was read again";
  ASSERT_TRUE(client_->waitErrLine([](const std::string& l) {
    return droppedCount(l).has_value();
  })) << client_->transcript().substr(0, 4000);

  ASSERT_TRUE(client_->signal(SIGTERM));
  ASSERT_EQ(client_->wait(), std::optional<int>(0));

  // Every request is either logged whole or counted as dropped, and the
  // drops are reported once.
  int64_t logged = 0, dropped = 0, notes = 0;
  for (const std::string& l : client_->outLines()) {
    json j = json::parse(l, nullptr, false);
    ASSERT_TRUE(j.is_object()) << "not a whole JSON line: " << l.substr(0, 200);
    if (j.contains("method")) {
      EXPECT_EQ(j.value("path", "").rfind("/unread/", 0), 0u) << l.substr(0, 200);
      EXPECT_EQ(j.value("status", 0), 200);
      logged++;
    }
  }
  for (const std::string& l : client_->errLines()) {
    if (std::optional<int64_t> n = droppedCount(l)) {
      dropped += *n;
      notes++;
    }
  }
  EXPECT_GT(dropped, 0) << "the output queue never overflowed";
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(logged + dropped, kRequests + probes);
}

TEST_F(UnreadOutput, StopSignalEndsTheRunWhileOutputIsStuck) {
  // Far more than the pipe holds, so the client's writer is stuck in a
  // write, and less than its queue holds.
  constexpr int kRequests = 300;
  ASSERT_EQ(visitRange(0, kRequests), kRequests);

  ASSERT_TRUE(client_->signal(SIGTERM));
  // The stop itself, and then at most the client's 2 s wait for its output.
  std::optional<int> code = client_->wait(15s);
  ASSERT_TRUE(code) << "the client did not end with its output stuck";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(svc_.log().wait(lineIs("burrowgate-devservice: tunnel " + id_ + " deleted"), 2s));
}

}  // namespace
}  // namespace bgt::e2e
