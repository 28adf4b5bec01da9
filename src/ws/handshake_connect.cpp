// ConnectWs: the opening handshake over TCP (and TLS for wss) on the event
// loop, bounded by a deadline and cut short by a cancel token.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/notification.h"
#include "net/async_stream.h"
#include "net/buf_reader.h"
#include "net/cancel.h"
#include "net/http1.h"
#include "net/proxy.h"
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

// The most bytes of a proxy's answer to CONNECT read while waiting for its
// head: a proxy's answer has a short head, and a longer one is not waited
// for without end.
constexpr size_t kMaxProxyAnswerHead = 16384;

// The CONNECT request for `authority`, with the proxy's Basic credentials
// when it has some.
std::string connectRequest(const std::string& authority, const ProxyURL& proxy) {
  std::string r = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.HasCredentials) r += "Proxy-Authorization: " + basicAuthorization(proxy) + "\r\n";
  return r + "\r\n";
}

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

  // The CONNECT exchange with options.Proxy: the target as CONNECT names
  // it, the answer's parser, the bytes it has not taken yet and how many
  // were read in all.
  std::string authority;
  std::string connectBytes;
  std::unique_ptr<HttpResponseParser> proxyParser;
  std::string proxyPending;
  size_t proxyRead = 0;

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
    if (options.Proxy) {
      const ProxyURL& proxy = *options.Proxy;
      dialAsync(loop, proxy.Host, std::to_string(proxy.Port), deadline,
                DialOptions{options.Cancel, {}}, [self](Result<std::unique_ptr<AsyncStream>> tcp) {
                  if (!tcp.ok()) return self->failProxyDial(tcp.error());
                  self->tunnel(std::move(*tcp));
                });
      return;
    }
    dialAsync(loop, target.hostname, target.port, deadline, DialOptions{options.Cancel, {}},
              [self](Result<std::unique_ptr<AsyncStream>> tcp) {
                if (!tcp.ok()) return self->fail(tcp.error());
                self->reached(std::move(*tcp));
              });
  }

  // A byte stream to the server is up, direct or through the proxy: TLS for
  // wss, then the upgrade.
  void reached(std::unique_ptr<AsyncStream> tcp) {
    if (!target.secure) return connected(std::move(tcp));
    auto self = shared_from_this();
    const std::string& name = options.ServerName.empty() ? target.hostname : options.ServerName;
    tlsClientAsync(std::move(tcp), name, deadline,
                   TlsOptions{options.CAFile, options.Cancel, options.Tls},
                   [self](Result<std::unique_ptr<AsyncStream>> tls) {
                     if (!tls.ok()) return self->fail(tls.error());
                     self->connected(std::move(*tls));
                   });
  }

  void failProxyDial(const Error& e) {
    if (e.is(ErrorKind::Cancelled)) return end(e);
    end(proxyError(*options.Proxy, e));
  }

  // A failure of the CONNECT exchange, said as the proxy's: a cancel stays
  // the plain cancel, and the deadline is the proxy's silence.
  void failTunnel(const Error& e) {
    if (cancelled || (options.Cancel && options.Cancel->cancelled())) return end(cancelledError());
    if (timedOutFlag || isTimeout(e)) {
      return end(proxyError(*options.Proxy, Error(fmt("CONNECT %s: no answer in time", authority),
                                                  ErrorKind::TimedOut)));
    }
    end(proxyError(*options.Proxy, e.wrap("CONNECT " + authority, e.kind())));
  }

  // Connected to the proxy: asks it for a tunnel to the target and reads
  // its answer, under the deadline and the cancel token.
  void tunnel(std::unique_ptr<AsyncStream> s) {
    stream = std::move(s);
    guard();
    authority = connectAuthority(target.hostname, target.port);
    proxyParser = std::make_unique<HttpResponseParser>(false, kMaxProxyAnswerHead);
    connectBytes = connectRequest(authority, *options.Proxy);
    ConstBuf buf{connectBytes.data(), connectBytes.size()};
    auto self = shared_from_this();
    stream->write(&buf, 1, [self](Status written) {
      if (!written) return self->failTunnel(written.error());
      self->readProxyAnswer();
    });
  }

  void readProxyAnswer() {
    if (!stream) return;
    const size_t room = kMaxProxyAnswerHead - proxyRead;
    const size_t at = proxyPending.size();
    proxyPending.resize(at + room);
    auto self = shared_from_this();
    stream->readSome(proxyPending.data() + at, room, [self, at](Result<size_t> got) {
      if (!self->stream) return;
      if (!got.ok()) {
        self->proxyPending.resize(at);
        return self->failTunnel(got.error());
      }
      self->proxyPending.resize(at + *got);
      self->proxyRead += *got;
      self->proxyAnswer(*got == 0);
    });
  }

  // Reads the proxy's answer from the bytes received so far: reads on while
  // its head is incomplete; a 2xx answer with nothing behind it opens the
  // tunnel, anything else ends the handshake.
  void proxyAnswer(bool ended) {
    if (cancelled || timedOutFlag) return failTunnel(cancelledError());
    std::optional<HttpResponseHead> head;
    Result<size_t> used = proxyParser->feedHead(proxyPending, head);
    if (!used.ok()) return failTunnel(used.error());
    proxyPending.erase(0, *used);
    if (!head) {
      if (ended) return failTunnel(Error("connection closed before an answer"));
      if (proxyRead >= kMaxProxyAnswerHead) {
        return failTunnel(
            Error(fmt("the answer's head is longer than %d bytes", kMaxProxyAnswerHead)));
      }
      return readProxyAnswer();
    }
    if (head->Status < 200 || head->Status > 299) {
      std::vector<std::string> authenticate;
      for (const auto& [name, value] : head->Headers) {
        if (ascii::iequals(name, "Proxy-Authenticate")) authenticate.push_back(value);
      }
      return end(proxyRefusal(*options.Proxy, authority, head->Status, head->Reason, authenticate));
    }
    // Nothing may come before the server's part: the bytes would be taken
    // for the server's.
    if (!proxyPending.empty()) {
      return failTunnel(Error(fmt("%d answer followed by bytes of its own", head->Status)));
    }
    if (ended) return failTunnel(Error("connection closed right after the answer"));
    unguard();
    proxyParser.reset();
    proxyPending = std::string();
    reached(std::move(stream));
  }

  // The connection is up: the request goes out and the answer is read,
  // under the deadline and the cancel token.
  void connected(std::unique_ptr<AsyncStream> s) {
    stream = std::move(s);
    guard();
    ConstBuf buf{request.data(), request.size()};
    auto self = shared_from_this();
    stream->write(&buf, 1, [self](Status written) {
      if (!written) return self->fail(written.error());
      self->readMore();
    });
  }

  // Arms the deadline's timer and the cancel token for the exchange on
  // `stream`: either shuts the stream down, which ends the read or write in
  // progress.
  void guard() {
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
  }

  // Disarms guard(): TLS runs under the deadline and the token on its own.
  void unguard() {
    if (timer != 0) loop.cancel(timer);
    timer = 0;
    reg.reset();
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
