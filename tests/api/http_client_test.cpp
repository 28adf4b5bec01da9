// HttpClient::curl() against real loopback servers: a scripted raw listener
// for what goes on the wire and for misbehaving servers, and the development
// service over TLS for certificate checks and concurrent use.

#include "api/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "net/tcp.h"
#include "support/devservice_util.h"
#include "support/refused_port.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener whose connections are handled by scripts on a thread each.
class ScriptServer {
 public:
  ScriptServer() {
    auto l = TcpListener::listen("127.0.0.1", "0");
    EXPECT_TRUE(l.ok());
    if (l.ok()) listener_ = std::move(*l);
  }
  ~ScriptServer() { join(); }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_->port()) + path;
  }

  // Runs `script` on the next connection. Every read and write of the script
  // ends within 20 seconds.
  void serve(std::function<void(TcpConn&)> script) {
    threads_.emplace_back([this, script = std::move(script)] {
      auto c = listener_->accept();
      if (!c.ok()) return;
      (*c)->setDeadline(deadlineIn(20s));
      script(**c);
    });
  }

  // Stops listening and waits for the scripts: a script whose connection
  // never came ends at once, one that has its connection runs to its end.
  void join() {
    listener_->close();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::vector<std::thread> threads_;
};

// A request as it arrived: the head's lines and the body.
struct Received {
  std::string requestLine;
  std::vector<std::string> headerLines;
  std::string body;
};

// Reads one request with a Content-Length body (or none).
Received readRequest(TcpConn& c) {
  std::string data;
  char buf[4096];
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    auto n = c.read(buf, sizeof buf);
    if (!n.ok() || *n == 0) {
      ADD_FAILURE() << "request head cut short: " << data;
      return {};
    }
    data.append(buf, *n);
  }
  Received r;
  size_t length = 0;
  size_t pos = 0;
  bool first = true;
  while (pos < end) {
    size_t eol = data.find("\r\n", pos);
    std::string line = data.substr(pos, eol - pos);
    pos = eol + 2;
    if (first) {
      r.requestLine = line;
      first = false;
      continue;
    }
    r.headerLines.push_back(line);
    if (ascii::lower(line).rfind("content-length:", 0) == 0) {
      length = std::stoul(line.substr(15));
    }
  }
  r.body = data.substr(end + 4);
  while (r.body.size() < length) {
    auto n = c.read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    r.body.append(buf, *n);
  }
  return r;
}

// Waits until the client hangs up.
void waitForHangUp(TcpConn& c) {
  char buf[256];
  for (;;) {
    auto n = c.read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return;
  }
}

// Sets (or, with nullptr, removes) environment variables for one test and
// restores them afterwards.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// `n` bytes of a pattern with a period of 23.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

constexpr const char* kKey = "bgt_wire_key_0123456789abc";

