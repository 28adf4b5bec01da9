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
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/client.h"
#include "net/loop.h"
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
  Result<HttpResponse> Do(const HttpRequest& req) override {
    if (req.Method == "POST") {
      return HttpResponse{
          201,
          R"({"tunnel":{"id":"tn-f","url":"https://tn-f.tunnels.example","kind":"random"},"connectUrl":"wss://x/c"})"};
    }
    return HttpResponse{200, "{}"};
  }
};

// One exchange: a body of `left` bytes, or one that fails after some. An
// answer that waits for the request body comes once four pieces of it (or
// its end) arrived; the others come at once. Heads are reported from a later
// turn of the loop, as the real transport does.
class FakeExchange : public LocalExchange, public std::enable_shared_from_this<FakeExchange> {
 public:
  FakeExchange(LocalExchangeHandler h, Result<LocalResponseHead> head, size_t left, bool fail,
               bool waitsForBody)
      : h_(std::move(h)), head_(std::move(head)), left_(left), fail_(fail), waits_(waitsForBody) {}

  void answer() {
    if (answered_) return;
    answered_ = true;
    std::weak_ptr<FakeExchange> weak = shared_from_this();
    EventLoop::shared().post([weak] {
      auto self = weak.lock();
      if (self && !self->closed_ && self->h_.onHead) self->h_.onHead(self->head_);
    });
  }
  void begin() {
    if (!waits_) answer();
  }
  size_t writeBody(std::string_view data) override {
    if (++pieces_ >= 4) answer();
    // Every other piece waits in the socket's place and is written later.
    if (pieces_ % 2 == 0) return data.size();
    queued_ += data.size();
    size_t n = data.size();
    std::weak_ptr<FakeExchange> weak = shared_from_this();
    EventLoop::shared().post([weak, n] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->queued_ -= n;
      if (self->h_.onBodyWritten) self->h_.onBodyWritten(n);
    });
    return 0;
  }
  void endBody() override { answer(); }
  size_t bodyQueued() const override { return queued_; }
  std::optional<Result<size_t>> readBody(char* dst, size_t n, ReadFn) override {
    if (left_ == 0) {
      if (fail_) return Result<size_t>(Error("read: connection reset by peer"));
      return Result<size_t>(size_t{0});
    }
    size_t k = std::min(n, left_);
    std::memset(dst, 'r', k);
    left_ -= k;
    return Result<size_t>(k);
  }
  bool bodyComplete() const override { return left_ == 0 && !fail_; }
  void close() override { closed_ = true; }

 private:
  LocalExchangeHandler h_;
  Result<LocalResponseHead> head_;
  size_t left_;
  bool fail_;
  bool waits_;
  bool answered_ = false;
  bool closed_ = false;
  int pieces_ = 0;
  size_t queued_ = 0;
};

// A local server that answers with a status, headers and a body taken from
// the request's path, some only once they read some of the request body.
class FakeLocal : public LocalTransport {
 public:
  std::shared_ptr<LocalExchange> start(LocalRequest req, LocalExchangeHandler h) override {
    uint8_t code = req.Target.size() > 1 ? static_cast<uint8_t>(req.Target[1]) : 0;
    Result<LocalResponseHead> head = Error("dial tcp: connect: connection refused");
    if ((code & 6) != 6) {
      static const int kStatus[] = {200, 204, 304, 101, 600, 404, 500, 199};
      LocalResponseHead r;
      r.Status = kStatus[(code >> 3) & 7];
      r.Headers = {{"Content-Type", "text/plain"}, {"connection", "close"}};
      if (code & 0x40) r.Headers.emplace_back("X-Big", std::string(17000, 'h'));
      head = std::move(r);
    }
    bool waits = req.BodyKind != LocalBodyKind::None && (code & 1);
    auto x = std::make_shared<FakeExchange>(std::move(h), std::move(head),
                                            static_cast<size_t>(code) * 4099,
                                            (code & 0x80) != 0, waits);
    x->begin();
    return x;
  }
  size_t idleCount() const override { return 0; }
  EventLoop& loop() const override { return EventLoop::shared(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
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
  deps.ConnectLocalWs = [](std::string_view, const ConnectOptions&, WsConnFn done) {
    EventLoop::shared().post([done] { done(Error("connect: connection refused")); });
  };
  deps.HTTP = std::make_shared<OneTunnel>();
  deps.Local = std::make_shared<FakeLocal>();
  deps.Out = [](std::string_view) {};
  deps.Err = [](std::string_view) {};
  deps.random = &Random::real();
  deps.clock = &Clock::real();
  deps.timers = &TimerQueue::shared();
  deps.loop = &EventLoop::shared();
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
  // Nothing of this input may outlive it: what it posted to the loop runs
  // before the next input starts.
  auto settled = std::make_shared<std::promise<void>>();
  std::future<void> done = settled->get_future();
  EventLoop::shared().post([settled] { settled->set_value(); });
  done.wait();
  return 0;
}
