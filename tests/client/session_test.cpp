// The control session's timing and its reactions to the service's messages,
// driven with a fake clock, fake control connections and a fake REST client,
// so that 15, 30 and 75 second rules are checked without waiting for them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "client/client.h"
#include "protocol/frame.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // real-time bound of every wait in these tests

// A control connection whose far end is the test: it records what the
// session sends and how it closes, and the test delivers messages and the
// end of the connection.
class FakeSocket : public ControlSocket {
 public:
  struct Sent {
    std::string data;
    bool binary;
  };

  ~FakeSocket() override {
    if (closer_.joinable()) closer_.join();
  }

  void Start(MessageHandler onMessage, CloseHandler onClose) override {
    std::lock_guard<std::mutex> lock(mu_);
    onMessage_ = std::move(onMessage);
    onClose_ = std::move(onClose);
    cv_.notify_all();
  }
  Status Send(std::string_view bytes, bool binary) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closeCode_ != 0) return Error("websocket closed");
    sent_.push_back({std::string(bytes), binary});
    cv_.notify_all();
    return {};
  }
  // The far end answers a close at once: the close handler runs on a thread
  // of its own, as a connection's reader would run it.
  void Close(int code, std::string_view reason) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closeCode_ != 0) return;
    closeCode_ = code;
    closeReason_ = std::string(reason);
    cv_.notify_all();
    CloseHandler h = onClose_;
    std::string r(reason);
    closer_ = std::thread([h, code, r] {
      if (h) h(code, r);
    });
  }
  size_t QueuedBytes() const override { return 0; }
  Status WaitQueuedBelow(size_t, SteadyTime) override { return {}; }

  // The service's side.
  void deliver(const std::string& data, bool binary = true) {
    MessageHandler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      h = onMessage_;
    }
    h(data, binary);
  }
  // The service ends the connection with `code` (from the test thread).
  void endFromService(int code, const std::string& reason) {
    CloseHandler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closeCode_ = code;
      h = onClose_;
    }
    h(code, reason);
  }

  bool waitStarted() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return onMessage_ != nullptr && !sent_.empty(); });
  }
  // Waits until `n` messages were sent; returns them.
  std::vector<Sent> waitSent(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return sent_.size() >= n; });
    return sent_;
  }
  std::pair<int, std::string> waitClosed() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return closeCode_ != 0; });
    return {closeCode_, closeReason_};
  }
  size_t sentCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  MessageHandler onMessage_;
  CloseHandler onClose_;
  std::vector<Sent> sent_;
  int closeCode_ = 0;
  std::string closeReason_;
  std::thread closer_;
};

// A REST service that creates random tunnels and accepts every delete.
class FakeHttp : public HttpClient {
 public:
  Result<HttpAnswer> Do(const HttpRequest& req) override {
    std::lock_guard<std::mutex> lock(mu_);
    requests.push_back(req.Method + " " + req.URL);
    if (req.Method == "POST") {
      n_++;
      return HttpAnswer{201, R"({"tunnel":{"id":"tn-)" + std::to_string(n_) +
                                 R"(","url":"https://tn-)" + std::to_string(n_) +
                                 R"(.tunnels.example","kind":"random"},"connectUrl":"ws://x/c"})"};
    }
    return HttpAnswer{200, "{}"};
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> requests;
  int n_ = 0;
};

class FixedRandom : public Random {
 public:
  double next() override { return 0; }
};

