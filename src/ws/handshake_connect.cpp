// ConnectWs: the opening handshake over TCP (and TLS for wss) on the event
// loop, bounded by a deadline and cut short by a cancel token.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/notification.h"
#include "net/async_stream.h"
#include "net/buf_reader.h"
#include "net/cancel.h"
#include "ws/handshake.h"

namespace bgt {

namespace {

Error timedOut() { return Error("websocket handshake timed out", ErrorKind::TimedOut); }

Error orTimeout(const Error& e) { return isTimeout(e) ? timedOut() : e; }

// The bytes of the answer received so far, as a Stream for the answer
// reader: past them it reports the end of the stream when the connection has
// ended, or else marks that more is needed (and fails the read).
class ReceivedBytes : public Stream {
 public:
  ReceivedBytes(std::string_view bytes, bool ended) : rest_(bytes), ended_(ended) {}

  Result<size_t> read(char* buf, size_t n) override {
    if (rest_.empty()) {
      if (ended_) return size_t{0};
      needMore_ = true;
      return Error("incomplete");
    }
    size_t k = std::min(n, rest_.size());
    std::copy_n(rest_.data(), k, buf);
    rest_.remove_prefix(k);
    return k;
  }
  Status write(std::string_view) override { return Error("read only"); }
  void setDeadline(Deadline) override {}
  void shutdown() override {}
  void close() override {}
  bool plain() const override { return true; }

  bool needMore() const { return needMore_; }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
  bool ended_;
  bool needMore_ = false;
};

// How much one read of the answer takes.
constexpr size_t kAnswerRead = 16384;

// One opening handshake on the loop, held by its callbacks.
struct Handshake : std::enable_shared_from_this<Handshake> {
  Handshake(EventLoop& l, ConnectOptions o) : loop(l), options(std::move(o)) {}

  EventLoop& loop;
  ConnectOptions options;
  wsTarget target;
  std::string key;
  std::string request;
  Deadline deadline;
  WsConnFn done;

  std::unique_ptr<AsyncStream> stream;
  EventLoop::TimerId timer = 0;
  CancelToken::Registration reg;
  bool timedOutFlag = false;
  bool cancelled = false;
  std::string received;

  void fail(const Error& e) {
    Error err = orCancelled(orTimeout(e), options.Cancel.get());
    if (cancelled) err = cancelledError();
    if (timedOutFlag) err = timedOut();
    end(err);
  }

  void end(Result<std::unique_ptr<WsConn>> result) {
    if (timer != 0) loop.cancel(timer);
    timer = 0;
    reg.reset();
    stream.reset();
    WsConnFn fn = std::move(done);
    if (fn) fn(std::move(result));
  }

  void start() {
    auto self = shared_from_this();
    dialAsync(
        loop, target.hostname, target.port, deadline, DialOptions{options.Cancel, {}},
        [self](Result<std::unique_ptr<AsyncStream>> tcp) {
          if (!tcp.ok()) return self->fail(tcp.error());
          if (!self->target.secure) return self->connected(std::move(*tcp));
          const std::string& name =
              self->options.ServerName.empty() ? self->target.hostname : self->options.ServerName;
          tlsClientAsync(std::move(*tcp), name, self->deadline,
                         TlsOptions{self->options.CAFile, self->options.Cancel, self->options.Tls},
                         [self](Result<std::unique_ptr<AsyncStream>> tls) {
                           if (!tls.ok()) return self->fail(tls.error());
                           self->connected(std::move(*tls));
                         });
        });
  }