TEST(CurlClient, SendsExactlyTheGivenHeaders) {
  struct Case {
    const char* name;
    std::string method;
    HeaderPairs headers;
    std::optional<std::string> body;
    std::string wantRequestLine;
    // Every header line that must arrive, in this order among the others;
    // nothing else but Host.
    std::vector<std::string> wantLines;
  };
  const HeaderPairs rest = {{"Authorization", std::string("Bearer ") + kKey},
                            {"Content-Type", "application/json"},
                            {"User-Agent", "burrowgate-test/0.1.0"}};
  const std::vector<Case> cases = {
      {"POST with a JSON body",
       "POST",
       rest,
       "{}",
       "POST /api/tunnels HTTP/1.1",
       {std::string("Authorization: Bearer ") + kKey, "Content-Type: application/json",
        "User-Agent: burrowgate-test/0.1.0", "Content-Length: 2"}},
      {"GET with a content type and no body",
       "GET",
       rest,
       std::nullopt,
       "GET /api/tunnels HTTP/1.1",
       {std::string("Authorization: Bearer ") + kKey, "Content-Type: application/json",
        "User-Agent: burrowgate-test/0.1.0"}},
      {"DELETE without a content type",
       "DELETE",
       {{"Authorization", std::string("Bearer ") + kKey}, {"User-Agent", "ua"}},
       std::nullopt,
       "DELETE /api/tunnels HTTP/1.1",
       {std::string("Authorization: Bearer ") + kKey, "User-Agent: ua"}},
      {"a body without a content type gets none",
       "POST",
       {},
       "x=1",
       "POST /api/tunnels HTTP/1.1",
       {"Content-Length: 3"}},
      {"an empty value and a caller's own Accept",
       "GET",
       {{"X-Empty", ""}, {"Accept", "application/json"}},
       std::nullopt,
       "GET /api/tunnels HTTP/1.1",
       {"X-Empty:", "Accept: application/json"}},
  };
  auto client = HttpClient::curl();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server;
    Received got;
    server.serve([&](TcpConn& conn) {
      got = readRequest(conn);
      (void)conn.write("HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello");
    });
    HttpRequest req;
    req.Method = c.method;
    req.URL = server.url("/api/tunnels");
    req.Headers = c.headers;
    req.Body = c.body;
    Result<HttpResponse> a = client->Do(req);
    server.join();
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->Status, 201);
    EXPECT_EQ(a->Body, "hello");

    EXPECT_EQ(got.requestLine, c.wantRequestLine);
    EXPECT_EQ(got.body, c.body.value_or(""));
    std::vector<std::string> others;
    for (const std::string& line : got.headerLines) {
      if (ascii::lower(line).rfind("host:", 0) == 0) continue;
      others.push_back(line);
    }
    // Content-Length may come anywhere; the caller's headers keep their order.
    auto isLength = [](const std::string& l) { return l.rfind("Content-Length:", 0) == 0; };
    std::vector<std::string> want = c.wantLines;
    std::stable_partition(others.begin(), others.end(), [&](auto& l) { return !isLength(l); });
    std::stable_partition(want.begin(), want.end(), [&](auto& l) { return !isLength(l); });
    EXPECT_EQ(others, want);
  }
}

TEST(CurlClient, KeepsAtMostMaxBody) {
  constexpr size_t kCap = 4 * 1024 * 1024;
  struct Case {
    const char* name;
    size_t maxBody;
    std::optional<size_t> length;  // none: the server sends until the client hangs up
    size_t want;
  };
  const std::vector<Case> cases = {
      {"just over the cap", kCap, kCap + 1, kCap},
      {"far over the cap", kCap, kCap + 3 * 65536 + 17, kCap},
      {"exactly the cap", kCap, kCap, kCap},
      {"under the cap", kCap, 1000, 1000},
      {"an endless body", kCap, std::nullopt, kCap},
      {"a small cap", 10, 11, 10},
  };
  auto client = HttpClient::curl();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server;
    server.serve([&](TcpConn& conn) {
      readRequest(conn);
      // A whole number of the pattern's periods, so that repeats continue it.
      const std::string data = pattern(c.length.value_or(23 * 40000));
      if (c.length) {
        (void)conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(*c.length) +
                         "\r\n\r\n" + data);
        return;
      }
      if (!conn.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n").ok()) return;
      // Bounded by the connection's deadline should the client never stop.
      while (conn.write(data).ok()) {
      }
    });
    HttpRequest req;
    req.Method = "GET";
    req.URL = server.url("/big");
    req.MaxBody = c.maxBody;
    const auto start = Clock::now();
    Result<HttpResponse> a = client->Do(req);
    server.join();
    // The client stops reading past the cap rather than draining the body
    // until the server gives up.
    EXPECT_LT(Clock::now() - start, 10s);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->Status, 200);
    ASSERT_EQ(a->Body.size(), c.want);
    EXPECT_TRUE(a->Body == pattern(c.want)) << "the kept bytes differ from those sent";
  }
}

