// The local HTTP/1.1 transport on the event loop against scripted servers on
// loopback: the request's bytes on the wire for every framing, the wait for
// an empty body, body bytes that the socket does not take at once,
// connection reuse and its exceptions, bodies of the wrong length, early
// answers, an exchange closed at every stage and from its own handlers, the
// answer framings and the ways to read a body, the per-host limit, the retry
// on a kept connection, and the idle connections' limits and ends.
#include "net/local_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/notification.h"
#include "net/loop.h"
#include "net/tcp.h"
#include "support/refused_port.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;

// Every wait of a test is bounded by this.
constexpr auto kBound = 10s;

// The server's side of one connection, with reads bounded in time.
class ServerConn {
 public:
  explicit ServerConn(std::shared_ptr<TcpConn> c) : c_(std::move(c)) {}

  // The bytes up to and including `delim`, or nullopt when the connection
  // ended (or the bound passed) before it.
  std::optional<std::string> readUntil(std::string_view delim) {
    size_t from = 0;
    for (;;) {
      if (size_t at = buf_.find(delim, from); at != std::string::npos) {
        return take(at + delim.size());
      }
      // Only the bytes that come next can complete a match.
      from = buf_.size() >= delim.size() ? buf_.size() - delim.size() + 1 : 0;
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> readN(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    return take(n);
  }
  // What one read returns (the bytes already buffered, if any, instead).
  std::string readOnce() {
    if (buf_.empty()) fill();
    return take(buf_.size());
  }
  // Everything until the client closes the connection.
  std::string readToEnd() {
    while (fill()) {
    }
    return take(buf_.size());
  }
  // One request, its body framed by its Content-Length or chunked coding.
  std::optional<std::string> readRequest() {
    std::optional<std::string> head = readUntil("\r\n\r\n");
    if (!head) return std::nullopt;
    if (head->find("Transfer-Encoding: chunked\r\n") != std::string::npos) {
      std::optional<std::string> body = readUntil("0\r\n\r\n");
      if (!body) return std::nullopt;
      return *head + *body;
    }
    if (size_t at = head->find("Content-Length: "); at != std::string::npos) {
      std::optional<std::string> body = readN(std::stoul(head->substr(at + 16)));
      if (!body) return std::nullopt;
      return *head + *body;
    }
    return head;
  }
  void write(std::string_view s) { (void)c_->write(s); }
  void close() { c_->close(); }

 private:
  bool fill() {
    char tmp[65536];
    c_->setDeadline(deadlineIn(kBound));
    Result<size_t> got = c_->read(tmp, sizeof tmp);
    if (!got.ok() || *got == 0) return false;
    buf_.append(tmp, *got);
    return true;
  }
  std::string take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  std::shared_ptr<TcpConn> c_;
  std::string buf_;
};

// A loopback server that runs `handler` for each connection on a thread of
// its own, with the connection's number (from 0). The destructor shuts
// every connection down, which ends blocked reads, and joins the threads.
class TestServer {
 public:
  using Handler = std::function<void(ServerConn&, int index)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    auto l = TcpListener::listen("127.0.0.1", "0");
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TestServer() {
    listener_->close();
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      MutexLock lock(mu_);
      for (auto& c : conns_) c->shutdown();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    // Each handler's thread closed its connection when it ended.
  }
  int port() const { return listener_->port(); }
  int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    for (int i = 0;; i++) {
      auto c = listener_->accept();
      if (!c.ok()) return;
      std::shared_ptr<TcpConn> conn = std::move(*c);
      accepted_++;
      MutexLock lock(mu_);
      conns_.push_back(conn);
      threads_.emplace_back([this, conn, i] {
        ServerConn sc(conn);
        handler_(sc, i);
        conn->close();
      });
    }
  }

  Handler handler_;
  std::unique_ptr<TcpListener> listener_;
  std::thread acceptor_;
  std::atomic<int> accepted_{0};
  Mutex mu_;
  std::vector<std::shared_ptr<TcpConn>> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// Waits for `n` with the bound. A loop that has not run work posted to it
// within the bound is stuck for good, and the work refers to its caller's
// frame: the test cannot go on, so the program ends.
void awaitLoop(Notification& n) {
  if (n.waitFor(kBound)) return;
  std::fputs("local_http_test: the event loop is stuck\n", stderr);
  std::abort();
}

// Runs `fn` on `loop` and waits for it; returns what it returns.
template <typename Fn>
auto onLoop(EventLoop& loop, Fn fn) -> decltype(fn()) {
  using T = decltype(fn());
  Notification done;
  if constexpr (std::is_void_v<T>) {
    loop.post([&] {
      fn();
      done.notify();
    });
    awaitLoop(done);
  } else {
    std::optional<T> out;
    loop.post([&] {
      out.emplace(fn());
      done.notify();
    });
    awaitLoop(done);
    return std::move(*out);
  }
}

// Waits until `cond`, asked on the loop, holds; false when the bound passed
// first. For states that the transport reaches on its own, with no event a
// test could wait for.
bool eventually(EventLoop& loop, const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + kBound;
  while (!onLoop(loop, cond)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The transport under test on a loop of its own; it is made and destroyed
// on the loop.
class Client {
 public:
  explicit Client(LocalTransportOptions opts = {}, const Clock& clock = Clock::real())
      : loop_(clock) {
    onLoop(loop_, [&] { t_ = LocalTransport::make(loop_, opts); });
  }
  ~Client() { reset(); }

  EventLoop& loop() { return loop_; }
  // The transport; on the loop only.
  LocalTransport& transport() { return *t_; }
  size_t idleCount() {
    return onLoop(loop_, [&] { return t_ ? t_->idleCount() : size_t{0}; });
  }
  bool idleCountBecomes(size_t n) {
    return eventually(loop_, [&] { return t_ && t_->idleCount() == n; });
  }
  // Destroys the transport, which closes its idle connections.
  void reset() {
    onLoop(loop_, [&] { t_.reset(); });
    // Reads that the close ended finish on the loop, not in its destructor.
    onLoop(loop_, [] {});
  }

 private:
  EventLoop loop_;
  std::unique_ptr<LocalTransport> t_;
};

// What a test does on the loop from within an exchange's handlers.
struct Hooks {
  std::function<void(LocalExchange&)> onHead;
  std::function<void(LocalExchange&)> onBodyWritten;
  std::function<void(LocalExchange&)> onRead;  // a read's callback
};

// One exchange driven from the test's thread: each call runs on the loop,
// and what the handlers report is waited for with the bound. It also checks
// that no handler runs from within a call into the exchange. Destroy it
// before its Client.
class SyncExchange {
 public:
  // Starts `req`; `body` is handed to writeBody in the same turn of the
  // loop, followed by endBody when `end`.
  SyncExchange(Client& c, LocalRequest req, std::vector<std::string> body = {}, bool end = false,
               Hooks hooks = {})
      : loop_(c.loop()), st_(std::make_shared<State>()) {
    st_->hooks = std::move(hooks);
    std::shared_ptr<State> st = st_;
    LocalExchangeHandler h;
    h.onHead = [st](Result<LocalResponseHead> head) {
      {
        MutexLock lock(st->mu);
        noteRun(*st);
        st->head.emplace(std::move(head));
        st->cv.broadcast();
      }
      if (st->hooks.onHead) st->hooks.onHead(*st->x);
      MutexLock lock(st->mu);
      st->handlerCalls++;
    };
    h.onWaiting = [st] {
      MutexLock lock(st->mu);
      noteRun(*st);
      st->waiting++;
      st->cv.broadcast();
    };
    h.onBodyWritten = [st](size_t n) {
      {
        MutexLock lock(st->mu);
        noteRun(*st);
        st->written += n;
        st->cv.broadcast();
      }
      if (st->hooks.onBodyWritten) st->hooks.onBodyWritten(*st->x);
      MutexLock lock(st->mu);
      st->handlerCalls++;
    };
    onLoop(loop_, [&] {
      InCall call(*st);
      st->x = c.transport().start(std::move(req), std::move(h));
      for (const std::string& piece : body) startTaken_.push_back(st->x->writeBody(piece));
      if (end) st->x->endBody();
    });
  }
  ~SyncExchange() {
    close();
    // The handlers hold the state: the exchange goes after them.
    onLoop(loop_, [st = st_] { st->x.reset(); });
    MutexLock lock(st_->mu);
    EXPECT_EQ(st_->reentered, 0) << "a handler ran from within a call into the exchange";
  }
  SyncExchange(const SyncExchange&) = delete;
  SyncExchange& operator=(const SyncExchange&) = delete;

  // What writeBody returned for each piece handed in with the start.
  const std::vector<size_t>& startTaken() const { return startTaken_; }

  // The head of the answer, or why there is none.
  Result<LocalResponseHead> head() {
    MutexLock lock(st_->mu);
    auto until = std::chrono::steady_clock::now() + kBound;
    while (!st_->head) {
      if (!st_->cv.waitUntil(st_->mu, until)) return Error("test: no head within the bound");
    }
    return *st_->head;
  }
  // True once the exchange said it waits for a refusing server (within the
  // bound); the number of times it said so in `times`.
  bool waiting(int* times = nullptr) {
    MutexLock lock(st_->mu);
    auto until = std::chrono::steady_clock::now() + kBound;
    while (st_->waiting == 0) {
      if (!st_->cv.waitUntil(st_->mu, until)) return false;
    }
    if (times != nullptr) *times = st_->waiting;
    return true;
  }
  SteadyDuration waited() {
    return onLoop(loop_, [&] { return st_->x->waited(); });
  }

  // True when the head (or its error) arrives within `d`.
  bool headWithin(SteadyDuration d) {
    MutexLock lock(st_->mu);
    auto until = std::chrono::steady_clock::now() + d;
    while (!st_->head) {
      if (!st_->cv.waitUntil(st_->mu, until)) return false;
    }
    return true;
  }

  size_t write(std::string data) {
    return onLoop(loop_, [&] {
      InCall call(*st_);
      return st_->x->writeBody(data);
    });
  }
  void end() {
    onLoop(loop_, [&] {
      InCall call(*st_);
      st_->x->endBody();
    });
  }
  size_t queued() {
    return onLoop(loop_, [&] { return st_->x->bodyQueued(); });
  }
  // Waits until onBodyWritten reported `n` bytes in all.
  bool writtenBecomes(size_t n) {
    MutexLock lock(st_->mu);
    auto until = std::chrono::steady_clock::now() + kBound;
    while (st_->written < n) {
      if (!st_->cv.waitUntil(st_->mu, until)) return false;
    }
    return st_->written == n;
  }

  // Calls readBody once with room for `n` bytes: its bytes (or error) when
  // it returned them at once; nothing when it will call back, which
  // readCalledBack then waits for.
  std::optional<Result<std::string>> readOnce(size_t n) {
    return onLoop(loop_, [&]() -> std::optional<Result<std::string>> {
      auto read = std::make_shared<PendingRead>();
      read->buf.resize(n);
      std::shared_ptr<State> st = st_;
      InCall call(*st);
      std::optional<Result<size_t>> got =
          st->x->readBody(read->buf.data(), n, [st, read](Result<size_t> r) {
            {
              MutexLock lock(st->mu);
              noteRun(*st);
              read->result.emplace(text(read->buf, r));
              st->cv.broadcast();
            }
            if (st->hooks.onRead) st->hooks.onRead(*st->x);
          });
      if (got) return text(read->buf, *got);
      MutexLock lock(st->mu);
      st->pending = read;
      return std::nullopt;
    });
  }
  std::optional<Result<std::string>> readCalledBack(SteadyDuration d) {
    MutexLock lock(st_->mu);
    auto until = std::chrono::steady_clock::now() + d;
    while (!st_->pending || !st_->pending->result) {
      if (!st_->cv.waitUntil(st_->mu, until)) return std::nullopt;
    }
    std::optional<Result<std::string>> out = std::move(st_->pending->result);
    st_->pending.reset();
    return out;
  }

  // The whole body, or the first error; read `piece` bytes at a time.
  Result<std::string> readAll(size_t piece = 16384) {
    std::string out;
    for (;;) {
      std::optional<Result<std::string>> got = readOnce(piece);
      if (!got) got = readCalledBack(kBound);
      if (!got) return Error("test: no body bytes within the bound");
      if (!got->ok()) return got->error();
      if ((*got)->empty()) return out;
      out += **got;
    }
  }

  // Ends the exchange.
  void close() {
    onLoop(loop_, [&] { closeOnLoop(); });
  }

  // The same, on the loop, for a test that does more on one turn of it.
  void closeOnLoop() {
    {
      InCall call(*st_);
      st_->x->close();
    }
    MutexLock lock(st_->mu);
    st_->closed = true;
  }
  // Reads the body to its end on the loop, when every read returns at once
  // (the whole body has arrived); false as soon as one would call back.
  bool readToEndOnLoop() {
    char buf[256];
    InCall call(*st_);
    for (;;) {
      std::optional<Result<size_t>> got = st_->x->readBody(buf, sizeof buf, [](Result<size_t>) {});
      if (!got || !got->ok()) return false;
      if (**got == 0) return true;
    }
  }

  // Handler calls (a read's callback included) after close().
  int late() {
    onLoop(loop_, [] {});  // whatever was due has run
    MutexLock lock(st_->mu);
    return st_->late;
  }
  // Handler calls that ran to their end.
  int handlerCalls() {
    MutexLock lock(st_->mu);
    return st_->handlerCalls;
  }

 private:
  struct PendingRead {
    std::vector<char> buf;  // the read's destination
    std::optional<Result<std::string>> result;
  };
  struct State {
    Mutex mu;
    CondVar cv;
    std::optional<Result<LocalResponseHead>> head GUARDED_BY(mu);
    size_t written GUARDED_BY(mu) = 0;
    bool closed GUARDED_BY(mu) = false;
    int late GUARDED_BY(mu) = 0;
    int handlerCalls GUARDED_BY(mu) = 0;
    int waiting GUARDED_BY(mu) = 0;      // onWaiting calls
    bool inCall GUARDED_BY(mu) = false;  // a call into the exchange is running
    int reentered GUARDED_BY(mu) = 0;    // handler runs within one
    std::shared_ptr<PendingRead> pending GUARDED_BY(mu);
    // On the loop only.
    std::shared_ptr<LocalExchange> x;
    Hooks hooks;
  };

  // Marks a call into the exchange for its scope.
  class InCall {
   public:
    explicit InCall(State& st) : st_(st) { set(true); }
    ~InCall() { set(false); }
    InCall(const InCall&) = delete;
    InCall& operator=(const InCall&) = delete;

   private:
    void set(bool on) {
      MutexLock lock(st_.mu);
      st_.inCall = on;
    }
    State& st_;
  };

  // Notes a handler's run: after close() it is late, within a call into
  // the exchange it breaks the exchange's contract.
  static void noteRun(State& st) REQUIRES(st.mu) {
    if (st.closed) st.late++;
    if (st.inCall) st.reentered++;
  }

  static Result<std::string> text(const std::vector<char>& buf, const Result<size_t>& got) {
    if (!got.ok()) return got.error();
    return std::string(buf.data(), *got);
  }

  EventLoop& loop_;
  std::shared_ptr<State> st_;
  std::vector<size_t> startTaken_;
};

LocalRequest request(int port, std::string method = "GET", std::string target = "/") {
  LocalRequest r;
  r.Method = std::move(method);
  r.Target = std::move(target);
  r.DialHost = "127.0.0.1";
  r.DialPort = port;
  r.Host = "localhost:" + std::to_string(port);
  return r;
}

// The status and the whole body, "ERROR: ..." on failure.
std::string outcome(SyncExchange& x) {
  Result<LocalResponseHead> head = x.head();
  if (!head.ok()) return "ERROR: " + head.error().message();
  Result<std::string> body = x.readAll();
  if (!body.ok()) return "ERROR: " + body.error().message();
  return std::to_string(head->Status) + " " + *body;
}

// Sends one request (with `body`, ended, for a request that has one) and
// reads its answer whole.
std::string fetch(Client& c, LocalRequest req, std::vector<std::string> body = {}) {
  bool hasBody = req.BodyKind != LocalBodyKind::None;
  SyncExchange x(c, std::move(req), std::move(body), hasBody);
  return outcome(x);
}

// A server that answers every request on a connection with `answer`.
TestServer::Handler answering(std::string answer) {
  return [answer](ServerConn& c, int) {
    while (c.readRequest()) c.write(answer);
  };
}

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(LocalHttp, WritesTheRequestAsFramed) {
  using Kind = LocalBodyKind;
  struct Case {
    const char* name;
    std::string method;
    HeaderPairs headers;
    Kind kind;
    int64_t length;
    std::vector<std::string> pieces;  // the body, handed in with the start and ended
    std::string want;                 // after the request line's "METHOD / HTTP/1.1\r\n"
  };
  const Case cases[] = {
      {"get, headers in order",
       "GET",
       {{"Accept", "*/*"}, {"X-Two", "1"}, {"X-Two", "2"}, {"host", "evil"}},
       Kind::None,
       0,
       {},
       "Host: h\r\nAccept: */*\r\nX-Two: 1\r\nX-Two: 2\r\n\r\n"},
      {"post without body", "POST", {}, Kind::None, 0, {}, "Host: h\r\nContent-Length: 0\r\n\r\n"},
      {"delete without body", "DELETE", {}, Kind::None, 0, {}, "Host: h\r\n\r\n"},
      {"declared length",
       "POST",
       {{"X-A", "1"}},
       Kind::Length,
       5,
       {"hel", "lo"},
       "Host: h\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello"},
      {"declared length zero",
       "POST",
       {},
       Kind::Length,
       0,
       {},
       "Host: h\r\nContent-Length: 0\r\n\r\n"},
      {"unknown length, chunked",
       "POST",
       {},
       Kind::Unknown,
       0,
       {"hello", " world"},
       "Host: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"unknown length, empty post",
       "POST",
       {},
       Kind::Unknown,
       0,
       {},
       "Host: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"empty get body", "GET", {}, Kind::Unknown, 0, {}, "Host: h\r\n\r\n"},
      {"empty delete body", "DELETE", {}, Kind::Unknown, 0, {}, "Host: h\r\n\r\n"},
      {"empty options body", "OPTIONS", {}, Kind::Unknown, 0, {}, "Host: h\r\n\r\n"},
      {"empty propfind body", "PROPFIND", {}, Kind::Unknown, 0, {}, "Host: h\r\n\r\n"},
      {"empty search body", "SEARCH", {}, Kind::Unknown, 0, {}, "Host: h\r\n\r\n"},
      {"empty head body", "HEAD", {}, Kind::Unknown, 0, {}, "Host: h\r\n\r\n"},
      {"get with a body",
       "GET",
       {},
       Kind::Unknown,
       0,
       {"abc"},
       "Host: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = c.method + " /p?q=1 HTTP/1.1\r\n" + c.want;
    std::string got;
    std::string after;
    Notification served;
    {
      TestServer server([&](ServerConn& conn, int) {
        got = conn.readN(want.size()).value_or("(short)");
        conn.write("HTTP/1.1 204 No Content\r\n\r\n");
        after = conn.readToEnd();
        served.notify();
      });
      Client client;
      LocalRequest req = request(server.port(), c.method, "/p?q=1");
      req.Host = "h";
      req.Headers = c.headers;
      req.BodyKind = c.kind;
      req.ContentLength = c.length;
      EXPECT_EQ(fetch(client, std::move(req), c.pieces), "204 ");
      EXPECT_EQ(client.idleCount(), 1u);
      client.reset();  // closes the idle connection: the server reads its end
      EXPECT_TRUE(served.waitFor(kBound));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(after, "");
  }
}

TEST(LocalHttp, AnEmptyLookingBodyIsAwaitedBeforeTheHeadGoesOut) {
  struct Case {
    const char* name;
    std::string piece;  // written once the head arrived; then the end
    std::string wantBody;
  };
  const Case cases[] = {
      {"a byte comes late", "hi", "2\r\nhi\r\n0\r\n\r\n"},
      {"the end comes late", "", "0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notification bodyIn;
    Notification headIn;
    std::string head;
    std::string body;
    std::chrono::steady_clock::time_point headAt;
    TestServer server([&](ServerConn& conn, int) {
      head = conn.readUntil("\r\n\r\n").value_or("");
      headAt = std::chrono::steady_clock::now();
      headIn.notify();
      body = conn.readUntil("0\r\n\r\n").value_or("(none)");
      bodyIn.notify();
      conn.write(kOk);
    });
    Client client;
    LocalRequest req = request(server.port());
    req.Host = "h";
    req.BodyKind = LocalBodyKind::Unknown;
    auto start = std::chrono::steady_clock::now();
    SyncExchange x(client, std::move(req));
    ASSERT_TRUE(headIn.waitFor(kBound));
    EXPECT_GE(headAt - start, 190ms);
    EXPECT_EQ(head, "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    if (!c.piece.empty()) x.write(c.piece);
    x.end();
    EXPECT_EQ(outcome(x), "200 ok");
    ASSERT_TRUE(bodyIn.waitFor(kBound));
    EXPECT_EQ(body, c.wantBody);
  }
}

TEST(LocalHttp, AHeadAndTheFirstBodyBytesGoOutInOneWrite) {
  struct Case {
    const char* name;
    bool kept;         // a kept connection carries the request; else a new one
    size_t wantTaken;  // what writeBody returns
  };
  const Case cases[] = {
      // The connection is there at once: the head waits for the bytes
      // handed in on the same turn and both go in one write.
      {"kept connection", true, 5},
      // The bytes wait, copied, for the connection; onBodyWritten reports them.
      {"new connection", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notification firstIn;
    std::string first;  // the server's first read of the request
    TestServer server([&](ServerConn& conn, int) {
      if (c.kept) {
        if (!conn.readRequest()) return;
        conn.write(kOk);
      }
      first = conn.readOnce();
      firstIn.notify();
      conn.write(kOk);
      conn.readToEnd();
    });
    Client client;
    if (c.kept) {
      ASSERT_EQ(fetch(client, request(server.port())), "200 ok");
    }
    LocalRequest req = request(server.port(), "PUT");
    req.Host = "h";
    req.BodyKind = LocalBodyKind::Length;
    req.ContentLength = 5;
    SyncExchange x(client, std::move(req), {"hello"});
    ASSERT_EQ(x.startTaken(), std::vector<size_t>{c.wantTaken});
    x.end();
    EXPECT_EQ(outcome(x), "200 ok");
    EXPECT_TRUE(x.writtenBecomes(5 - c.wantTaken));
    EXPECT_EQ(x.queued(), 0u);
    ASSERT_TRUE(firstIn.waitFor(kBound));
    EXPECT_EQ(first, "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(server.accepted(), 1);
  }
}

TEST(LocalHttp, BodyBytesTheSocketDoesNotTakeAreQueuedAndReportedOnceWritten) {
  const size_t kPiece = 1 << 20;
  Notification headIn;
  Notification readNow;
  Notification bodyIn;
  std::string body;  // what the server read of the body, decoded
  TestServer server([&](ServerConn& conn, int) {
    if (!conn.readUntil("\r\n\r\n")) return;
    headIn.notify();
    // Reads nothing more until the client's queue has grown.
    if (!readNow.waitFor(kBound)) return;
    std::optional<std::string> chunks = conn.readUntil("\r\n0\r\n\r\n");
    if (!chunks) return;
    // Undo the chunked coding.
    std::string_view in = *chunks;
    while (!in.empty()) {
      size_t eol = in.find("\r\n");
      size_t n = std::stoul(std::string(in.substr(0, eol)), nullptr, 16);
      if (n == 0) break;
      body.append(in.substr(eol + 2, n));
      in.remove_prefix(eol + 2 + n + 2);
    }
    bodyIn.notify();
    conn.write(kOk);
    conn.readToEnd();
  });
  Client client;
  LocalRequest req = request(server.port(), "POST");
  req.BodyKind = LocalBodyKind::Unknown;
  SyncExchange x(client, std::move(req));
  ASSERT_TRUE(headIn.waitFor(kBound));
  std::string want;
  size_t takenAtOnce = 0;
  // Pieces of distinct bytes until the socket takes one only in part.
  for (int i = 0; i < 64 && x.queued() == 0; i++) {
    std::string piece(kPiece, static_cast<char>('a' + i % 26));
    want += piece;
    takenAtOnce += x.write(piece);
  }
  size_t queued = x.queued();
  ASSERT_GT(queued, 0u) << "the socket took 64 MiB without the server reading";
  EXPECT_EQ(takenAtOnce + queued, want.size());
  // Behind the queue, a piece is taken whole into it.
  std::string last(kPiece, 'z');
  want += last;
  EXPECT_EQ(x.write(last), 0u);
  EXPECT_EQ(x.queued(), queued + kPiece);
  x.end();
  readNow.notify();
  EXPECT_EQ(outcome(x), "200 ok");
  EXPECT_TRUE(x.writtenBecomes(want.size() - takenAtOnce));
  EXPECT_EQ(x.queued(), 0u);
  ASSERT_TRUE(bodyIn.waitFor(kBound));
  EXPECT_TRUE(body == want) << body.size() << " of " << want.size() << " bytes";
}

TEST(LocalHttp, KeepsAConnectionForTheNextRequest) {
  std::vector<std::string> seen;
  Mutex mu;
  TestServer server([&](ServerConn& c, int) {
    while (auto r = c.readRequest()) {
      {
        MutexLock lock(mu);
        seen.push_back(*r);
      }
      c.write(kOk);
    }
  });
  Client client;
  LocalRequest post = request(server.port(), "POST");
  post.BodyKind = LocalBodyKind::Length;
  post.ContentLength = 3;
  EXPECT_EQ(fetch(client, std::move(post), {"abc"}), "200 ok");
  EXPECT_EQ(fetch(client, request(server.port())), "200 ok");
  EXPECT_EQ(fetch(client, request(server.port())), "200 ok");
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(client.idleCount(), 1u);
  client.reset();
  MutexLock lock(mu);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(LocalHttp, DoesNotReuseAConnectionThatCannotCarryAnotherRequest) {
  struct Case {
    const char* name;
    std::string answer;
    bool closeAfter;  // the server closes after answering
    bool readBody;    // the client reads the answer's body before closing it
    HeaderPairs headers;
  };
  const Case cases[] = {
      {"connection: close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       false,
       true,
       {}},
      {"delimited by the close", "HTTP/1.1 200 OK\r\n\r\nok", true, true, {}},
      {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true, {}},
      {"body not read", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false, {}},
      {"request asked to close", kOk, false, true, {{"Connection", "keep-alive, Close"}}},
      {"bytes behind the answer", std::string(kOk) + "HTTP/1.1 200 OK\r\n", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](ServerConn& conn, int) {
      while (conn.readRequest()) {
        conn.write(c.answer);
        if (c.closeAfter) conn.close();
      }
    });
    Client client;
    for (int i = 0; i < 2; i++) {
      LocalRequest req = request(server.port());
      req.Headers = c.headers;
      SyncExchange x(client, std::move(req));
      Result<LocalResponseHead> head = x.head();
      ASSERT_TRUE(head.ok()) << head.error().message();
      if (c.readBody) {
        Result<std::string> body = x.readAll();
        ASSERT_TRUE(body.ok()) << body.error().message();
        EXPECT_EQ(*body, "ok");
      }
    }
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(client.idleCount(), 0u);
  }
}

TEST(LocalHttp, ABodyOfTheWrongLengthFailsAndClosesTheConnection) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool atStart;  // handed in with the start, before there is a connection
    std::string wantSent;
    std::string wantError;
  };
  const Case cases[] = {
      {"short", {"ab", "c"}, false, "abc", "request body: ended after 3 of 5 bytes"},
      {"long", {"abcdefgh"}, false, "abcde", "request body: longer than its length of 5 bytes"},
      {"long in a second piece",
       {"abcde", "f"},
       false,
       "abcde",
       "request body: longer than its length of 5 bytes"},
      // Nothing of a request known to be wrong goes out.
      {"short before the connection", {"abc"}, true, "", "request body: ended after 3 of 5 bytes"},
      {"long before the connection",
       {"abcdefgh"},
       true,
       "",
       "request body: longer than its length of 5 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sent;
    Notification headIn;
    Notification served;
    {
      TestServer server([&](ServerConn& conn, int) {
        if (conn.readUntil("\r\n\r\n")) headIn.notify();
        sent = conn.readToEnd();  // no answer: the client must give up by itself
        served.notify();
      });
      Client client;
      LocalRequest req = request(server.port(), "PUT");
      req.BodyKind = LocalBodyKind::Length;
      req.ContentLength = 5;
      {
        std::vector<std::string> atStart;
        if (c.atStart) atStart = c.pieces;
        SyncExchange x(client, std::move(req), atStart, c.atStart);
        if (!c.atStart) {
          ASSERT_TRUE(headIn.waitFor(kBound));
          for (const std::string& piece : c.pieces) x.write(piece);
          x.end();
        }
        Result<LocalResponseHead> head = x.head();
        ASSERT_FALSE(head.ok());
        EXPECT_EQ(head.error().message(), c.wantError);
        if (!c.atStart) {
          EXPECT_EQ(client.idleCount(), 0u);
        }
      }
      client.reset();
      EXPECT_TRUE(served.waitFor(kBound));
      EXPECT_EQ(headIn.notified(), !c.atStart);
    }
    // The server read to the end: the connection was closed, and nothing
    // beyond the declared length reached it.
    EXPECT_EQ(sent, c.wantSent);
  }
}

TEST(LocalHttp, AnAnswerBeforeTheWholeBodyDoesNotWaitForIt) {
  struct Case {
    const char* name;
    LocalBodyKind kind;
    bool large;  // the body is written until the socket takes no more; else one piece
  };
  const Case cases[] = {
      {"large declared body", LocalBodyKind::Length, true},
      {"large chunked body", LocalBodyKind::Unknown, true},
      {"body still coming", LocalBodyKind::Unknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notification headIn;
    Notification done;
    TestServer server([&](ServerConn& conn, int) {
      (void)conn.readUntil("\r\n\r\n");
      headIn.notify();
      // Answers at once and reads nothing of the body.
      conn.write("HTTP/1.1 413 Too Large\r\nContent-Length: 3\r\n\r\nbig");
      done.waitFor(kBound);
    });
    Client client;
    LocalRequest req = request(server.port(), "POST");
    req.BodyKind = c.kind;
    req.ContentLength = int64_t{1} << 32;
    SyncExchange x(client, std::move(req));
    ASSERT_TRUE(headIn.waitFor(kBound));
    x.write("first");
    for (int i = 0; c.large && i < 64 && x.queued() == 0; i++) x.write(std::string(1 << 20, 'x'));
    if (c.large) {
      EXPECT_GT(x.queued(), 0u);
    }
    EXPECT_EQ(outcome(x), "413 big");
    // The exchange lets go of the body: nothing stays queued for a
    // connection that is gone, and more of it is not kept.
    EXPECT_EQ(x.queued(), 0u);
    x.write("more");
    EXPECT_EQ(x.queued(), 0u);
    EXPECT_EQ(client.idleCount(), 0u);
    done.notify();
  }
}

// A listening socket on a free loopback port with `backlog`; its port in
// `port`. For the cases that need the socket calls themselves.
int rawListener(int backlog, int& port) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(l, backlog), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return l;
}

// A loopback port whose accept queue is full, so that a connect to it hangs.
class HangingPort {
 public:
  HangingPort() {
    listener_ = rawListener(0, port_);
    for (int i = 0; i < 16 && !full_; i++) {
      auto c = dialTcp("127.0.0.1", std::to_string(port_), deadlineIn(300ms));
      if (c.ok()) {
        fillers_.push_back(std::move(*c));
      } else {
        full_ = isTimeout(c.error());
      }
    }
  }
  ~HangingPort() {
    fillers_.clear();
    ::close(listener_);
  }
  bool full() const { return full_; }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<std::unique_ptr<TcpConn>> fillers_;
};

TEST(LocalHttp, ClosingEndsTheExchangeAtEveryStage) {
  enum class Stage { Connect, WaitForConnection, BodyStart, RequestBody, Head, ResponseBody };
  struct Case {
    const char* name;
    Stage stage;
  };
  const Case cases[] = {
      {"connect", Stage::Connect},
      {"waiting for a free connection", Stage::WaitForConnection},
      {"waiting for the body to start", Stage::BodyStart},
      {"request body", Stage::RequestBody},
      {"response head", Stage::Head},
      {"response body", Stage::ResponseBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HangingPort> hanging;
    if (c.stage == Stage::Connect) {
      hanging.emplace();
      if (!hanging->full()) {
        ADD_FAILURE() << "could not make a connect hang on this system";
        continue;
      }
    }
    Notification reached;
    Notification release;
    Notification ended;
    std::string rest;  // what the server read once the stage was reached
    TestServer server([&](ServerConn& conn, int) {
      switch (c.stage) {
        case Stage::Connect:
          return;
        case Stage::WaitForConnection:
          // The one connection the host may have serves the request that
          // holds it, then whatever comes.
          (void)conn.readRequest();
          reached.notify();
          release.waitFor(kBound);
          conn.write(kOk);
          while (conn.readRequest()) conn.write(kOk);
          return;
        case Stage::BodyStart:
          // A first request leaves the connection idle for the one closed.
          (void)conn.readRequest();
          conn.write(kOk);
          break;
        case Stage::RequestBody:
          (void)conn.readUntil("1\r\na\r\n");
          break;
        case Stage::Head:
          (void)conn.readRequest();
          break;
        case Stage::ResponseBody:
          (void)conn.readRequest();
          conn.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
          break;
      }
      reached.notify();
      release.waitFor(kBound);
      conn.write(kOk);
      rest = conn.readToEnd();
      ended.notify();
    });
    LocalTransportOptions opts;
    opts.Pool.MaxConnsPerHost = 1;
    // The probe waits longer than the test.
    opts.BodyProbeWait = 2 * kBound;
    Client client(opts);
    std::optional<SyncExchange> holder;
    if (c.stage == Stage::WaitForConnection) {
      // Takes the only connection the host may have.
      holder.emplace(client, request(server.port()));
      ASSERT_TRUE(reached.waitFor(kBound));
    }
    if (c.stage == Stage::BodyStart) {
      ASSERT_EQ(fetch(client, request(server.port())), "200 ok");
    }
    LocalRequest req = request(c.stage == Stage::Connect ? hanging->port() : server.port());
    if (c.stage == Stage::RequestBody) {
      req.Method = "PUT";
      req.BodyKind = LocalBodyKind::Unknown;
    } else if (c.stage == Stage::BodyStart) {
      req.BodyKind = LocalBodyKind::Unknown;
    }
    {
      SyncExchange x(client, std::move(req));
      if (c.stage == Stage::RequestBody) x.write("a");
      if (c.stage != Stage::Connect && c.stage != Stage::WaitForConnection) {
        ASSERT_TRUE(reached.waitFor(kBound));
      }
      if (c.stage == Stage::ResponseBody) {
        ASSERT_TRUE(x.head().ok());
        // Reads what is there, then waits for more.
        std::string got;
        for (int i = 0; i < 10 && got.size() < 3; i++) {
          std::optional<Result<std::string>> r = x.readOnce(100);
          if (!r) r = x.readCalledBack(kBound);
          ASSERT_TRUE(r && r->ok());
          got += **r;
        }
        EXPECT_EQ(got, "abc");
        ASSERT_FALSE(x.readOnce(100).has_value());
      } else {
        // The exchange is stuck where the case put it.
        EXPECT_FALSE(x.headWithin(50ms));
      }
      x.close();
      release.notify();
      if (holder) {
        EXPECT_EQ(outcome(*holder), "200 ok");
        holder.reset();
      }
      if (c.stage != Stage::Connect && c.stage != Stage::WaitForConnection) {
        // The connection was closed, with nothing more sent on it.
        ASSERT_TRUE(ended.waitFor(kBound));
        EXPECT_EQ(rest, "");
      }
      // Nothing more happened: no handler and no read's callback ran.
      EXPECT_EQ(x.late(), 0);
      EXPECT_FALSE(x.readCalledBack(0ms).has_value());
    }
    EXPECT_EQ(client.idleCount(), c.stage == Stage::WaitForConnection ? 1u : 0u);
    if (c.stage == Stage::WaitForConnection) {
      // The host's one connection is free for the next request.
      EXPECT_EQ(fetch(client, request(server.port())), "200 ok");
      EXPECT_EQ(server.accepted(), 1);
    }
  }
}

TEST(LocalHttp, AnExchangeClosedFromItsOwnHandlerStopsThere) {
  enum class Where { Head, BodyWritten, BodyRead };
  struct Case {
    const char* name;
    Where where;
    std::string answer;
    size_t wantIdle;
  };
  const Case cases[] = {
      // The answer was complete with its head: its connection is kept.
      {"head of an answer without body", Where::Head, "HTTP/1.1 204 No Content\r\n\r\n", 1},
      {"head of an answer with a body", Where::Head,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0},
      {"body bytes written", Where::BodyWritten, kOk, 0},
      // The read took the body's last bytes: the connection went back first.
      {"a body read's callback", Where::BodyRead, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notification more;
    TestServer server([&](ServerConn& conn, int) {
      while (conn.readRequest()) {
        conn.write(c.answer);
        if (c.where == Where::BodyRead && more.waitFor(kBound)) conn.write("llo");
      }
    });
    Client client;
    LocalRequest req = request(server.port(), "PUT");
    Hooks hooks;
    std::vector<std::string> body;
    auto close = [](LocalExchange& x) { x.close(); };
    switch (c.where) {
      case Where::Head:
        hooks.onHead = close;
        break;
      case Where::BodyWritten:
        // Bytes handed in before the connection is there are reported once
        // they went.
        req.BodyKind = LocalBodyKind::Length;
        req.ContentLength = 3;
        body = {"abc"};
        hooks.onBodyWritten = close;
        break;
      case Where::BodyRead:
        hooks.onRead = close;
        break;
    }
    {
      SyncExchange x(client, std::move(req), body, !body.empty(), hooks);
      if (c.where == Where::BodyWritten) {
        EXPECT_TRUE(x.writtenBecomes(3));
      } else {
        ASSERT_TRUE(x.head().ok());
      }
      if (c.where == Where::BodyRead) {
        std::optional<Result<std::string>> got = x.readOnce(100);
        if (!got) got = x.readCalledBack(kBound);
        ASSERT_TRUE(got && got->ok());
        EXPECT_EQ(**got, "he");
        // The next read waits; its callback closes the exchange.
        ASSERT_FALSE(x.readOnce(100).has_value());
        more.notify();
        got = x.readCalledBack(kBound);
        ASSERT_TRUE(got && got->ok());
        EXPECT_EQ(**got, "llo");
      } else {
        // The handler ran to its end, and nothing ran after it.
        EXPECT_TRUE(eventually(client.loop(), [&] { return x.handlerCalls() == 1; }));
      }
      x.close();
      EXPECT_EQ(x.late(), 0);
      EXPECT_EQ(x.handlerCalls(), 1);
      EXPECT_EQ(client.idleCount(), c.wantIdle);
    }
    // The transport goes on as before.
    EXPECT_EQ(fetch(client, request(server.port())).substr(0, 3), c.answer.substr(9, 3));
  }
}

TEST(LocalHttp, SkipsInterimAnswers) {
  TestServer server(
      answering("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                "HTTP/1.1 201 Created\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok"));
  Client client;
  SyncExchange x(client, request(server.port()));
  Result<LocalResponseHead> head = x.head();
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->Status, 201);
  EXPECT_EQ(head->Reason, "Created");
  EXPECT_EQ(head->Headers, (HeaderPairs{{"X-A", "1"}, {"Content-Length", "2"}}));
  EXPECT_EQ(head->ContentLength, 2);
  EXPECT_FALSE(head->Chunked);
  EXPECT_FALSE(head->NoBody);
  Result<std::string> body = x.readAll();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "ok");
}

TEST(LocalHttp, AnswersWithoutBodyEndAtOnceAndKeepTheConnection) {
  struct Case {
    const char* name;
    std::string method;
    std::string answer;
    int status;
  };
  const Case cases[] = {
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200},
      {"204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204},
      {"304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 304},
      {"zero length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(answering(c.answer));
    Client client;
    for (int i = 0; i < 2; i++) {
      SyncExchange x(client, request(server.port(), c.method));
      Result<LocalResponseHead> head = x.head();
      ASSERT_TRUE(head.ok()) << head.error().message();
      EXPECT_EQ(head->Status, c.status);
      EXPECT_TRUE(head->NoBody);
      EXPECT_EQ(head->ContentLength, 0);
      // Handed back before the body was read or the exchange closed: it
      // was complete at once.
      EXPECT_EQ(client.idleCount(), 1u);
      std::optional<Result<std::string>> got = x.readOnce(16);
      ASSERT_TRUE(got && got->ok());
      EXPECT_EQ(**got, "");
    }
    EXPECT_EQ(server.accepted(), 1);
  }
}

TEST(LocalHttp, ABodyThatArrivedWithItsHeadIsReadAtOnceAndFreesTheConnection) {
  struct Case {
    const char* name;
    std::string head;
    std::string body;   // sent behind the head in the same write
    std::string later;  // sent once the client has looked
    bool whole;         // the whole body comes at once
  };
  const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const Case cases[] = {
      {"whole", lengthHead, "hello", "", true},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", "", "", true},
      {"still coming", lengthHead, "he", "llo", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notification looked;
    TestServer server([&](ServerConn& conn, int) {
      if (!conn.readRequest()) return;
      conn.write(c.head + c.body);
      if (!looked.waitFor(kBound)) return;
      conn.write(c.later);
      conn.readToEnd();
    });
    Client client;
    SyncExchange x(client, request(server.port()));
    Result<LocalResponseHead> head = x.head();
    ASSERT_TRUE(head.ok()) << head.error().message();
    if (c.whole) {
      // The head and the body may have been read apart: wait for the body.
      std::optional<Result<std::string>> got = x.readOnce(65536);
      if (!got) got = x.readCalledBack(kBound);
      ASSERT_TRUE(got && got->ok());
      EXPECT_EQ(**got, c.body);
      // Complete: the connection went back to the pool, and the end reads at
      // once.
      EXPECT_EQ(client.idleCount(), 1u);
      std::optional<Result<std::string>> after = x.readOnce(8);
      ASSERT_TRUE(after && after->ok());
      EXPECT_EQ(**after, "");
      looked.notify();
    } else {
      looked.notify();
      Result<std::string> body = x.readAll();
      ASSERT_TRUE(body.ok()) << body.error().message();
      EXPECT_EQ(*body, "hello");
    }
  }
}

TEST(LocalHttp, ReadsABodyAtOnceWhenItIsThereAndByCallbackOtherwise) {
  struct Case {
    const char* name;
    std::string head;
    std::string first;  // sent with the head
    std::string later;  // sent once the client waits for it
    bool closeAfter;    // the server then closes: the body's end
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", "abc", "def", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n",
       "3\r\ndef\r\n0\r\n\r\n", false},
      {"until the close", "HTTP/1.1 200 OK\r\n\r\n", "abc", "def", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notification waiting;
    TestServer server([&](ServerConn& conn, int) {
      if (!conn.readRequest()) return;
      conn.write(c.head + c.first);
      if (!waiting.waitFor(kBound)) return;
      conn.write(c.later);
      if (c.closeAfter) return;
      conn.readToEnd();
    });
    Client client;
    SyncExchange x(client, request(server.port()));
    ASSERT_TRUE(x.head().ok());
    // The head and the first bytes came in one write, but may have been
    // read apart.
    std::optional<Result<std::string>> got = x.readOnce(100);
    if (!got) got = x.readCalledBack(kBound);
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(**got, "abc");
    // Nothing is there: the read calls back once bytes came.
    ASSERT_FALSE(x.readOnce(100).has_value());
    waiting.notify();
    got = x.readCalledBack(kBound);
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(**got, "def");
    // The end: at once when the framing says so, by callback for the close.
    got = x.readOnce(100);
    EXPECT_EQ(got.has_value(), !c.closeAfter);
    if (!got) got = x.readCalledBack(kBound);
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(**got, "");
    EXPECT_EQ(client.idleCount(), c.closeAfter ? 0u : 1u);
  }
}

TEST(LocalHttp, ReadsAChunkedAnswer) {
  const std::string big(100000, 'b');
  struct Case {
    const char* name;
    std::string chunks;
    std::string want;
  };
  const Case cases[] = {
      {"extensions and a trailer", "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       "hello world"},
      {"a chunk larger than a read", "186a0\r\n" + big + "\r\n0\r\n\r\n", big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(
        answering("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks));
    Client client;
    for (int i = 0; i < 2; i++) {
      SyncExchange x(client, request(server.port()));
      Result<LocalResponseHead> head = x.head();
      ASSERT_TRUE(head.ok()) << head.error().message();
      EXPECT_TRUE(head->Chunked);
      EXPECT_EQ(head->ContentLength, -1);
      Result<std::string> body = x.readAll(4096);
      ASSERT_TRUE(body.ok()) << body.error().message();
      EXPECT_TRUE(*body == c.want) << body->size() << " bytes";
    }
    EXPECT_EQ(server.accepted(), 1);
  }
}

TEST(LocalHttp, AResetInTheBodyFailsTheRead) {
  int port = 0;
  int l = rawListener(1, port);
  // A server on the socket calls: the connection must end with a reset
  // alone, not a FIN before it.
  std::thread server([l] {
    pollfd p{l, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    int s = ::accept(l, nullptr, nullptr);
    timeval bound{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string in;
    char buf[1024];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(s, buf, sizeof buf, 0);
      if (got <= 0) break;
      in.append(buf, static_cast<size_t>(got));
    }
    std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
    (void)::send(s, answer.data(), answer.size(), MSG_NOSIGNAL);
    linger lg{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(s);
  });
  Client client;
  SyncExchange x(client, request(port));
  Result<LocalResponseHead> head = x.head();
  server.join();
  ::close(l);
  Error err = head.ok() ? Error("") : head.error();
  if (head.ok()) {
    Result<std::string> body = x.readAll();
    ASSERT_FALSE(body.ok());
    err = body.error();
    // Later reads give the same error.
    std::optional<Result<std::string>> again = x.readOnce(4);
    ASSERT_TRUE(again && !again->ok());
    EXPECT_EQ(again->error().message(), err.message());
  }
  EXPECT_NE(err.message().find("connection reset by peer"), std::string::npos) << err.message();
  EXPECT_NE(findKind(err, ErrorKind::Reset), nullptr);
  EXPECT_EQ(client.idleCount(), 0u);
}

TEST(LocalHttp, ABodyThatCannotBeReadFailsInPlainWords) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    bool closeAfter;    // the server closes after answering; else it waits
    std::string body;   // read before the error
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, "short",
       "reading the response body: unexpected EOF"},
      {"chunks cut short", chunked + "5\r\nhel", true, "hel",
       "reading the response body: unexpected EOF"},
      {"bad chunk size", chunked + "zz\r\nhello\r\n", false, "",
       "reading the response body: malformed HTTP response: "},
      {"bad chunk size behind a whole chunk", chunked + "5\r\nhello\r\nzz\r\n", false, "hello",
       "reading the response body: malformed HTTP response: "},
      // The chunk line fills the connection's buffer without ending.
      {"chunk line longer than the buffer", chunked + "5;" + std::string(70000, 'x'), false, "",
       "reading the response body: malformed HTTP response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notification done;
    TestServer server([&](ServerConn& conn, int) {
      if (!conn.readRequest()) return;
      conn.write(c.answer);
      if (!c.closeAfter) done.waitFor(kBound);
    });
    Client client;
    SyncExchange x(client, request(server.port()));
    ASSERT_TRUE(x.head().ok());
    std::string body;
    Result<std::string> got = std::string();
    while (got.ok()) {
      std::optional<Result<std::string>> r = x.readOnce(4096);
      if (!r) r = x.readCalledBack(kBound);
      ASSERT_TRUE(r.has_value());
      got = std::move(*r);
      if (got.ok() && got->empty()) break;
      if (got.ok()) body += *got;
    }
    ASSERT_FALSE(got.ok()) << "the body ended without an error";
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error) << got.error().message();
    // Later reads give the same error, at once.
    std::optional<Result<std::string>> again = x.readOnce(16);
    ASSERT_TRUE(again && !again->ok());
    EXPECT_EQ(again->error().message(), got.error().message());
    EXPECT_EQ(client.idleCount(), 0u);
    done.notify();
  }
}

TEST(LocalHttp, AFurtherRequestWaitsForAFreeConnectionToItsHost) {
  // Each request is answered once the test lets it through.
  Mutex mu;
  CondVar cv;
  int arrived = 0;  // guarded by mu
  int allowed = 0;  // guarded by mu
  auto handler = [&](ServerConn& conn, int) {
    while (conn.readRequest()) {
      MutexLock lock(mu);
      int mine = arrived++;
      cv.broadcast();
      auto until = std::chrono::steady_clock::now() + kBound;
      while (allowed <= mine) {
        if (!cv.waitUntil(mu, until)) break;
      }
      conn.write(kOk);
    }
  };
  auto waitArrived = [&](int n) {
    MutexLock lock(mu);
    auto until = std::chrono::steady_clock::now() + kBound;
    while (arrived < n) {
      if (!cv.waitUntil(mu, until)) break;
    }
    return arrived;
  };
  auto allow = [&](int n) {
    MutexLock lock(mu);
    allowed = n;
    cv.broadcast();
  };
  TestServer server(handler);
  TestServer other(answering(kOk));
  LocalTransportOptions opts;
  opts.Pool.MaxConnsPerHost = 2;
  Client client(opts);
  SyncExchange first(client, request(server.port()));
  SyncExchange second(client, request(server.port()));
  ASSERT_EQ(waitArrived(2), 2);
  SyncExchange third(client, request(server.port()));
  // Another host is not held up.
  EXPECT_EQ(fetch(client, request(other.port())), "200 ok");
  EXPECT_FALSE(third.headWithin(50ms));
  EXPECT_EQ(server.accepted(), 2);
  // The request that arrived first is answered, whichever of the two it is.
  allow(1);
  ASSERT_TRUE(
      eventually(client.loop(), [&] { return first.headWithin(0ms) || second.headWithin(0ms); }));
  bool firstWent = first.headWithin(0ms);
  SyncExchange& answered = firstWent ? first : second;
  SyncExchange& waiting = firstWent ? second : first;
  EXPECT_EQ(outcome(answered), "200 ok");
  // The connection that came free carries the third request.
  ASSERT_EQ(waitArrived(3), 3);
  EXPECT_EQ(server.accepted(), 2);
  allow(3);
  EXPECT_EQ(outcome(waiting), "200 ok");
  EXPECT_EQ(outcome(third), "200 ok");
}

TEST(LocalHttp, AWaiterClosedAsAConnectionComesFreeLeavesItToTheNext) {
  TestServer server(answering(kOk));
  LocalTransportOptions opts;
  opts.Pool.MaxConnsPerHost = 1;
  Client client(opts);
  SyncExchange holder(client, request(server.port()));
  ASSERT_TRUE(holder.head().ok());
  SyncExchange waiter(client, request(server.port()));
  EXPECT_FALSE(waiter.headWithin(50ms));
  // On one turn of the loop: the holder's answer ends, which hands the
  // connection to the waiter, and the waiter is closed.
  ASSERT_TRUE(eventually(client.loop(), [&] {
    if (!holder.readToEndOnLoop()) return false;
    waiter.closeOnLoop();
    return true;
  }));
  EXPECT_EQ(waiter.late(), 0);
  // The host's one connection serves the next request.
  EXPECT_EQ(fetch(client, request(server.port())), "200 ok");
  EXPECT_EQ(server.accepted(), 1);
}

TEST(LocalHttp, AKeptConnectionClosedByTheServerIsRetriedOnlyWithoutBody) {
  using Kind = LocalBodyKind;
  struct Case {
    const char* name;
    Kind kind;
    std::vector<std::string> body;
    std::string want;  // prefix of the second fetch's outcome
    int accepted;
  };
  const Case cases[] = {
      {"no body: sent again", Kind::None, {}, "200 ok", 2},
      {"empty chunked body: sent again", Kind::Unknown, {}, "200 ok", 2},
      {"body: not sent again", Kind::Length, {"abc"}, "ERROR: reading the response: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([](ServerConn& conn, int i) {
      if (i > 0) {
        while (conn.readRequest()) conn.write(kOk);
        return;
      }
      (void)conn.readRequest();
      conn.write(kOk);
      // Takes the next request's head and goes away without a word.
      (void)conn.readUntil("\r\n\r\n");
      conn.close();
    });
    Client client;
    EXPECT_EQ(fetch(client, request(server.port())), "200 ok");
    LocalRequest req = request(server.port(), "POST");
    req.BodyKind = c.kind;
    req.ContentLength = 3;
    std::string got = fetch(client, std::move(req), c.body);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    EXPECT_EQ(server.accepted(), c.accepted);
  }
}

TEST(LocalHttp, AnIdleConnectionTheServerClosesIsDroppedAtOnce) {
  Notification closed;
  TestServer server([&](ServerConn& conn, int i) {
    (void)conn.readRequest();
    conn.write(kOk);
    if (i == 0) {
      conn.close();
      closed.notify();
      return;
    }
    while (conn.readRequest()) conn.write(kOk);
  });
  Client client;
  EXPECT_EQ(fetch(client, request(server.port())), "200 ok");
  ASSERT_TRUE(closed.waitFor(kBound));
  // No request has to find out: the pool saw the end by itself.
  EXPECT_TRUE(client.idleCountBecomes(0));
  EXPECT_EQ(fetch(client, request(server.port())), "200 ok");
  EXPECT_EQ(server.accepted(), 2);
}

TEST(LocalHttp, ClosesAConnectionIdleForItsTime) {
  FakeClock clock;
  Notification ended;
  TestServer server([&](ServerConn& conn, int) {
    while (conn.readRequest()) conn.write(kOk);
    ended.notify();
  });
  Client client({}, clock);
  EXPECT_EQ(fetch(client, request(server.port())), "200 ok");
  EXPECT_EQ(client.idleCount(), 1u);
  clock.advance(89s);
  EXPECT_FALSE(ended.waitFor(50ms));
  EXPECT_EQ(client.idleCount(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(ended.waitFor(kBound));
  EXPECT_EQ(client.idleCount(), 0u);
  EXPECT_EQ(fetch(client, request(server.port())), "200 ok");
  EXPECT_EQ(server.accepted(), 2);
}

TEST(LocalHttp, KeepsNoMoreIdleConnectionsThanAllowed) {
  struct Case {
    const char* name;
    size_t maxIdle;
    size_t maxIdlePerHost;
    bool twoHosts;  // the two requests go to two servers; else to one
  };
  const Case cases[] = {
      {"per host", 256, 1, false},
      {"in all", 1, 256, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notification both;
    std::atomic<int> arrived{0};
    auto handler = [&](ServerConn& conn, int) {
      while (conn.readRequest()) {
        if (++arrived == 2) both.notify();
        both.waitFor(kBound);
        conn.write(kOk);
      }
    };
    TestServer a(handler);
    TestServer b(handler);
    LocalTransportOptions opts;
    opts.Pool.MaxIdle = c.maxIdle;
    opts.Pool.MaxIdlePerHost = c.maxIdlePerHost;
    Client client(opts);
    // Both requests hold a connection at once.
    SyncExchange x(client, request(a.port()));
    SyncExchange y(client, request(c.twoHosts ? b.port() : a.port()));
    EXPECT_EQ(outcome(x), "200 ok");
    EXPECT_EQ(outcome(y), "200 ok");
    EXPECT_EQ(a.accepted() + b.accepted(), 2);
    EXPECT_EQ(client.idleCount(), 1u);
  }
}

// Takes every free descriptor below a lowered limit, so that the next
// socket fails at once; gives them and the limit back when it goes.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    rlimit low = old_;
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 1024);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    limited_ = true;
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~NoFreeDescriptors() {
    for (int fd : fds_) ::close(fd);
    if (limited_) ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit old_{};
  bool limited_ = false;
  std::vector<int> fds_;
};

TEST(LocalHttp, ADialThatFailsAtOnceIsHeardFromTheLoop) {
  test::RefusedPort port;
  LocalTransportOptions opts;
  opts.Pool.MaxConnsPerHost = 1;
  Client client(opts);
  // A dial that fails the usual way, later; it also gives the loop what it
  // needs for sockets while there are descriptors to spare.
  auto refusedDial = [&] {
    SyncExchange y(client, request(port.port()));
    Result<LocalResponseHead> head = y.head();
    ASSERT_FALSE(head.ok());
    EXPECT_NE(head.error().message().find("connection refused"), std::string::npos)
        << head.error().message();
  };
  refusedDial();
  std::optional<SyncExchange> x;
  {
    // The connection's socket cannot be made: the dial fails before start()
    // returns, and its owner still hears of it only later.
    NoFreeDescriptors none;
    x.emplace(client, request(port.port()));
  }
  Result<LocalResponseHead> head = x->head();
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().message().rfind("dial tcp 127.0.0.1:" + port.str() + ": ", 0), 0u)
      << head.error().message();
  EXPECT_NE(head.error().message().find("open files"), std::string::npos) << head.error().message();
  x.reset();
  // The host's one slot is free again: the next dial goes ahead.
  refusedDial();
}

// A server that refuses connections is dialled again while the wait lasts:
// the exchange goes on once it listens, fails with the refusal once the wait
// is spent, and neither dials nor reports again once closed.
TEST(LocalHttp, ARefusedDialIsTriedAgainWhileTheWaitLasts) {
  FakeClock clock;
  LocalTransportOptions opts;
  opts.WaitRefused = 2s;
  Client client(opts, clock);

  {  // the server comes back
    test::RefusedPort port;
    SyncExchange x(client, request(port.port()));
    int times = 0;
    ASSERT_TRUE(x.waiting(&times));
    EXPECT_EQ(times, 1);
    int fd = -1;
    ASSERT_TRUE(port.listen(fd));
    std::thread server([fd] {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1) return;
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // Kept in variables: with _FORTIFY_SOURCE, a (void) cast does not
      // silence these calls' unused-result warning.
      [[maybe_unused]] ssize_t got = ::read(c, buf, sizeof buf);
      [[maybe_unused]] ssize_t sent = ::write(c, kOk, std::strlen(kOk));
      ::close(c);
    });
    clock.advance(100ms);  // the first pause
    Result<LocalResponseHead> head = x.head();
    server.join();
    ASSERT_TRUE(head.ok()) << head.error().message();
    EXPECT_EQ(head->Status, 200);
    EXPECT_EQ(x.waited(), 100ms);
    ::close(fd);
  }
  {  // it stays away: the pauses grow from 100 ms to 500 ms and the last
     // one ends with the wait
    test::RefusedPort port;
    SyncExchange x(client, request(port.port()));
    ASSERT_TRUE(x.waiting());
    for (int i = 0; i < 200 && !x.headWithin(5ms); i++) clock.advance(100ms);
    Result<LocalResponseHead> head = x.head();
    ASSERT_FALSE(head.ok());
    EXPECT_NE(findKind(head.error(), ErrorKind::Refused), nullptr) << head.error().message();
    EXPECT_GE(x.waited(), 2s);
    EXPECT_LT(x.waited(), 2500ms);
  }
  {  // closed while it waits
    test::RefusedPort port;
    std::optional<SyncExchange> x;
    x.emplace(client, request(port.port()));
    ASSERT_TRUE(x->waiting());
    x->close();
    int fd = -1;
    ASSERT_TRUE(port.listen(fd));
    clock.advance(5s);
    onLoop(client.loop(), [] {});
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0) << "a closed exchange dialled again";
    x.reset();
    ::close(fd);
  }
}

TEST(LocalHttp, ErrorsInPlainWords) {
  test::RefusedPort refused;
  struct Case {
    const char* name;
    std::string answer;  // the server's answer; empty: it closes without one
    std::string target;
    HeaderPairs headers;
    bool refused;      // dial a closed port instead
    std::string want;  // prefix of the error
    ErrorKind kind;
  };
  const Case cases[] = {
      {"refused", "", "/", {}, true, "dial tcp 127.0.0.1:", ErrorKind::Refused},
      {"malformed answer",
       "HTTP/1.1 abc\r\n\r\n",
       "/",
       {},
       false,
       "reading the response: malformed HTTP response: ",
       ErrorKind::Plain},
      {"no answer", "", "/", {}, false, "reading the response: unexpected EOF", ErrorKind::Plain},
      {"answer in TLS (an alert)",
       std::string("\x15\x03\x03\x00\x02\x02\x46", 7),
       "/",
       {},
       false,
       "reading the response: the server answered with TLS",
       ErrorKind::TlsAnswer},
      {"header value with a line end",
       kOk,
       "/",
       {{"X-A", "a\r\nX-B: b"}},
       false,
       "invalid header value [X-A]",
       ErrorKind::Plain},
      {"bad header name",
       kOk,
       "/",
       {{"X A", "a"}},
       false,
       "invalid header name [X A]",
       ErrorKind::Plain},
      {"target with a space", kOk, "/a b", {}, false, "invalid request target", ErrorKind::Plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](ServerConn& conn, int) {
      (void)conn.readRequest();
      if (!c.answer.empty()) conn.write(c.answer);
    });
    Client client;
    LocalRequest req = request(c.refused ? refused.port() : server.port(), "GET", c.target);
    req.Headers = c.headers;
    SyncExchange x(client, std::move(req));
    Result<LocalResponseHead> head = x.head();
    ASSERT_FALSE(head.ok());
    const std::string& msg = head.error().message();
    EXPECT_EQ(msg.substr(0, c.want.size()), c.want) << msg;
    if (c.refused) {
      EXPECT_NE(msg.find("connection refused"), std::string::npos) << msg;
    }
    EXPECT_NE(findKind(head.error(), c.kind), nullptr);
    if (c.want.rfind("invalid", 0) == 0) {
      EXPECT_EQ(server.accepted(), 0);
    }
  }
}

}  // namespace
}  // namespace bgt
