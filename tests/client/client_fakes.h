// Fakes for driving a whole Client without a network: control connections
// whose far end is the test, a REST service that creates random tunnels, a
// fixed random source and a fake clock, with the client run on a thread of
// its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/client.h"
#include "net/loop.h"
#include "protocol/frame.h"
#include "support/fixed_random.h"

namespace bgt::clienttest {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kWait =
    10s;  // real-time bound of every wait in these tests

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
    // A close that came before the start is answered now: a real connection
    // reads the far end's answer only once it has started.
    if (closeCode_ != 0 && !closeDelivered_) deliverClose();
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
    if (onClose_) deliverClose();
  }
  size_t QueuedBytes() const override { return 0; }
  // Nothing is ever queued: nobody waits for room.
  void OnQueuedBelow(size_t, std::function<void()>) override {}

  // The service's side. A delivered message has been handled when deliver
  // returns: the client handles frames on its loop, and `settle` waits for it.
  void deliver(const std::string& data, bool binary = true) {
    MessageHandler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      h = onMessage_;
    }
    h(data, binary);
    if (settle) settle();
  }
  std::function<void()> settle;
  // The service ends the connection with `code` (from the test thread).
  void endFromService(int code, const std::string& reason) {
    CloseHandler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closeCode_ = code;
      closeDelivered_ = true;
      h = onClose_;
    }
    h(code, reason);
  }

  bool waitStarted() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return onMessage_ != nullptr && !sent_.empty(); });
  }
  // Waits until `n` messages were sent; returns them.
  std::vector<Sent> waitSent(size_t n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
    return sent_;
  }
  // The messages sent from index `from` on, once there is one or `timeout`
  // passed.
  std::vector<Sent> waitSentFrom(size_t from, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return sent_.size() > from; });
    return std::vector<Sent>(sent_.begin() + static_cast<ptrdiff_t>(std::min(from, sent_.size())),
                             sent_.end());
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
  // The code the client closed with, 0 while it has not; never waits.
  int closeCode() {
    std::lock_guard<std::mutex> lock(mu_);
    return closeCode_;
  }

 private:
  // Runs the close handler with the client's own close, as the far end's
  // answer, on a thread of its own. Called with mu_ held.
  void deliverClose() {
    closeDelivered_ = true;
    CloseHandler h = onClose_;
    closer_ = std::thread([h, code = closeCode_, r = closeReason_] {
      if (h) h(code, r);
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closeDelivered_ = false;
  MessageHandler onMessage_;
  CloseHandler onClose_;
  std::vector<Sent> sent_;
  int closeCode_ = 0;
  std::string closeReason_;
  std::thread closer_;
};

// What the client holds of a FakeSocket: the test keeps the socket itself,
// so that it can still look at a connection the client has let go of.
class SocketHandle : public ControlSocket {
 public:
  explicit SocketHandle(std::shared_ptr<FakeSocket> s) : s_(std::move(s)) {}
  void Start(MessageHandler m, CloseHandler c) override { s_->Start(std::move(m), std::move(c)); }
  Status Send(std::string_view b, bool binary) override { return s_->Send(b, binary); }
  void Close(int code, std::string_view reason) override { s_->Close(code, reason); }
  size_t QueuedBytes() const override { return s_->QueuedBytes(); }
  void OnQueuedBelow(size_t m, std::function<void()> fn) override {
    s_->OnQueuedBelow(m, std::move(fn));
  }

 private:
  std::shared_ptr<FakeSocket> s_;
};

// A REST service that creates random tunnels and accepts every delete. A
// test may hold the requests of one method: they wait, once received, until
// released (or kWait passed).
class FakeHttp : public HttpClient {
 public:
  Result<HttpResponse> Do(const HttpRequest& req) override {
    std::unique_lock<std::mutex> lock(mu_);
    requests.push_back(req.Method + " " + req.URL);
    cv_.notify_all();
    if (req.Method == held_) {
      cv_.wait_for(lock, kWait, [&] { return released_; });
    }
    if (req.Method == "POST") {
      n_++;
      if (!idText.empty()) {
        nlohmann::json answer = {{"tunnel", {{"id", idText}, {"url", "u"}, {"kind", "random"}}},
                                 {"connectUrl", "wss://x/c"}};
        return HttpResponse{201, answer.dump()};
      }
      return HttpResponse{
          201, R"({"tunnel":{"id":"tn-)" + std::to_string(n_) + R"(","url":"https://tn-)" +
                   std::to_string(n_) +
                   R"(.tunnels.example","kind":"random"},"connectUrl":"wss://x/c"})"};
    }
    return HttpResponse{200, "{}"};
  }
  // When set, the id of every tunnel created (as the service's JSON text).
  std::string idText;

  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests;
  }
  void hold(const std::string& method) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = method;
  }
  // Waits until a request of the held method has come.
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      for (const std::string& r : requests) {
        if (r.rfind(held_ + " ", 0) == 0) return true;
      }
      return false;
    });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string held_;
  bool released_ = false;
  std::vector<std::string> requests;
  int n_ = 0;
};

