#include "net/local_http.h"

#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "base/mutex.h"
#include "net/buf_reader.h"
#include "net/http1.h"
#include "net/tcp.h"
#include "net/timer_queue.h"
#include "platform/task_pool.h"

namespace bgt {

namespace {

// Request body bytes taken from the source per read, and so the largest
// chunk written.
constexpr size_t kBodyPiece = 65536;
// Room in front of a body piece for its chunk-size line ("10000\r\n").
constexpr size_t kChunkPrefix = 16;
// How long the end of a response waits for the request body's last bytes,
// already taken from the source, to leave: long enough for a writer that is
// merely behind, short enough not to hold a response up when the server
// stopped reading.
constexpr auto kLastWriteWait = std::chrono::milliseconds(50);

// Methods whose requests usually have no body: a body of unknown length is
// first given a moment to show that it is empty.
bool probesBody(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" ||
         method == "PROPFIND" || method == "SEARCH";
}

// Methods whose requests announce an empty body with a zero length.
bool announcesEmptyBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// The Host line's value: `host` unless it holds a character that has no
// place in a host and port, which would make the line ambiguous or unsafe.
std::string_view hostLineValue(std::string_view host) {
  for (char c : host) {
    bool ok = ascii::isAlpha(c) || ascii::isDigit(c) ||
              std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
    if (!ok) return {};
  }
  return host;
}

// True for the lines the transport writes itself.
bool framingHeader(std::string_view name) {
  return ascii::iequals(name, "Host") || ascii::iequals(name, "Content-Length") ||
         ascii::iequals(name, "Transfer-Encoding");
}

// True when a Connection header value holds the token "close".
bool saysClose(std::string_view value) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = ascii::trimSpace(value.substr(0, comma));
    if (ascii::iequals(token, "close")) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

Status validate(const LocalRequest& req) {
  if (!validHeaderName(req.Method)) return Error("invalid method");
  if (req.Target.empty()) return Error("invalid request target");
  for (char ch : req.Target) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return Error("invalid request target");
  }
  if (req.DialHost.empty() || req.DialPort <= 0 || req.DialPort > 65535) {
    return Error("invalid local address");
  }
  for (const auto& [name, value] : req.Headers) {
    if (!validHeaderName(name)) return Error(fmt("invalid header name [%s]", name));
    if (!validHeaderValue(value)) return Error(fmt("invalid header value [%s]", name));
  }
  if (req.Body != LocalRequest::BodyKind::None && req.Source == nullptr) {
    return Error("request body: no source");
  }
  if (req.Body == LocalRequest::BodyKind::Length && req.ContentLength < 0) {
    return Error("request body: negative length");
  }
  return {};
}

// How the request body goes out.
enum class Framing { Empty, Length, Chunked };

std::string requestHead(const LocalRequest& req, Framing framing) {
  std::string head;
  head.reserve(256);
  head.append(req.Method).append(" ").append(req.Target).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(hostLineValue(req.Host)).append("\r\n");
  switch (framing) {
    case Framing::Empty:
      if (announcesEmptyBody(req.Method)) head.append("Content-Length: 0\r\n");
      break;
    case Framing::Length:
      head.append("Content-Length: ").append(std::to_string(req.ContentLength)).append("\r\n");
      break;
    case Framing::Chunked:
      head.append("Transfer-Encoding: chunked\r\n");
      break;
  }
  for (const auto& [name, value] : req.Headers) {
    if (framingHeader(name)) continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

// A pooled connection: the TCP connection, its read buffer (kept from one
// response to the next) and the count of bytes read, which tells whether a
// server answered at all.
//
// Thread safety: as Stream. A connection belongs to one exchange at a time;
// the pool's lock hands it over.
class PooledConn final : public Stream {
 public:
  PooledConn(std::unique_ptr<TcpConn> tcp, std::string key)
      : Key(std::move(key)), tcp_(std::move(tcp)), reader_(*this) {}

  Result<size_t> read(char* buf, size_t n) override {
    Result<size_t> got = tcp_->read(buf, n);
    if (got.ok()) bytesRead_ += *got;
    return got;
  }
  Status write(std::string_view data) override { return tcp_->write(data); }
  void setDeadline(Deadline d) override { tcp_->setDeadline(d); }
  void shutdown() override { tcp_->shutdown(); }
  void close() override { tcp_->close(); }
  bool plain() const override { return true; }

  BufReader& reader() { return reader_; }
  uint64_t bytesRead() const { return bytesRead_; }

  // True when the server has neither closed the idle connection nor sent
  // anything on it. Does not block.
  bool stillIdle() {
    if (!reader_.buffered().empty()) return false;
    char c;
    tcp_->setDeadline(deadlineIn(-std::chrono::seconds(1)));
    Result<size_t> got = tcp_->read(&c, 1);
    tcp_->setDeadline(kNoDeadline);
    return !got.ok() && isTimeout(got.error());
  }

  const std::string Key;  // host and port
  bool Reused = false;    // served an earlier request

 private:
  std::unique_ptr<TcpConn> tcp_;
  BufReader reader_;
  uint64_t bytesRead_ = 0;
};

using ConnPtr = std::shared_ptr<PooledConn>;

// The connections of one transport: idle ones by age, and the count per host
// that the limit applies to.
//
// Thread safety: safe. Connections are closed without the lock held.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(const LocalTransportOptions& opts, TimerQueue& timers) : opts_(opts), timers_(timers) {}
  ~Pool() {
    MutexLock lock(mu_);
    if (timer_ != 0) timers_.cancel(timer_);
  }

  // An idle connection to the request's host that is still usable, or a new
  // one; waits while the host has MaxConnsPerHost connections. Blocks;
  // cancelled by the request's token.
  Result<ConnPtr> acquire(const LocalRequest& req, const std::string& key) EXCLUDES(mu_) {
    // Set by the cancel callback under mu_, so that a waiter cannot miss it.
    bool cancelled = false;
    CancelToken::Registration reg;
    if (req.Cancel) {
      reg = req.Cancel->onCancel([this, &cancelled] {
        MutexLock lock(mu_);
        cancelled = true;
        freed_.broadcast();
      });
    }
    for (;;) {
      ConnPtr idle;
      bool dial = false;
      std::vector<ConnPtr> expired;
      {
        MutexLock lock(mu_);
        expireLocked(expired);
        for (;;) {
          if (cancelled) break;
          idle = takeIdleLocked(key);
          if (idle) break;
          Host& h = hosts_[key];
          if (h.conns < opts_.MaxConnsPerHost) {
            h.conns++;
            dial = true;
            break;
          }
          freed_.wait(mu_);
        }
      }
      expired.clear();
      if (!idle && !dial) return cancelledError();
      if (idle) {
        if (idle->stillIdle()) {
          idle->Reused = true;
          return idle;
        }
        dropped(std::move(idle));
        continue;
      }
      reg.reset();
      Result<std::unique_ptr<TcpConn>> tcp = dialTcp(req.DialHost, std::to_string(req.DialPort),
                                                     kNoDeadline, DialOptions{req.Cancel, {}});
      if (!tcp.ok()) {
        MutexLock lock(mu_);
        forgetLocked(key);
        return tcp.error();
      }
      return std::make_shared<PooledConn>(std::move(*tcp), key);
    }
  }

  // Takes back a connection that `acquire` gave: kept idle when `reusable`
  // and the limits allow, else closed. No other thread may use it any more.
  void release(ConnPtr conn, bool reusable) EXCLUDES(mu_) {
    std::vector<ConnPtr> closing;
    {
      MutexLock lock(mu_);
      expireLocked(closing);
      Host& h = hosts_[conn->Key];
      if (!reusable || closed_ || opts_.MaxIdle == 0 || h.idle >= opts_.MaxIdlePerHost) {
        forgetLocked(conn->Key);
        closing.push_back(std::move(conn));
      } else {
        if (idle_.size() >= opts_.MaxIdle) {
          // Make room by closing the connection idle longest.
          Idle oldest = std::move(idle_.front());
          idle_.pop_front();
          hosts_[oldest.Conn->Key].idle--;
          forgetLocked(oldest.Conn->Key);
          closing.push_back(std::move(oldest.Conn));
        }
        h.idle++;
        idle_.push_back(Idle{std::move(conn), timers_.clock().now()});
        freed_.broadcast();
        scheduleLocked();
      }
    }
    // `closing` closes its connections here, without the lock.
  }

  // Closes every idle connection; those in use close when they come back.
  void closeAll() EXCLUDES(mu_) {
    std::list<Idle> closing;
    {
      MutexLock lock(mu_);
      closed_ = true;
      for (Idle& i : idle_) {
        hosts_[i.Conn->Key].idle--;
        forgetLocked(i.Conn->Key);
      }
      closing.swap(idle_);
      if (timer_ != 0) timers_.cancel(timer_);
      timer_ = 0;
    }
  }

  size_t idleCount() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return idle_.size();
  }

 private:
  struct Idle {
    ConnPtr Conn;
    SteadyTime Since;
  };
  struct Host {
    size_t conns = 0;  // connections in use, idle or being dialled
    size_t idle = 0;
  };

  // A connection taken from the idle list turned out dead.
  void dropped(ConnPtr conn) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      forgetLocked(conn->Key);
    }
    conn.reset();
  }

  // The idle connection to `key` used last, taken off the idle list.
  ConnPtr takeIdleLocked(const std::string& key) REQUIRES(mu_) {
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->Conn->Key != key) continue;
      ConnPtr c = std::move(it->Conn);
      idle_.erase(std::next(it).base());
      hosts_[key].idle--;
      return c;
    }
    return nullptr;
  }

  // One connection to `key` is gone: a waiting request may dial.
  void forgetLocked(const std::string& key) REQUIRES(mu_) {
    auto it = hosts_.find(key);
    if (it == hosts_.end()) return;
    if (it->second.conns > 0) it->second.conns--;
    if (it->second.conns == 0 && it->second.idle == 0) hosts_.erase(it);
    freed_.broadcast();
  }

  // Moves the connections idle for IdleTimeout into `out`, to be closed.
  void expireLocked(std::vector<ConnPtr>& out) REQUIRES(mu_) {
    SteadyTime now = timers_.clock().now();
    while (!idle_.empty() && now - idle_.front().Since >= opts_.IdleTimeout) {
      ConnPtr c = std::move(idle_.front().Conn);
      idle_.pop_front();
      hosts_[c->Key].idle--;
      forgetLocked(c->Key);
      out.push_back(std::move(c));
    }
  }

  // Arms the timer for the connection idle longest, unless one is armed.
  void scheduleLocked() REQUIRES(mu_) {
    if (timer_ != 0 || idle_.empty() || closed_) return;
    SteadyDuration left = idle_.front().Since + opts_.IdleTimeout - timers_.clock().now();
    std::weak_ptr<Pool> weak = weak_from_this();
    timer_ = timers_.after(left, [weak] {
      if (auto pool = weak.lock()) pool->onTimer();
    });
  }

  void onTimer() EXCLUDES(mu_) {
    std::vector<ConnPtr> expired;
    MutexLock lock(mu_);
    timer_ = 0;
    expireLocked(expired);
    scheduleLocked();
    // `expired` closes its connections after the lock is released: it was
    // declared first.
  }

  const LocalTransportOptions opts_;
  TimerQueue& timers_;
  mutable Mutex mu_;
  CondVar freed_;                         // a connection went idle or away
  std::list<Idle> idle_ GUARDED_BY(mu_);  // longest idle first
  std::map<std::string, Host> hosts_ GUARDED_BY(mu_);
  TimerQueue::Id timer_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// One request and its answer, from the first byte written to the end of the
