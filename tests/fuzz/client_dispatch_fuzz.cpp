// Fuzzes the client's handling of the service's frames: each input is turned
// into a sequence of well-formed and malformed messages (request heads, body
// pieces, ends, credits, resets, WebSocket opens, data and closes, raw bytes)
// for a handful of stream ids and delivered to a running client whose control
// connection and local server are fakes. Nothing may crash, leak or hang, and
// the client must still stop cleanly after any sequence.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/client.h"
#include "platform/task_pool.h"
#include "protocol/frame.h"

namespace {

using namespace bgt;

// Reads the input front to back; past its end every read gives zeros.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint32_t u32() {
    return (uint32_t{byte()} << 24) | (uint32_t{byte()} << 16) | (uint32_t{byte()} << 8) | byte();
  }
  std::string bytes(size_t max) {
    size_t k = std::min<size_t>(byte() % (max + 1), n);
    std::string s(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

// The service's side of the control connection: counts what the client
// sends, keeps nothing.
class SinkSocket : public ControlSocket {
 public:
  void Start(MessageHandler m, CloseHandler c) override {
    std::lock_guard<std::mutex> lock(mu_);
    onMessage_ = std::move(m);
    onClose_ = std::move(c);
    cv_.notify_all();
  }
  Status Send(std::string_view b, bool) override {
    sent_ += b.size();
    return {};
  }
  void Close(int code, std::string_view reason) override {
    CloseHandler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      h = onClose_;
    }
    // The far end answers at once, on a thread of its own as a reader would.
    closer_ = std::thread([h, code, r = std::string(reason)] { h(code, r); });
  }
  size_t QueuedBytes() const override { return 0; }
  void OnQueuedBelow(size_t, std::function<void()>) override {}
  ~SinkSocket() override {
    if (closer_.joinable()) closer_.join();
  }

  bool waitStarted() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return onMessage_ != nullptr; });
  }
  void deliver(const std::string& m, bool binary) {
    MessageHandler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      h = onMessage_;
    }
    h(m, binary);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  MessageHandler onMessage_;
  CloseHandler onClose_;
  bool closed_ = false;
  std::atomic<size_t> sent_{0};
  std::thread closer_;
};

class Handle : public ControlSocket {
 public:
  explicit Handle(std::shared_ptr<SinkSocket> s) : s_(std::move(s)) {}
  void Start(MessageHandler m, CloseHandler c) override { s_->Start(std::move(m), std::move(c)); }
  Status Send(std::string_view b, bool bin) override { return s_->Send(b, bin); }
  void Close(int code, std::string_view r) override { s_->Close(code, r); }
  size_t QueuedBytes() const override { return 0; }
  void OnQueuedBelow(size_t, std::function<void()>) override {}

 private:
  std::shared_ptr<SinkSocket> s_;
};

class OneTunnel : public HttpClient {
 public:
  Result<HttpAnswer> Do(const HttpRequest& req) override {
    if (req.Method == "POST") {
      return HttpAnswer{
          201,
          R"({"tunnel":{"id":"tn-f","url":"https://tn-f.tunnels.example","kind":"random"},"connectUrl":"wss://x/c"})"};
    }
    return HttpAnswer{200, "{}"};
  }
};

// A body of `left` bytes, or one that fails after some.
class FakeBody : public LocalBody {
 public:
  FakeBody(size_t left, bool fail) : left_(left), fail_(fail) {}
  Result<size_t> read(char* dst, size_t n) override {
    if (left_ == 0) {
      if (fail_) return Error("read: connection reset by peer");
      return size_t{0};
    }
    size_t k = std::min(n, left_);
    std::memset(dst, 'r', k);
    left_ -= k;
    return k;
  }
  void close() override {}

 private:
  size_t left_;
  bool fail_;
};

// A local server that reads some of the request body and answers with a
// status, headers and a body taken from the request's path.
class FakeLocal : public LocalTransport {
 public:
  Result<LocalResponse> RoundTrip(LocalRequest req) override {
    uint8_t code = req.Target.size() > 1 ? static_cast<uint8_t>(req.Target[1]) : 0;
    if (req.Source != nullptr && (code & 1)) {
      char buf[512];
      for (int i = 0; i < 4; i++) {
        Result<size_t> n = req.Source->read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
      }
    }
    if ((code & 6) == 6) return Error("dial tcp: connect: connection refused");
    LocalResponse r;
    static const int kStatus[] = {200, 204, 304, 101, 600, 404, 500, 199};
    r.Status = kStatus[(code >> 3) & 7];
    r.Headers = {{"Content-Type", "text/plain"}, {"connection", "close"}};
    if (code & 0x40) r.Headers.emplace_back("X-Big", std::string(17000, 'h'));
    r.Body = std::make_unique<FakeBody>(static_cast<size_t>(code) * 4099, (code & 0x80) != 0);
    return r;
  }
  size_t idleCount() const override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  // The input's own tasks: its destructor, which runs last, waits for every
  // task the client started, so nothing of one input outlives it.
  TaskPool tasks;
  std::shared_ptr<SinkSocket> socket;
  std::mutex mu;
  std::condition_variable cv;