// A client over fakes, run on a thread of its own. Each connection attempt
// takes the next fake socket.
class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() : timers_(clock_) {
    deps_.ConnectControl =
        [this](const std::string&, const std::vector<std::string>&,
               std::shared_ptr<CancelToken> cancel) -> Result<std::unique_ptr<ControlSocket>> {
      ConnectStep step;
      {
        std::lock_guard<std::mutex> lock(mu_);
        connectAttempts_++;
        cv_.notify_all();
        if (!connectSteps_.empty()) {
          step = std::move(connectSteps_.front());
          connectSteps_.pop_front();
        }
      }
      if (step) return step(std::move(cancel));
      auto s = std::make_shared<FakeSocket>();
      s->settle = [this] { settleLoop(); };
      std::lock_guard<std::mutex> lock(mu_);
      sockets_.push_back(s);
      cv_.notify_all();
      return std::unique_ptr<ControlSocket>(std::make_unique<SocketHandle>(s));
    };
    // No local WebSocket server unless a test sets one.
    deps_.ConnectLocalWs = [this](std::string_view, const ConnectOptions&, WsConnFn done) {
      loop_.post([done] { done(Error("connect: connection refused")); });
    };
    deps_.HTTP = http_;
    deps_.Out = [this](std::string_view l) { addLine(out_, l); };
    deps_.Err = [this](std::string_view l) { addLine(err_, l); };
    deps_.random = &random_;
    deps_.clock = &clock_;
    deps_.timers = &timers_;
    deps_.loop = &loop_;
    opts_.API = "https://api.example";
    opts_.Key = "bgt_0123456789abcdef0123";
    opts_.Port = 3000;
  }
  ~ClientFixture() override {
    if (runner_.joinable()) {
      client_->Stop();
      runner_.join();
    }
    std::vector<std::shared_ptr<FakeSocket>> sockets;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sockets.swap(sockets_);
    }
    sockets.clear();  // joins the threads that delivered their closes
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
  // The n-th connection (from 0) once the run loop has waited out its
  // back-off: the fake clock moves in steps until the connection is made, as
  // the loop may start its wait only after the test saw the retry line.
  FakeSocket* socketAfterBackoff(size_t n) {
    for (int i = 0; i < 200; i++) {
      clock_.advance(250ms);
      if (FakeSocket* s = socket(n, 10ms)) return s;
    }
    return nullptr;
  }

  // The n-th connection (from 0), once the session said hello on it.
  FakeSocket* socket(size_t n, std::chrono::milliseconds timeout = kWait) {
    FakeSocket* s = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, timeout, [&] { return sockets_.size() > n; })) return nullptr;
      s = sockets_[n].get();
    }
    return s->waitStarted() ? s : nullptr;
  }
  // Waits until the loop has run everything posted to it so far.
  void settleLoop() {
    auto ran = std::make_shared<Notification>(Clock::real());
    loop_.post([ran] { ran->notify(); });
    ran->waitFor(kWait);
  }
  // Waits until every timer due on the fake clock by now has run: the queue
  // runs them in order of due time, so a marker due now runs after them.
  bool settleTimers() {
    auto ran = std::make_shared<Notification>(Clock::real());
    timers_.after(SteadyDuration::zero(), [ran] { ran->notify(); });
    return ran->waitFor(kWait);
  }
  void addLine(std::vector<std::string>& to, std::string_view l) {
    std::lock_guard<std::mutex> lock(mu_);
    to.emplace_back(l);
    cv_.notify_all();
  }
  // Waits until `n` connection attempts were made.
  bool waitAttempts(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return connectAttempts_ >= n; });
  }
  bool waitErr(const std::string& needle, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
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
  // The data path's loop, on the real clock: the session's timers run on
  // the fake clock's queue.
  EventLoop loop_;
  std::shared_ptr<FakeHttp> http_ = std::make_shared<FakeHttp>();
  test::FixedRandom random_;
  ClientDeps deps_;
  ClientOptions opts_;
  std::shared_ptr<Client> client_;
  std::thread runner_;
  int code_ = -1;

  // A connection attempt that fails or waits instead of making a fake
  // socket; it gets the attempt's cancel token.
  using ConnectStep =
      std::function<Result<std::unique_ptr<ControlSocket>>(std::shared_ptr<CancelToken>)>;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeSocket>> sockets_;
  std::vector<std::string> out_, err_;
  // Taken in order by the first attempts; the later ones get fake sockets.
  std::deque<ConnectStep> connectSteps_;
  int connectAttempts_ = 0;
};

}  // namespace bgt::clienttest