  // The connection is up: the request goes out and the answer is read,
  // under the deadline and the cancel token.
  void connected(std::unique_ptr<AsyncStream> s) {
    stream = std::move(s);
    std::weak_ptr<Handshake> weak = weak_from_this();
    timer = loop.after(deadline - std::chrono::steady_clock::now(), [weak] {
      if (auto self = weak.lock()) {
        self->timer = 0;
        self->timedOutFlag = true;
        if (self->stream) self->stream->shutdown();
      }
    });
    if (options.Cancel) {
      EventLoop* l = &loop;
      reg = options.Cancel->onCancel([weak, l] {
        l->post([weak] {
          if (auto self = weak.lock()) {
            self->cancelled = true;
            if (self->stream) self->stream->shutdown();
          }
        });
      });
    }
    ConstBuf buf{request.data(), request.size()};
    auto self = shared_from_this();
    stream->write(&buf, 1, [self](Status written) {
      if (!written) return self->fail(written.error());
      self->readMore();
    });
  }

  void readMore() {
    if (!stream) return;
    size_t at = received.size();
    received.resize(at + kAnswerRead);
    auto self = shared_from_this();
    stream->readSome(received.data() + at, kAnswerRead, [self, at](Result<size_t> got) {
      if (!self->stream) return;
      if (!got.ok()) {
        self->received.resize(at);
        return self->fail(got.error());
      }
      self->received.resize(at + *got);
      self->answer(*got == 0);
    });
  }

  // Reads the answer from the bytes received so far: reads on while they
  // are incomplete, else checks it and makes the connection.
  void answer(bool ended) {
    if (cancelled || timedOutFlag) return fail(cancelledError());
    ReceivedBytes bytes(received, ended);
    BufReader r(bytes);
    Result<wsAnswer> a = readWsAnswer(r);
    if (bytes.needMore()) return readMore();
    if (!a.ok()) return fail(a.error());
    Result<std::optional<std::string>> protocol = checkWsAnswer(*a, key, options.Protocols);
    if (!protocol.ok()) return end(protocol.error());
    std::string first(r.buffered());
    first.append(bytes.rest());
    received = std::string();
    if (timer != 0) loop.cancel(timer);
    timer = 0;
    reg.reset();
    auto conn = std::make_unique<WsConn>(
        std::move(stream), std::move(first), true, options.MaxMessage, std::move(*protocol),
        options.Timers != nullptr ? *options.Timers : TimerQueue::shared());
    end(std::move(conn));
  }
};

}  // namespace

void ConnectWsAsync(std::string_view url, const ConnectOptions& options, WsConnFn done) {
  Result<wsTarget> target = parseWsURL(url);
  if (!target.ok()) return done(target.error());
  Result<std::string> key = newHandshakeKey();
  if (!key.ok()) return done(key.error());
  Result<std::string> request = wsRequest(*target, options, *key);
  if (!request.ok()) return done(request.error());
  if (options.Cancel && options.Cancel->cancelled()) return done(cancelledError());

  EventLoop& loop = options.Loop != nullptr ? *options.Loop : EventLoop::shared();
  auto h = std::make_shared<Handshake>(loop, options);
  h->target = std::move(*target);
  h->key = std::move(*key);
  h->request = std::move(*request);
  auto timeout = options.Timeout.count() > 0
                     ? std::chrono::duration_cast<SteadyDuration>(options.Timeout)
                     : std::chrono::duration_cast<SteadyDuration>(kDefaultHandshakeTimeout);
  h->deadline = deadlineIn(timeout);
  h->done = std::move(done);
  loop.dispatch([h] { h->start(); });
}

Result<std::unique_ptr<WsConn>> ConnectWs(std::string_view url, const ConnectOptions& options) {
  EventLoop& loop = options.Loop != nullptr ? *options.Loop : EventLoop::shared();
  loop.assertNotOnLoop();
  struct Outcome {
    Notification done;
    std::optional<Result<std::unique_ptr<WsConn>>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  ConnectWsAsync(url, options, [outcome](Result<std::unique_ptr<WsConn>> r) {
    outcome->result.emplace(std::move(r));
    outcome->done.notify();
  });
  outcome->done.wait();
  return std::move(*outcome->result);
}

}  // namespace bgt