TEST(CurlClient, DeadlineCoversTheWholeExchange) {
  ScriptServer server;
  server.serve([](TcpConn& conn) {
    readRequest(conn);
    // The head comes, the body never does.
    (void)conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    waitForHangUp(conn);
  });
  auto client = HttpClient::curl();
  HttpRequest req;
  req.Method = "GET";
  req.URL = server.url("/slow");
  req.Timeout = 300ms;
  const auto start = Clock::now();
  Result<HttpResponse> a = client->Do(req);
  const auto took = Clock::now() - start;
  server.join();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "GET \"" + req.URL + "\": timed out");
  EXPECT_TRUE(a.error().is(ErrorKind::Request));
  EXPECT_TRUE(unwrapURLError(a.error()).is(ErrorKind::TimedOut));
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

TEST(CurlClient, NoAnswerAtAllHitsTheDeadline) {
  ScriptServer server;
  server.serve([](TcpConn& conn) {
    readRequest(conn);
    waitForHangUp(conn);
  });
  auto client = HttpClient::curl();
  HttpRequest req;
  req.Method = "POST";
  req.URL = server.url("/api/tunnels");
  req.Body = "{}";
  req.Timeout = 300ms;
  const auto start = Clock::now();
  Result<HttpResponse> a = client->Do(req);
  EXPECT_LT(Clock::now() - start, 5s);
  server.join();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(unwrapURLError(a.error()).message(), "timed out");
}

TEST(CurlClient, RefusedConnection) {
  auto client = HttpClient::curl();
  HttpRequest req;
  req.Method = "GET";
  test::RefusedPort refused;
  req.URL = "http://127.0.0.1:" + refused.str() + "/api/tunnels";
  req.Headers = {{"Authorization", std::string("Bearer ") + kKey}};
  Result<HttpResponse> a = client->Do(req);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "GET \"" + req.URL + "\": connection refused");
  EXPECT_TRUE(a.error().is(ErrorKind::Request));
  Error cause = unwrapURLError(a.error());
  EXPECT_EQ(cause.message(), "connection refused");
  EXPECT_TRUE(cause.is(ErrorKind::Refused));
  EXPECT_EQ(a.error().message().find(kKey), std::string::npos);
}

TEST(CurlClient, IgnoresProxiesFromTheEnvironment) {
  test::RefusedPort refused;
  const std::string dead = "http://127.0.0.1:" + refused.str();
  EnvGuard env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.set(name, dead.c_str());
  }
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);

  ScriptServer server;
  server.serve([](TcpConn& conn) {
    readRequest(conn);
    (void)conn.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
  });
  auto client = HttpClient::curl();
  HttpRequest req;
  req.Method = "GET";
  req.URL = server.url("/api/tunnels");
  Result<HttpResponse> a = client->Do(req);
  server.join();
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->Body, "direct");
}

TEST(CurlClient, DoesNotFollowRedirects) {
  ScriptServer server;
  test::RefusedPort refused;
  const std::string elsewhere = "http://127.0.0.1:" + refused.str() + "/elsewhere";
  server.serve([&](TcpConn& conn) {
    readRequest(conn);
    (void)conn.write("HTTP/1.1 302 Found\r\nLocation: " + elsewhere +
                     "\r\nContent-Length: 5\r\n\r\nmoved");
  });
  auto client = HttpClient::curl();
  HttpRequest req;
  req.Method = "POST";
  req.URL = server.url("/api/tunnels");
  req.Body = "{}";
  Result<HttpResponse> a = client->Do(req);
  server.join();
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->Status, 302);
  EXPECT_EQ(a->Body, "moved");
}