// response body: the connection, the task that writes the request body, and
// the cancel hook. Shared by RoundTrip, the body writer task and the
// response body.
//
// Thread safety: the fields below mu are guarded by it; the others are set
// before a second thread sees the exchange.
struct Exchange {
  enum class Writer { Idle, Running, Done };

  Exchange(LocalRequest r, std::shared_ptr<Pool> p)
      : req(std::move(r)), pool(std::move(p)), key(fmt("%s|%d", req.DialHost, req.DialPort)) {}

  LocalRequest req;
  const std::shared_ptr<Pool> pool;
  std::function<void(std::function<void()>)> spawn;
  const std::string key;
  Framing framing = Framing::Empty;
  // The answer may leave the connection open for another request.
  bool keepAlive = false;
  // The writer's buffer: a chunk-size line's room, a piece, CR LF.
  std::string buf;

  Mutex mu;
  CondVar cv;  // any change below
  ConnPtr conn GUARDED_BY(mu);
  bool cancelled GUARDED_BY(mu) = false;
  Writer writer GUARDED_BY(mu) = Writer::Idle;
  bool probing GUARDED_BY(mu) = false;  // the writer reads the first piece before the head
  bool probeDone GUARDED_BY(mu) = false;
  size_t probeGot GUARDED_BY(mu) = 0;
  bool go GUARDED_BY(mu) = false;           // the head is written: the body may follow
  bool stop GUARDED_BY(mu) = false;         // the writer must end
  bool sourceEnded GUARDED_BY(mu) = false;  // the source's end was read
  // Only the last bytes are left to write, or only the check that the
  // source ends at the declared length.
  bool lastBytes GUARDED_BY(mu) = false;
  bool bodySent GUARDED_BY(mu) = false;          // every byte of the body is written
  std::optional<Error> bodyErr GUARDED_BY(mu);   // the body failed: it fails the request
  std::optional<Error> writeErr GUARDED_BY(mu);  // the connection took no more of it

