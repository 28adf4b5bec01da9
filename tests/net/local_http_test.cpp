// The local HTTP/1.1 transport against scripted servers on loopback: the
// request's bytes on the wire for every framing, the wait for an empty
// body, connection reuse and its exceptions, bodies of the wrong length,
// early answers, cancels at every stage, the answer framings, the per-host
// limit, the retry on a kept connection and the idle time-out.
#include "net/local_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "base/notification.h"
#include "net/tcp.h"
#include "net/timer_queue.h"
#include "support/bounded_call.h"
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
    for (;;) {
      if (size_t at = buf_.find(delim); at != std::string::npos) return take(at + delim.size());
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> readN(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    return take(n);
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

// A body fed by the test: pieces in order, then the end once end() was
// called; a read blocks until then. abort() makes reads fail.
class QueueSource : public BodySource {
 public:
  explicit QueueSource(std::vector<std::string> pieces = {}, bool ended = false) {
    for (auto& p : pieces) pieces_.push_back(std::move(p));
    ended_ = ended;
  }
  void push(std::string piece) {
    MutexLock lock(mu_);
    pieces_.push_back(std::move(piece));
    cv_.broadcast();
  }
  void end() {
    MutexLock lock(mu_);
    ended_ = true;
    cv_.broadcast();
  }
  Result<size_t> read(char* dst, size_t n) override {
    MutexLock lock(mu_);
    reads_++;
    while (pieces_.empty() && !ended_ && !aborted_) cv_.wait(mu_);
    if (aborted_) return Error("aborted");
    if (pieces_.empty()) return size_t{0};
    std::string& first = pieces_.front();
    size_t k = std::min(n, first.size());
    std::memcpy(dst, first.data(), k);
    first.erase(0, k);
    if (first.empty()) pieces_.pop_front();
    return k;
  }
  void abort() override {
    MutexLock lock(mu_);
    aborted_ = true;
    cv_.broadcast();
  }
  bool aborted() {
    MutexLock lock(mu_);
    return aborted_;
  }
  int reads() {
    MutexLock lock(mu_);
    return reads_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::deque<std::string> pieces_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  bool aborted_ GUARDED_BY(mu_) = false;
  int reads_ GUARDED_BY(mu_) = 0;
};

// A body that never ends and never waits: as many bytes as asked for.
class EndlessSource : public BodySource {
 public:
  Result<size_t> read(char* dst, size_t n) override {
    if (aborted_.load()) return Error("aborted");
    std::memset(dst, 'x', n);
    return n;
  }
  void abort() override { aborted_.store(true); }
  bool aborted() const { return aborted_.load(); }

 private:
  std::atomic<bool> aborted_{false};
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

// The whole body, or the first error.
Result<std::string> readAll(LocalBody& body) {
  std::string out;
  char buf[4096];
  for (;;) {
    Result<size_t> got = body.read(buf, sizeof buf);
    if (!got.ok()) return got.error();
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

// A server that answers every request on a connection with `answer`.
TestServer::Handler answering(std::string answer) {
  return [answer](ServerConn& c, int) {
    while (c.readRequest()) c.write(answer);
  };
}

// Sends one request and reads its answer whole; "ERROR: ..." on failure.
std::string fetch(LocalTransport& t, LocalRequest req) {
  Result<LocalResponse> resp = t.RoundTrip(std::move(req));
  if (!resp.ok()) return "ERROR: " + resp.error().message();
  Result<std::string> body = readAll(*resp->Body);
  if (!body.ok()) return "ERROR: " + body.error().message();
  return std::to_string(resp->Status) + " " + *body;
}

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(LocalHttp, WritesTheRequestAsFramed) {
  using Kind = LocalRequest::BodyKind;
  struct Case {
    const char* name;
    std::string method;
    std::string host;
    HeaderPairs headers;
    Kind kind;
    int64_t length;
    std::vector<std::string> pieces;  // the body, ended
    std::string want;                 // after the request line's "METHOD / HTTP/1.1\r\n"
  };
  const Case cases[] = {
      {"get, headers in order",
       "GET",
       "localhost:3000",
       {{"Accept", "*/*"}, {"X-Two", "1"}, {"Cookie", "a=b"}, {"X-Two", "2"}},
       Kind::None,
       0,
       {},
       "Host: localhost:3000\r\nAccept: */*\r\nX-Two: 1\r\nCookie: a=b\r\nX-Two: 2\r\n\r\n"},
      {"post without body",
       "POST",
       "h",
       {},
       Kind::None,
       0,
       {},
       "Host: h\r\nContent-Length: 0\r\n\r\n"},
      {"put without body",
       "PUT",
       "h",
       {},
       Kind::None,
       0,
       {},
       "Host: h\r\nContent-Length: 0\r\n\r\n"},
      {"patch without body",
       "PATCH",
       "h",
       {},
       Kind::None,
       0,
       {},
       "Host: h\r\nContent-Length: 0\r\n\r\n"},
      {"delete without body", "DELETE", "h", {}, Kind::None, 0, {}, "Host: h\r\n\r\n"},
      {"lower-case post is another method", "post", "h", {}, Kind::None, 0, {}, "Host: h\r\n\r\n"},
      {"declared length",
       "POST",
       "h",
       {{"X-A", "1"}},
       Kind::Length,
       5,
       {"hel", "lo"},
       "Host: h\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello"},
      {"declared length zero",
       "POST",
       "h",
       {},
       Kind::Length,
       0,
       {},
       "Host: h\r\nContent-Length: 0\r\n\r\n"},
      {"unknown length, chunked",
       "POST",
       "h",
       {},
       Kind::Unknown,
       0,
       {"hello", " world"},
       "Host: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"unknown length, empty post",
       "POST",
       "h",
       {},
       Kind::Unknown,
       0,
       {},
       "Host: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"empty get body", "GET", "h", {}, Kind::Unknown, 0, {}, "Host: h\r\n\r\n"},
      {"empty delete body", "DELETE", "h", {}, Kind::Unknown, 0, {}, "Host: h\r\n\r\n"},
      {"empty options body", "OPTIONS", "h", {}, Kind::Unknown, 0, {}, "Host: h\r\n\r\n"},
      {"empty propfind body", "PROPFIND", "h", {}, Kind::Unknown, 0, {}, "Host: h\r\n\r\n"},
      {"empty search body", "SEARCH", "h", {}, Kind::Unknown, 0, {}, "Host: h\r\n\r\n"},
      {"empty head body", "HEAD", "h", {}, Kind::Unknown, 0, {}, "Host: h\r\n\r\n"},
      {"get with a body",
       "GET",
       "h",
       {},
       Kind::Unknown,
       0,
       {"abc"},
       "Host: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"framing lines of the caller are not sent",
       "GET",
       "h",
       {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}, {"host", "evil"}, {"X", ""}},
       Kind::None,
       0,
       {},
       "Host: h\r\nX: \r\n\r\n"},
      {"host with a space", "GET", "bad host", {}, Kind::None, 0, {}, "Host: \r\n\r\n"},
      {"host with a slash", "GET", "a/b", {}, Kind::None, 0, {}, "Host: \r\n\r\n"},
      {"host with a non-ASCII byte", "GET", "caf\xc3\xa9", {}, Kind::None, 0, {}, "Host: \r\n\r\n"},
      {"host with a tab", "GET", "a\tb", {}, Kind::None, 0, {}, "Host: \r\n\r\n"},
      {"empty host", "GET", "", {}, Kind::None, 0, {}, "Host: \r\n\r\n"},
      {"host with every allowed sign",
       "GET",
       "[::1]:80!$%&'()*+,-.;=_~",
       {},
       Kind::None,
       0,
       {},
       "Host: [::1]:80!$%&'()*+,-.;=_~\r\n\r\n"},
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
      auto t = LocalTransport::make();
      QueueSource source(c.pieces, true);
      LocalRequest req = request(server.port(), c.method, "/p?q=1");
      req.Host = c.host;
      req.Headers = c.headers;
      req.Body = c.kind;
      req.ContentLength = c.length;
      req.Source = &source;
      EXPECT_EQ(fetch(*t, std::move(req)), "204 ");
      EXPECT_EQ(t->idleCount(), 1u);
      t.reset();  // closes the idle connection: the server reads its end
      EXPECT_TRUE(served.waitFor(kBound));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(after, "");
  }
}

TEST(LocalHttp, AnEmptyLookingBodyIsAwaitedBeforeTheHeadGoesOut) {
  struct Case {
    const char* name;
    std::string piece;  // pushed once the head arrived; then the end
    std::string wantBody;
  };
  const Case cases[] = {
      {"a byte comes late", "hi", "2\r\nhi\r\n0\r\n\r\n"},
      {"the end comes late", "", "0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueSource source;
    Notification headIn;
    std::string head;
    std::string body;
    std::chrono::steady_clock::time_point headAt;
    TestServer server([&](ServerConn& conn, int) {
      head = conn.readUntil("\r\n\r\n").value_or("");
      headAt = std::chrono::steady_clock::now();
      headIn.notify();
      body = conn.readUntil("0\r\n\r\n").value_or("(none)");
      conn.write(kOk);
    });
    auto t = LocalTransport::make();
    LocalRequest req = request(server.port());
    req.Host = "h";
    req.Body = LocalRequest::BodyKind::Unknown;
    req.Source = &source;
    req.Cancel = CancelToken::make();
    std::shared_ptr<CancelToken> cancel = req.Cancel;
    auto start = std::chrono::steady_clock::now();
    test::BoundedCall<std::string> result([&] { return fetch(*t, std::move(req)); },
                                          [cancel] { cancel->cancel(); });
    ASSERT_TRUE(headIn.waitFor(kBound));
    EXPECT_GE(headAt - start, 190ms);
    EXPECT_EQ(head, "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    if (!c.piece.empty()) source.push(c.piece);
    source.end();
    ASSERT_TRUE(result.returnsWithin(kBound));
    EXPECT_EQ(result.get(), "200 ok");
    EXPECT_EQ(body, c.wantBody);
  }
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
  auto t = LocalTransport::make();
  QueueSource source({"abc"}, true);
  LocalRequest post = request(server.port(), "POST");
  post.Body = LocalRequest::BodyKind::Length;
  post.ContentLength = 3;
  post.Source = &source;
  EXPECT_EQ(fetch(*t, std::move(post)), "200 ok");
  EXPECT_EQ(fetch(*t, request(server.port())), "200 ok");
  EXPECT_EQ(fetch(*t, request(server.port())), "200 ok");
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(t->idleCount(), 1u);
  t.reset();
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
    std::atomic<int> ended{0};
    TestServer server([&](ServerConn& conn, int) {
      while (conn.readRequest()) {
        conn.write(c.answer);
        if (c.closeAfter) conn.close();
      }
      ended++;
    });
    auto t = LocalTransport::make();
    for (int i = 0; i < 2; i++) {
      LocalRequest req = request(server.port());
      req.Headers = c.headers;
      Result<LocalResponse> resp = t->RoundTrip(std::move(req));
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      if (c.readBody) {
        Result<std::string> body = readAll(*resp->Body);
        ASSERT_TRUE(body.ok()) << body.error().message();
        EXPECT_EQ(*body, "ok");
      }
      resp->Body->close();
    }
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(t->idleCount(), 0u);
  }
}

TEST(LocalHttp, ABodyOfTheWrongLengthFailsAndClosesTheConnection) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string wantSent;
    std::string wantError;
  };
  const Case cases[] = {
      {"short", {"ab", "c"}, "abc", "request body: ended after 3 of 5 bytes"},
      {"long", {"abcdefgh"}, "abcde", "request body: longer than its length of 5 bytes"},
      {"long in a second piece",
       {"abcde", "f"},
       "abcde",
       "request body: longer than its length of 5 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sent;
    Notification served;
    {
      TestServer server([&](ServerConn& conn, int) {
        (void)conn.readUntil("\r\n\r\n");
        sent = conn.readToEnd();  // no answer: the client must give up by itself
        served.notify();
      });
      auto t = LocalTransport::make();
      QueueSource source(c.pieces, true);
      LocalRequest req = request(server.port(), "PUT");
      req.Body = LocalRequest::BodyKind::Length;
      req.ContentLength = 5;
      req.Source = &source;
      req.Cancel = CancelToken::make();
      std::shared_ptr<CancelToken> cancel = req.Cancel;
      test::BoundedCall<std::string> result([&] { return fetch(*t, std::move(req)); },
                                            [cancel] { cancel->cancel(); });
      ASSERT_TRUE(result.returnsWithin(kBound));
      EXPECT_EQ(result.get(), "ERROR: " + c.wantError);
      EXPECT_EQ(t->idleCount(), 0u);
      EXPECT_TRUE(served.waitFor(kBound));
    }
    // The server read to the end: the connection was closed, and nothing
    // beyond the declared length reached it.
    EXPECT_EQ(sent, c.wantSent);
  }
}

TEST(LocalHttp, AnAnswerBeforeTheWholeBodyDoesNotWaitForIt) {
  struct Case {
    const char* name;
    LocalRequest::BodyKind kind;
    bool endless;  // the body never ends and never waits; else it waits for more
  };
  const Case cases[] = {
      {"large declared body", LocalRequest::BodyKind::Length, true},
      {"large chunked body", LocalRequest::BodyKind::Unknown, true},
      {"body still coming", LocalRequest::BodyKind::Unknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notification done;
    TestServer server([&](ServerConn& conn, int) {
      (void)conn.readUntil("\r\n\r\n");
      // Answers at once and reads nothing of the body.
      conn.write("HTTP/1.1 413 Too Large\r\nContent-Length: 3\r\n\r\nbig");
      done.waitFor(kBound);
    });
    auto t = LocalTransport::make();
    EndlessSource endless;
    QueueSource waiting({"first"});
    LocalRequest req = request(server.port(), "POST");
    req.Body = c.kind;
    req.ContentLength = int64_t{1} << 32;
    req.Source = c.endless ? static_cast<BodySource*>(&endless) : &waiting;
    req.Cancel = CancelToken::make();
    std::shared_ptr<CancelToken> cancel = req.Cancel;
    test::BoundedCall<std::string> result([&] { return fetch(*t, std::move(req)); },
                                          [cancel] { cancel->cancel(); });
    ASSERT_TRUE(result.returnsWithin(kBound));
    EXPECT_EQ(result.get(), "413 big");
    EXPECT_TRUE(c.endless ? endless.aborted() : waiting.aborted());
    EXPECT_EQ(t->idleCount(), 0u);
    done.notify();
  }
}  // A listening socket on a free loopback port with `backlog`; its port in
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

TEST(LocalHttp, ACancelEndsEveryStage) {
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
    HangingPort hanging;
    if (c.stage == Stage::Connect && !hanging.full()) {
      ADD_FAILURE() << "could not make a connect hang on this system";
      continue;
    }
    Notification reached;
    Notification release;
    TestServer server([&](ServerConn& conn, int) {
      if (c.stage == Stage::RequestBody) {
        (void)conn.readUntil("1\r\na\r\n");
      } else {
        (void)conn.readRequest();
      }
      if (c.stage == Stage::ResponseBody) {
        conn.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
      }
      reached.notify();
      release.waitFor(kBound);
      conn.write(kOk);
    });
    LocalTransportOptions opts;
    opts.MaxConnsPerHost = 1;
    auto t = LocalTransport::make(opts);
    std::future<std::string> holder;
    if (c.stage == Stage::WaitForConnection) {
      // Takes the only connection the host may have.
      holder = std::async(std::launch::async, [&] { return fetch(*t, request(server.port())); });
      ASSERT_TRUE(reached.waitFor(kBound));
    }
    QueueSource source({"a"});  // one piece, then it waits for more
    QueueSource silent;         // waits from the start
    LocalRequest req = request(c.stage == Stage::Connect ? hanging.port() : server.port());
    req.Cancel = CancelToken::make();
    if (c.stage == Stage::RequestBody) {
      req.Method = "PUT";
      req.Body = LocalRequest::BodyKind::Unknown;
      req.Source = &source;
    } else if (c.stage == Stage::BodyStart) {
      req.Body = LocalRequest::BodyKind::Unknown;
      req.Source = &silent;
    }
    std::shared_ptr<CancelToken> cancel = req.Cancel;
    // A request the cancel does not end is ended by the server's release.
    test::BoundedCall<std::string> result([&] { return fetch(*t, std::move(req)); },
                                          [&] { release.notify(); });
    if (c.stage != Stage::Connect && c.stage != Stage::WaitForConnection &&
        c.stage != Stage::BodyStart) {
      ASSERT_TRUE(reached.waitFor(kBound));
    }
    // The request is stuck where the case put it.
    EXPECT_FALSE(result.returnsWithin(50ms));
    cancel->cancel();
    ASSERT_TRUE(result.returnsWithin(kBound));
    EXPECT_EQ(result.get(), "ERROR: cancelled");
    release.notify();
    if (holder.valid()) {
      EXPECT_EQ(holder.get(), "200 ok");
    }
    EXPECT_EQ(source.aborted(), c.stage == Stage::RequestBody);
    EXPECT_EQ(silent.aborted(), c.stage == Stage::BodyStart);
  }
}

TEST(LocalHttp, SkipsInterimAnswers) {
  TestServer server(
      answering("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                "HTTP/1.1 201 Created\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok"));
  auto t = LocalTransport::make();
  Result<LocalResponse> resp = t->RoundTrip(request(server.port()));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->Status, 201);
  EXPECT_EQ(resp->Reason, "Created");
  EXPECT_EQ(resp->Headers, (HeaderPairs{{"X-A", "1"}, {"Content-Length", "2"}}));
  EXPECT_EQ(resp->ContentLength, 2);
  EXPECT_FALSE(resp->Chunked);
  Result<std::string> body = readAll(*resp->Body);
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
    auto t = LocalTransport::make();
    for (int i = 0; i < 2; i++) {
      Result<LocalResponse> resp = t->RoundTrip(request(server.port(), c.method));
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(resp->Status, c.status);
      char buf[16];
      Result<size_t> got = resp->Body->read(buf, sizeof buf);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, 0u);
      // Handed back before the body was closed: it was complete at once.
      EXPECT_EQ(t->idleCount(), 1u);
    }
    EXPECT_EQ(server.accepted(), 1);
  }
}

TEST(LocalHttp, ABodyThatArrivedWithItsHeadIsTakenWhole) {
  struct Case {
    const char* name;
    std::string head;
    std::string body;   // sent behind the head in the same write
    std::string later;  // sent once the client has looked
    size_t max;
    bool whole;
  };
  const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const Case cases[] = {
      {"whole", lengthHead, "hello", "", 65536, true},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", "", "", 65536, true},
      {"still coming", lengthHead, "he", "llo", 65536, false},
      {"larger than asked", lengthHead, "hello", "", 4, false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n", "", 65536, false},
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
    auto t = LocalTransport::make();
    Result<LocalResponse> resp = t->RoundTrip(request(server.port()));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    std::optional<std::string> got = resp->Body->readIfArrived(c.max);
    looked.notify();
    if (c.whole) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.body);
      // Complete: the connection went back to the pool.
      EXPECT_EQ(t->idleCount(), 1u);
      char buf[8];
      Result<size_t> after = resp->Body->read(buf, sizeof buf);
      ASSERT_TRUE(after.ok());
      EXPECT_EQ(*after, 0u);
    } else {
      EXPECT_FALSE(got.has_value());
      // Nothing was taken: the body reads whole.
      Result<std::string> body = readAll(*resp->Body);
      ASSERT_TRUE(body.ok()) << body.error().message();
      EXPECT_EQ(*body, "hello");
    }
  }
}

TEST(LocalHttp, ReadsAChunkedAnswer) {
  TestServer server(
      answering("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"));
  auto t = LocalTransport::make();
  for (int i = 0; i < 2; i++) {
    Result<LocalResponse> resp = t->RoundTrip(request(server.port()));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_TRUE(resp->Chunked);
    EXPECT_EQ(resp->ContentLength, -1);
    Result<std::string> body = readAll(*resp->Body);
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(*body, "hello world");
  }
  EXPECT_EQ(server.accepted(), 1);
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
  auto t = LocalTransport::make();
  Result<LocalResponse> resp = t->RoundTrip(request(port));
  server.join();
  ::close(l);
  Error err = resp.ok() ? Error("") : resp.error();
  if (resp.ok()) {
    Result<std::string> body = readAll(*resp->Body);
    ASSERT_FALSE(body.ok());
    err = body.error();
    // Later reads give the same error.
    char buf[4];
    Result<size_t> again = resp->Body->read(buf, sizeof buf);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), err.message());
  }
  EXPECT_NE(err.message().find("connection reset by peer"), std::string::npos) << err.message();
  EXPECT_NE(findKind(err, ErrorKind::Reset), nullptr);
  EXPECT_EQ(t->idleCount(), 0u);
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
  opts.MaxConnsPerHost = 2;
  auto t = LocalTransport::make(opts);
  auto get = [&](int port) {
    return std::async(std::launch::async, [&t, port] { return fetch(*t, request(port)); });
  };
  auto first = get(server.port());
  auto second = get(server.port());
  ASSERT_EQ(waitArrived(2), 2);
  auto third = get(server.port());
  // Another host is not held up.
  EXPECT_EQ(fetch(*t, request(other.port())), "200 ok");
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(server.accepted(), 2);
  allow(1);
  EXPECT_EQ(first.get(), "200 ok");
  // The connection that came free carries the third request.
  ASSERT_EQ(waitArrived(3), 3);
  EXPECT_EQ(server.accepted(), 2);
  allow(3);
  EXPECT_EQ(second.get(), "200 ok");
  EXPECT_EQ(third.get(), "200 ok");
}

TEST(LocalHttp, AKeptConnectionClosedByTheServerIsRetriedOnlyWithoutBody) {
  struct Case {
    const char* name;
    bool withBody;
    std::string want;  // prefix of the second fetch's outcome
    int accepted;
  };
  const Case cases[] = {
      {"no body: sent again", false, "200 ok", 2},
      {"body: not sent again", true, "ERROR: reading the response: ", 1},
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
    auto t = LocalTransport::make();
    EXPECT_EQ(fetch(*t, request(server.port())), "200 ok");
    QueueSource source({"abc"}, true);
    LocalRequest req = request(server.port(), "POST");
    if (c.withBody) {
      req.Body = LocalRequest::BodyKind::Length;
      req.ContentLength = 3;
      req.Source = &source;
    }
    std::string got = fetch(*t, std::move(req));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    EXPECT_EQ(server.accepted(), c.accepted);
  }
}

TEST(LocalHttp, ClosesAConnectionIdleForItsTime) {
  FakeClock clock;
  TimerQueue timers(clock);
  Notification ended;
  TestServer server([&](ServerConn& conn, int) {
    while (conn.readRequest()) conn.write(kOk);
    ended.notify();
  });
  LocalTransportOptions opts;
  opts.Timers = &timers;
  auto t = LocalTransport::make(opts);
  EXPECT_EQ(fetch(*t, request(server.port())), "200 ok");
  EXPECT_EQ(t->idleCount(), 1u);
  clock.advance(89s);
  EXPECT_FALSE(ended.waitFor(50ms));
  EXPECT_EQ(t->idleCount(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(ended.waitFor(kBound));
  EXPECT_EQ(t->idleCount(), 0u);
  EXPECT_EQ(fetch(*t, request(server.port())), "200 ok");
  EXPECT_EQ(server.accepted(), 2);
}

TEST(LocalHttp, KeepsNoMoreIdleConnectionsThanAllowed) {
  Notification both;
  std::atomic<int> arrived{0};
  TestServer server([&](ServerConn& conn, int) {
    while (conn.readRequest()) {
      if (++arrived == 2) both.notify();
      both.waitFor(kBound);
      conn.write(kOk);
    }
  });
  LocalTransportOptions opts;
  opts.MaxIdlePerHost = 1;
  auto t = LocalTransport::make(opts);
  auto a = std::async(std::launch::async, [&] { return fetch(*t, request(server.port())); });
  auto b = std::async(std::launch::async, [&] { return fetch(*t, request(server.port())); });
  EXPECT_EQ(a.get(), "200 ok");
  EXPECT_EQ(b.get(), "200 ok");
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(t->idleCount(), 1u);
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
    auto t = LocalTransport::make();
    LocalRequest req = request(c.refused ? refused.port() : server.port(), "GET", c.target);
    req.Headers = c.headers;
    Result<LocalResponse> resp = t->RoundTrip(std::move(req));
    ASSERT_FALSE(resp.ok());
    const std::string& msg = resp.error().message();
    EXPECT_EQ(msg.substr(0, c.want.size()), c.want) << msg;
    if (c.refused) {
      EXPECT_NE(msg.find("connection refused"), std::string::npos) << msg;
    }
    EXPECT_NE(findKind(resp.error(), c.kind), nullptr);
    if (c.want.rfind("invalid", 0) == 0) {
      EXPECT_EQ(server.accepted(), 0);
    }
  }
}

}  // namespace
}  // namespace bgt