TEST(CurlClient, RefusesRequestsThatCannotBeBuilt) {
  // Nothing listens on the port: a request that went out would be refused
  // instead of failing with its own cause.
  test::RefusedPort refused;
  const std::string base = "http://127.0.0.1:" + refused.str();
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    HeaderPairs headers;
    std::string wantCause;
  };
  const std::vector<Case> cases = {
      {"a method with a space", "GET /x HTTP/1.1\r\nX:", base + "/", {}, "invalid method"},
      {"an empty method", "", base + "/", {}, "invalid method"},
      {"a line break in a header value",
       "GET",
       base + "/",
       {{"Authorization", std::string("Bearer ") + kKey + "\r\nX-Injected: 1"}},
       "invalid header \"Authorization\""},
      {"a space in a header name",
       "GET",
       base + "/",
       {{"Bad Name", "v"}},
       "invalid header \"Bad Name\""},
  };
  auto client = HttpClient::curl();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.Method = c.method;
    req.URL = c.url;
    req.Headers = c.headers;
    Result<HttpResponse> a = client->Do(req);
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(a.error().is(ErrorKind::Request));
    EXPECT_EQ(unwrapURLError(a.error()).message(), c.wantCause);
    EXPECT_EQ(a.error().message().find(kKey), std::string::npos);
  }
  // Only http and https.
  for (const std::string& url : {std::string("ftp://127.0.0.1/x"),
                                 std::string("file:///etc/passwd"), std::string("not a url")}) {
    SCOPED_TRACE(url);
    HttpRequest req;
    req.Method = "GET";
    req.URL = url;
    Result<HttpResponse> a = client->Do(req);
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(a.error().is(ErrorKind::Request));
  }
}

// The development service over TLS with a certificate from a test CA.
struct TlsService {
  explicit TlsService(const test::PemPair& pair) {
    devservice::Options o;
    o.tlsCert = dir.write("cert.pem", pair.cert);
    o.tlsKey = dir.write("key.pem", pair.key);
    service = std::make_unique<test::TestService>(o);
  }
  test::TempDir dir;
  std::unique_ptr<test::TestService> service;
};

TEST(CurlClient, VerifiesCertificates) {
  test::TestCa ca;
  test::TestCa otherCa("another test CA");
  test::TempDir dir;
  const std::string caFile = dir.write("ca.pem", ca.certPem());
  const std::string otherCaFile = dir.write("other-ca.pem", otherCa.certPem());
  struct Case {
    const char* name;
    test::PemPair pair;
    bool trustCa;
    std::string wantCausePrefix;  // empty: the request succeeds
  };
  const std::vector<Case> cases = {
      {"trusted through SSL_CERT_FILE", ca.issueServer({"localhost"}, {"127.0.0.1"}), true, ""},
      {"an unknown issuer", ca.issueServer({"localhost"}, {"127.0.0.1"}), false,
       "certificate verify failed: "},
      {"another name", ca.issueServer({"other.example"}), true, "certificate verify failed: "},
      {"self-signed", test::selfSigned({"localhost"}), true, "certificate verify failed: "},
  };
  auto client = HttpClient::curl();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsService s(c.pair);
    ASSERT_EQ(s.service->api().rfind("https://", 0), 0u) << s.service->api();
    EnvGuard env;
    env.set("SSL_CERT_FILE", c.trustCa ? caFile.c_str() : otherCaFile.c_str());
    env.set("SSL_CERT_DIR", nullptr);
    HttpRequest req;
    req.Method = "GET";
    req.URL = s.service->api() + "/api/tunnels";
    req.Headers = {{"Authorization", std::string("Bearer ") + test::kKey}};
    req.Timeout = 10s;
    Result<HttpResponse> a = client->Do(req);
    if (c.wantCausePrefix.empty()) {
      ASSERT_TRUE(a.ok()) << a.error().message();
      EXPECT_EQ(a->Status, 200);
      continue;
    }
    ASSERT_FALSE(a.ok());
    const std::string cause = unwrapURLError(a.error()).message();
    EXPECT_EQ(cause.rfind(c.wantCausePrefix, 0), 0u) << cause;
    EXPECT_GT(cause.size(), c.wantCausePrefix.size()) << "the reason is missing";
    EXPECT_EQ(cause, ascii::lower(cause));
  }
}

TEST(CurlClient, ConcurrentRequests) {
  test::TestService s;
  auto client = HttpClient::curl();
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        HttpRequest req;
        req.Method = "GET";
        req.URL = s.api() + "/api/tunnels";
        req.Headers = {{"Authorization", std::string("Bearer ") + test::kKey}};
        req.Timeout = 10s;
        Result<HttpResponse> a = client->Do(req);
        if (a.ok() && a->Status == 200) ok[t]++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(ok[t], kEach) << "thread " << t;
}

}  // namespace
}  // namespace bgt