  // Runs the request's cancel hook while set. Declared last: reset before
  // anything it reaches goes away.
  CancelToken::Registration cancelReg;

  // The cancel hook: wakes every wait of the exchange.
  void onCancel() EXCLUDES(mu) {
    ConnPtr c;
    bool running;
    {
      MutexLock lock(mu);
      cancelled = true;
      c = conn;
      running = writer == Writer::Running;
      cv.broadcast();
    }
    if (c) c->shutdown();
    if (running) req.Source->abort();
  }

  // Starts the body writer task (at most once).
  void startWriter(const std::shared_ptr<Exchange>& self) REQUIRES(mu) {
    if (writer != Writer::Idle) return;
    writer = Writer::Running;
    buf.resize(kChunkPrefix + kBodyPiece + 2);
    spawn([self] { self->writeBody(); });
  }

  // The error a failure of the connection stands for: the cancel, or the
  // body's own failure that ended the connection.
  Error cause(const Error& err) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (cancelled) return cancelledError();
    if (bodyErr) return *bodyErr;
    return err;
  }

  // Ends the exchange: stops the writer and waits for it, and hands the
  // connection back, for reuse when `complete` (the response was read to its
  // end) and nothing speaks against it. The source is not used after this.
  void end(bool complete) EXCLUDES(mu) {
    ConnPtr c;
    bool abortSource;
    bool reusable;
    {
      MutexLock lock(mu);
      reusable = complete && keepAlive && !cancelled;
      if (reusable && writer == Writer::Running && lastBytes) {
        auto until = std::chrono::steady_clock::now() + kLastWriteWait;
        while (writer == Writer::Running) {
          if (!cv.waitUntil(mu, until)) break;
        }
      }
      abortSource = writer == Writer::Running;
      if (!bodySent || bodyErr || writeErr) reusable = false;
      stop = true;
      cv.broadcast();
      c = std::move(conn);
    }
    if (c && !reusable) c->shutdown();
    if (abortSource) req.Source->abort();
    {
      MutexLock lock(mu);
      while (writer == Writer::Running) cv.wait(mu);
    }
    cancelReg.reset();
    if (c) {
      if (!c->reader().buffered().empty()) reusable = false;
      pool->release(std::move(c), reusable);
    }
  }

  // The body writer task.
  void writeBody() EXCLUDES(mu) {
    char* data = buf.data() + kChunkPrefix;
    size_t have = 0;  // bytes at `data` not yet written
    bool ended = false;
    bool isProbe;
    {
      MutexLock lock(mu);
      isProbe = probing;
    }
    if (isProbe) {
      Result<size_t> got = req.Source->read(data, kBodyPiece);
      MutexLock lock(mu);
      probeDone = true;
      cv.broadcast();
      if (!got.ok()) return finishLocked(got.error().wrap("request body"), std::nullopt, false);
      have = *got;
      probeGot = have;
      ended = have == 0;
      sourceEnded = ended;
      lastBytes = ended;
    }
    ConnPtr c;
    {
      MutexLock lock(mu);
      while (!stop && !go) cv.wait(mu);
      if (stop) return finishLocked(std::nullopt, std::nullopt, ended);
      c = conn;
    }
    if (framing == Framing::Length) {
      writeLength(*c);
    } else {
      writeChunked(*c, data, have, ended);
    }
  }

  // Takes the next piece from the source, unless told to stop. Returns the
  // count (0 at the end), or nullopt after finishing the writer.
  std::optional<size_t> nextPiece(char* dst, size_t n) EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (stop) {
        finishLocked(std::nullopt, std::nullopt, false);
        return std::nullopt;
      }
    }
    Result<size_t> got = req.Source->read(dst, n);
    if (!got.ok()) {
      failBody(got.error().wrap("request body"));
      return std::nullopt;
    }
    if (*got == 0) {
      MutexLock lock(mu);
      sourceEnded = true;
      lastBytes = true;
    }
    return *got;
  }

  void writeLength(Stream& s) EXCLUDES(mu) {
    char* data = buf.data() + kChunkPrefix;
    int64_t left = req.ContentLength;
    while (left > 0) {
      std::optional<size_t> got =
          nextPiece(data, static_cast<size_t>(std::min<int64_t>(left, kBodyPiece)));
      if (!got) return;
      if (*got == 0) {
        return failBody(Error(fmt("request body: ended after %d of %d bytes",
                                  req.ContentLength - left, req.ContentLength)));
      }
      left -= static_cast<int64_t>(*got);
      if (left == 0) {
        // Marked before the write: the server may answer as soon as the
        // bytes arrive.
        MutexLock lock(mu);
        lastBytes = true;
      }
      if (Status w = s.write({data, *got}); !w) return failWrite(w.error());
    }
    // Every declared byte is out; the source must end here.
    std::optional<size_t> more = nextPiece(data, kBodyPiece);
    if (!more) return;
    if (*more > 0) {
      return failBody(
          Error(fmt("request body: longer than its length of %d bytes", req.ContentLength)));
    }
    MutexLock lock(mu);
    finishLocked(std::nullopt, std::nullopt, true);
  }

  void writeChunked(Stream& s, char* data, size_t have, bool ended) EXCLUDES(mu) {
    for (;;) {
      if (have > 0) {
        char line[kChunkPrefix];
        int len = std::snprintf(line, sizeof line, "%zx\r\n", have);
        char* start = data - len;
        std::memcpy(start, line, static_cast<size_t>(len));
        data[have] = '\r';
        data[have + 1] = '\n';
        if (Status w = s.write({start, static_cast<size_t>(len) + have + 2}); !w) {
          return failWrite(w.error());
        }
        have = 0;
      }
      if (ended) break;
      std::optional<size_t> got = nextPiece(data, kBodyPiece);
      if (!got) return;
      have = *got;
      ended = have == 0;
    }
    if (Status w = s.write("0\r\n\r\n"); !w) return failWrite(w.error());
    MutexLock lock(mu);
    finishLocked(std::nullopt, std::nullopt, true);
  }

  // The body itself is wrong or failed: the request fails, and its
  // connection is shut down so that the answer's reader wakes.
  void failBody(Error err) EXCLUDES(mu) {
    ConnPtr c;
    {
      MutexLock lock(mu);
      c = conn;
      finishLocked(std::move(err), std::nullopt, false);
    }
    if (c) c->shutdown();
  }

  // The connection took no more of the body (the server closed it, or
  // stopped reading and was cut off). The answer may still be there to read.
  void failWrite(const Error& err) EXCLUDES(mu) {
    MutexLock lock(mu);
    finishLocked(std::nullopt, err.wrap("writing the request body"), false);
  }

  void finishLocked(std::optional<Error> body, std::optional<Error> write, bool sent) REQUIRES(mu) {
    if (body) bodyErr = std::move(body);
    if (write) writeErr = std::move(write);
    bodySent = sent;
    // The source is left as it is unless it ended: whoever waits to hand it
    // more must hear that nobody will read it.
    if (!sourceEnded) req.Source->abort();
    writer = Writer::Done;
    cv.broadcast();
  }
};