// A client over fakes, run on a thread of its own. Each connection attempt
// takes the next fake socket.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : timers_(clock_) {
    deps_.ConnectControl = [this](const std::string&, const std::vector<std::string>&,
                                  std::shared_ptr<CancelToken>)
        -> Result<std::unique_ptr<ControlSocket>> {
      auto s = std::make_unique<FakeSocket>();
      std::lock_guard<std::mutex> lock(mu_);
      sockets_.push_back(s.get());
      cv_.notify_all();
      return std::unique_ptr<ControlSocket>(std::move(s));
    };
    deps_.HTTP = http_;
    deps_.Out = [this](std::string_view l) { addLine(out_, l); };
    deps_.Err = [this](std::string_view l) { addLine(err_, l); };
    deps_.random = &random_;
    deps_.clock = &clock_;
    deps_.timers = &timers_;
    deps_.spawn = [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
    opts_.API = "https://api.example";
    opts_.Key = "bgt_0123456789abcdef0123";
    opts_.Port = 3000;
  }
  ~SessionTest() override {
    if (runner_.joinable()) {
      client_->Stop();
      runner_.join();
    }
    if (HasFailure()) {
      std::lock_guard<std::mutex> lock(mu_);
      for (const std::string& l : err_) std::cerr << "stderr: " << l << "\n";
    }
  }

  void start() {
    client_ = NewClient(deps_, opts_);
    runner_ = std::thread([this] { code_ = client_->Run(); });
  }
  int finish() {
    runner_.join();
    return code_;
  }
  // The n-th connection (from 0), once the session said hello on it.
  FakeSocket* socket(size_t n) {
    FakeSocket* s = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, kWait, [&] { return sockets_.size() > n; })) return nullptr;
      s = sockets_[n];
    }
    return s->waitStarted() ? s : nullptr;
  }
  void addLine(std::vector<std::string>& to, std::string_view l) {
    std::lock_guard<std::mutex> lock(mu_);
    to.emplace_back(l);
    cv_.notify_all();
  }
  bool waitErr(const std::string& needle) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      for (const std::string& l : err_) {
        if (l.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  static std::string ready(const std::string& url = "https://tn-1.tunnels.example",
                           const std::string& minClient = "0.1.0") {
    return encodeReady("tn-1", url, nullptr, minClient);
  }

  FakeClock clock_;
  TimerQueue timers_;
  std::shared_ptr<FakeHttp> http_ = std::make_shared<FakeHttp>();
  FixedRandom random_;
  ClientDeps deps_;
  ClientOptions opts_;
  std::shared_ptr<Client> client_;
  std::thread runner_;
  int code_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FakeSocket*> sockets_;
  std::vector<std::string> out_, err_;
};

TEST_F(SessionTest, HelloFirstThenNoReadyWithin15SecondsClosesAndRetries) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  std::vector<FakeSocket::Sent> sent = s->waitSent(1);
  Result<Frame> hello = decodeFrame(sent[0].data);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->Type, kHello);
  EXPECT_TRUE(sent[0].binary);

  clock_.advance(14s);
  clock_.advance(999ms);
  EXPECT_EQ(s->sentCount(), 1u);
  clock_.advance(1ms);
  EXPECT_EQ(s->waitClosed(), std::make_pair(4000, std::string("no ready")));
  EXPECT_TRUE(waitErr("burrowgate: disconnected (no keepalive answer); reconnecting in 0.5s"));
  clock_.advance(500ms);
  EXPECT_NE(socket(1), nullptr) << "the same tunnel is connected again after the back-off";
}

TEST_F(SessionTest, KeepaliveEvery30SecondsAndGiveUpPast75SecondsOfSilence) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  s->deliver(ready());
  clock_.advance(15s);
  s->deliver("pong", false);  // a text message counts as a sign of life (t = 15 s)
  clock_.advance(15s);        // t = 30 s
  std::vector<FakeSocket::Sent> sent = s->waitSent(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].data, std::string("\0bg-ping", 8));
  EXPECT_FALSE(sent[1].binary);
  clock_.advance(30s);  // t = 60 s
  ASSERT_EQ(s->waitSent(3).size(), 3u);
  clock_.advance(30s);  // t = 90 s: exactly 75 s after the last message, still alive
  ASSERT_EQ(s->waitSent(4).size(), 4u);
  clock_.advance(30s);  // t = 120 s: 105 s of silence
  EXPECT_EQ(s->waitClosed(), std::make_pair(4000, std::string("keepalive timeout")));
  EXPECT_TRUE(waitErr("burrowgate: disconnected (no keepalive answer); reconnecting in 0.5s"));
}