  ClientDeps deps;
  deps.ConnectControl =
      [&](const std::string&, const std::vector<std::string>&,
          std::shared_ptr<CancelToken>) -> Result<std::unique_ptr<ControlSocket>> {
    std::lock_guard<std::mutex> lock(mu);
    if (socket) return Error("connection refused");  // one session per input
    socket = std::make_shared<SinkSocket>();
    cv.notify_all();
    return std::unique_ptr<ControlSocket>(std::make_unique<Handle>(socket));
  };
  // The local WebSocket server is never there: the open fails.
  deps.ConnectLocalWs = [](std::string_view,
                           const ConnectOptions&) -> Result<std::unique_ptr<WsConn>> {
    return Error("connect: connection refused");
  };
  deps.HTTP = std::make_shared<OneTunnel>();
  deps.Local = std::make_shared<FakeLocal>();
  deps.Out = [](std::string_view) {};
  deps.Err = [](std::string_view) {};
  deps.random = &Random::real();
  deps.clock = &Clock::real();
  deps.timers = &TimerQueue::shared();
  deps.spawn = [&tasks](std::function<void()> f) { tasks.run(std::move(f)); };
  ClientOptions opts;
  opts.API = "https://api.example";
  opts.Key = "bgt_0123456789abcdef0123";
  opts.Port = 3000;
  opts.Quiet = (size & 1) != 0;

  std::shared_ptr<Client> client = NewClient(deps, opts);
  std::thread runner([client] { (void)client->Run(); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // A run that ends before it connects (its tunnel refused, say) is a
    // fault of this harness, reported as such rather than as a time-out.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return socket != nullptr; })) {
      std::fprintf(stderr, "client_dispatch: the client never opened its control connection\n");
      std::abort();
    }
  }
  socket->waitStarted();
  socket->deliver(encodeReady("tn-f", "https://tn-f.tunnels.example", nullptr, "0.1.0"), true);

  while (in.n > 0) {
    uint32_t sid = in.byte() % 6;
    switch (in.byte() % 12) {
      case 0: {
        static const char* kMethods[] = {"GET", "POST", "HEAD", "PUT", "BAD METHOD"};
        HeaderPairs h;
        uint8_t k = in.byte();
        if (k & 1) h.emplace_back("Content-Length", std::to_string(in.byte()));
        if (k & 2) h.emplace_back("Host", in.bytes(8));
        if (k & 4) h.emplace_back("Connection", "keep-alive");
        if (k & 8) h.emplace_back(in.bytes(6), in.bytes(6));
        std::string path = "/" + std::string(1, static_cast<char>(in.byte())) + in.bytes(6);
        socket->deliver(encodeReqHead(sid, kMethods[in.byte() % 5], path, h), true);
        break;
      }
      case 1:
        socket->deliver(encodeReqBody(sid, in.bytes(200)).value(), true);
        break;
      case 2:
        socket->deliver(encodeReqEnd(sid), true);
        break;
      case 3:
        socket->deliver(encodeCredit(sid, in.u32()), true);
        break;
      case 4:
        socket->deliver(encodeRst(sid, 0, "reset"), true);
        break;
      case 5:
        socket->deliver(in.bytes(40), true);  // anything, decodable or not
        break;
      case 6:
        socket->deliver(in.bytes(20), false);
        break;
      case 7:
        socket->deliver(encodeCredit(sid, 0xffffffffu), true);
        break;
      case 8:
        socket->deliver(encodeWsOpen(sid, {in.bytes(4)}, "/" + in.bytes(6), {}), true);
        break;
      case 9: {
        bool binary = (in.byte() & 1) != 0;
        socket->deliver(encodeWsData(sid, in.bytes(30), binary).value(), true);
        break;
      }
      case 10:
        socket->deliver(encodeWsClose(sid, static_cast<int>(in.u32() % 5000), in.bytes(10)), true);
        break;
      default:
        socket->deliver(encodeGoaway("quota"), true);
        break;
    }
  }
  client->Stop();
  runner.join();
  return 0;
}