class BodyImpl final : public LocalBody {
 public:
  BodyImpl(std::shared_ptr<Exchange> x, std::unique_ptr<HttpResponseReader> r)
      : x_(std::move(x)), r_(std::move(r)) {
    if (r_->bodyDone()) finish(true);
  }
  ~BodyImpl() override { close(); }

  Result<size_t> read(char* dst, size_t n) override {
    if (err_) return *err_;
    if (r_ == nullptr || n == 0) return size_t{0};
    Result<size_t> got = r_->readBody(dst, n);
    if (!got.ok()) {
      err_ = x_->cause(got.error().wrap("reading the response body"));
      finish(false);
      return *err_;
    }
    if (r_->bodyDone()) finish(true);
    return got;
  }

  std::optional<std::string> readIfArrived(size_t max) override {
    if (err_) return std::nullopt;
    if (r_ == nullptr) return std::string();  // no body, or read to its end
    if (!r_->bodyBuffered(max)) return std::nullopt;
    std::string out;
    while (!r_->bodyDone()) {
      size_t at = out.size();
      out.resize(at + kMaxBodyPiece);
      Result<size_t> got = r_->readBody(out.data() + at, kMaxBodyPiece);
      if (!got.ok() || *got == 0) {
        // Buffered bytes do not fail to read; should they, every later
        // read() reports it, as for any broken body.
        err_ = got.ok() ? unexpectedEof() : got.error();
        err_ = x_->cause(err_->wrap("reading the response body"));
        finish(false);
        return std::nullopt;
      }
      out.resize(at + *got);
    }
    finish(true);
    return out;
  }