TEST_F(SessionTest, MalformedFrameIsReportedAndClosesWithProtocolError) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  s->deliver(std::string("\x02\x00\x00\x00\x00{", 6));
  EXPECT_TRUE(waitErr("burrowgate: protocol error from server ("));
  EXPECT_EQ(s->waitClosed(), std::make_pair(1002, std::string("protocol error")));
  EXPECT_TRUE(waitErr("burrowgate: disconnected (close 1002 protocol error); reconnecting in"));
}

TEST_F(SessionTest, ReadyAnnouncesThenReconnectAnnouncesOnlyANewAddress) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  s->deliver(ready());
  s->endFromService(1001, "going away");
  EXPECT_TRUE(waitErr("burrowgate: disconnected (close 1001 going away); reconnecting in 0.5s"));
  clock_.advance(500ms);
  FakeSocket* s2 = socket(1);
  ASSERT_NE(s2, nullptr);
  s2->deliver(ready());
  EXPECT_TRUE(waitErr("burrowgate: reconnected"));
  s2->deliver(ready("https://tn-9.tunnels.example"));
  client_->Stop();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(out(), (std::vector<std::string>{
                       "", "  Tunnel online: https://tn-1.tunnels.example -> http://localhost:3000",
                       "  Visitors see a one-time warning page. Ctrl-C to stop (deletes the tunnel).",
                       "", "", "  New tunnel URL: https://tn-9.tunnels.example -> http://localhost:3000",
                       "  Visitors see a one-time warning page. Ctrl-C to stop (deletes the tunnel).",
                       ""}));
}

TEST_F(SessionTest, GoawayDecidesTheVerdictWhateverTheCloseCode) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  s->deliver(ready());
  s->deliver(encodeGoaway("quota"));
  s->endFromService(1008, "");
  EXPECT_EQ(finish(), 1);
  EXPECT_TRUE(waitErr("burrowgate: Monthly tunnel bandwidth quota reached."));
  for (const std::string& r : http_->taken()) {
    EXPECT_EQ(r.rfind("DELETE", 0), std::string::npos) << "a fatal end keeps the tunnel";
  }
}

TEST_F(SessionTest, ClientTooOldEndsTheRunAfterClosingWithClientExit) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  s->deliver(encodeGoaway("expired"));  // dropped: the Ready verdict wins
  s->deliver(ready("https://tn-1.tunnels.example", "0.2"));
  EXPECT_EQ(s->waitClosed(), std::make_pair(1000, std::string("client exit")));
  EXPECT_EQ(finish(), 1);
  EXPECT_TRUE(waitErr("burrowgate: This client (0.1.0) is older than the server accepts (0.2)."));
  EXPECT_TRUE(out().empty());
}

TEST_F(SessionTest, StopDuringTheBackoffEndsTheWaitAndDeletesTheTunnel) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  s->endFromService(1011, "");
  ASSERT_TRUE(waitErr("reconnecting in"));
  client_->Stop();  // the fake clock never moves: only the stop can end the wait
  EXPECT_EQ(finish(), 0);
  std::vector<std::string> reqs = http_->taken();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back(), "DELETE https://api.example/api/tunnels/tn-1");
}

TEST_F(SessionTest, StopClosesTheSessionWithClientExitAfterDeleting) {
  start();
  FakeSocket* s = socket(0);
  ASSERT_NE(s, nullptr);
  s->deliver(ready());
  client_->Stop();
  EXPECT_EQ(s->waitClosed(), std::make_pair(1000, std::string("client exit")));
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(http_->taken().back(), "DELETE https://api.example/api/tunnels/tn-1");
}

}  // namespace
}  // namespace bgt