  void close() override {
    if (r_ != nullptr) finish(false);
    if (!err_) err_ = Error("read on closed response body");
  }

 private:
  void finish(bool complete) {
    // The reader points into the connection's buffer: gone before the
    // connection may serve another request.
    r_.reset();
    x_->end(complete);
  }

  std::shared_ptr<Exchange> x_;
  std::unique_ptr<HttpResponseReader> r_;
  std::optional<Error> err_;
};

class TransportImpl final : public LocalTransport {
 public:
  explicit TransportImpl(LocalTransportOptions opts) : opts_(std::move(opts)) {
    if (!opts_.Spawn) {
      opts_.Spawn = [](std::function<void()> task) { TaskPool::shared().run(std::move(task)); };
    }
    TimerQueue& timers = opts_.Timers != nullptr ? *opts_.Timers : TimerQueue::shared();
    pool_ = std::make_shared<Pool>(opts_, timers);
  }
  ~TransportImpl() override { pool_->closeAll(); }

  Result<LocalResponse> RoundTrip(LocalRequest req) override;
  size_t idleCount() const override { return pool_->idleCount(); }

 private:
  // Ends a failed exchange; returns the error to report.
  static Error fail(Exchange& x, const Error& err) {
    Error e = x.cause(err);
    x.end(false);
    return e;
  }

  LocalTransportOptions opts_;
  std::shared_ptr<Pool> pool_;
};

Result<LocalResponse> TransportImpl::RoundTrip(LocalRequest req) {
  if (Status s = validate(req); !s) return s.error();
  if (req.Cancel && req.Cancel->cancelled()) return cancelledError();
  auto x = std::make_shared<Exchange>(std::move(req), pool_);
  x->spawn = opts_.Spawn;
  if (x->req.Cancel) {
    Exchange* raw = x.get();
    x->cancelReg = x->req.Cancel->onCancel([raw] { raw->onCancel(); });
  }

  switch (x->req.Body) {
    case LocalRequest::BodyKind::None:
      x->framing = Framing::Empty;
      break;
    case LocalRequest::BodyKind::Length:
      x->framing = Framing::Length;
      break;
    case LocalRequest::BodyKind::Unknown:
      x->framing = Framing::Chunked;
      break;
  }
  {
    MutexLock lock(x->mu);
    x->bodySent = x->framing == Framing::Empty;
    // A declared length of 0 leaves the writer only the check that the
    // source is empty: the head is the whole request.
    x->lastBytes = x->framing == Framing::Length && x->req.ContentLength == 0;
  }

  const bool probes = x->req.Body == LocalRequest::BodyKind::Unknown && probesBody(x->req.Method);
  if (probes && x->req.Source->endedEmpty()) {
    // The body already ended, empty: the request goes without one, as it
    // would after the wait below.
    MutexLock lock(x->mu);
    x->framing = Framing::Empty;
    x->bodySent = true;
    x->sourceEnded = true;
  } else if (probes) {
    // Give the body a moment to show whether it is empty: such a request
    // then goes out without body and without chunked framing.
    bool empty = false;
    {
      MutexLock lock(x->mu);
      x->probing = true;
      x->startWriter(x);
      auto until = std::chrono::steady_clock::now() + opts_.BodyProbeWait;
      while (!x->probeDone && !x->cancelled) {
        if (!x->cv.waitUntil(x->mu, until)) break;
      }
      empty = x->probeDone && x->probeGot == 0 && !x->bodyErr && !x->cancelled;
      if (empty) {
        x->framing = Framing::Empty;
        x->bodySent = true;
        x->stop = true;
        x->cv.broadcast();
        while (x->writer == Exchange::Writer::Running) x->cv.wait(x->mu);
      }
    }
    bool failed;
    {
      MutexLock lock(x->mu);
      failed = !empty && (x->cancelled || (x->probeDone && x->bodyErr));
    }
    if (failed) return fail(*x, cancelledError());
  }

  const std::string head = requestHead(x->req, x->framing);
  for (int attempt = 0;; attempt++) {
    Result<ConnPtr> acquired = pool_->acquire(x->req, x->key);
    if (!acquired.ok()) return fail(*x, acquired.error());
    ConnPtr conn = std::move(*acquired);
    bool cancelledBefore;
    {
      MutexLock lock(x->mu);
      x->conn = conn;
      cancelledBefore = x->cancelled;
    }
    // A cancel that came before the connection was known did not shut it.
    if (cancelledBefore) conn->shutdown();

    const uint64_t readBefore = conn->bytesRead();
    bool writerIdle;
    Result<HttpResponseHead> answer = Error("");
    auto reader = std::make_unique<HttpResponseReader>(conn->reader(), x->req.Method == "HEAD");
    if (Status w = conn->write(head); !w) {
      answer = w.error().wrap("writing the request");
      MutexLock lock(x->mu);
      writerIdle = x->writer == Exchange::Writer::Idle;
    } else {
      {
        MutexLock lock(x->mu);
        if (x->framing != Framing::Empty) {
          x->go = true;
          x->cv.broadcast();
          x->startWriter(x);
        }
        writerIdle = x->writer == Exchange::Writer::Idle;
      }
      answer = reader->readHead();
      if (!answer.ok()) answer = answer.error().wrap("reading the response");
    }

    if (!answer.ok()) {
      // A kept connection that the server closed meanwhile gives no answer
      // at all; the request goes once more on a new connection if nothing
      // of its body was taken yet.
      bool retry = attempt == 0 && conn->Reused && conn->bytesRead() == readBefore &&
                   (x->framing == Framing::Empty || writerIdle);
      if (retry) {
        MutexLock lock(x->mu);
        retry = !x->cancelled && !x->bodyErr;
        if (retry) x->conn = nullptr;
      }
      reader.reset();
      if (retry) {
        conn->shutdown();
        pool_->release(std::move(conn), false);
        continue;
      }
      return fail(*x, answer.error());
    }

    // A body that failed by now fails the request, answer or not.
    bool bodyFailed;
    {
      MutexLock lock(x->mu);
      bodyFailed = x->bodyErr.has_value();
    }
    if (bodyFailed) {
      reader.reset();
      return fail(*x, Error("request body"));
    }
    HttpResponseHead& h = *answer;
    bool requestSaysClose = false;
    for (const auto& [name, value] : x->req.Headers) {
      if (ascii::iequals(name, "Connection") && saysClose(value)) requestSaysClose = true;
    }
    // A switch of protocols was never asked for; the connection is not
    // HTTP any more.
    x->keepAlive = h.KeepAlive && !requestSaysClose && h.Status != 101;

    LocalResponse resp;
    resp.Status = h.Status;
    resp.Reason = std::move(h.Reason);
    resp.Headers.reserve(h.Headers.size());
    for (auto& kv : h.Headers) resp.Headers.emplace_back(std::move(kv.first), std::move(kv.second));
    resp.Chunked = h.Framing == BodyFraming::Chunked;
    if (h.Framing == BodyFraming::Length)
      resp.ContentLength = static_cast<int64_t>(h.ContentLength);
    if (h.Framing == BodyFraming::None) resp.ContentLength = 0;
    resp.Body = std::make_unique<BodyImpl>(x, std::move(reader));
    return resp;
  }
}

}  // namespace

std::unique_ptr<LocalTransport> LocalTransport::make(LocalTransportOptions options) {
  return std::make_unique<TransportImpl>(std::move(options));
}

}  // namespace bgt
