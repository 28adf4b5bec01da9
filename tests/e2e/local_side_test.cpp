// The local side end to end: the hints that say why the local server cannot
// be reached, and the wait for a local server that restarts. Real local
// servers on both loopback families, the real client and the development
// service.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <regex>

#include "e2e/e2e_util.h"
#include "e2e/forward_util.h"
#include "net/tcp.h"
#include "support/refused_port.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"

namespace bgt::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string withLength(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// A local server that answers every request with `body`.
LocalServer::Handler answering(std::string body) {
  return [body](LocalConn& conn, const SeenRequest&) { conn.send(withLength(body)); };
}

bool hasIPv6Loopback() {
  auto l = TcpListener::listen("::1", "0");
  return l.ok();
}

class LocalSide : public ::testing::Test {
 protected:
  // Starts the client for the local `port` on a fresh service and waits
  // until the tunnel is announced.
  void startClient(int port, const std::vector<std::string>& extra = {}) {
    url_ = startTunnel(svc_, client_, port, extra);
    ASSERT_FALSE(url_.empty());
  }

  Visit get(const std::string& path, VisitPlan plan = {}) {
    plan.path = path;
    return visit(url_, plan);
  }

  // The standard error lines that contain `needle`.
  std::vector<std::string> errWith(const std::string& needle) {
    std::vector<std::string> out;
    for (const std::string& l : client_->errLines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::unique_ptr<DevService> svc_;
  std::unique_ptr<ClientProc> client_;
  std::string url_;
};

std::string page(int port) {
  return "burrowgate: could not reach http://localhost:" + std::to_string(port) +
         " (ECONNREFUSED). Is your server running?\n";
}

// A server on the other loopback family is named, once, within a second of
// the first request that fails; the visitor gets the usual page.
TEST_F(LocalSide, HintNamesTheFamilyTheServerListensOn) {
  if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  struct Case {
    std::string listen;  // where the server listens
    std::vector<std::string> args;
    std::string missing, found, useHost;
  };
  const std::vector<Case> cases = {
      {"::1", {}, "127.0.0.1", "[::1]", "[::1]"},
      {"127.0.0.1", {"--host", "[::1]"}, "[::1]", "127.0.0.1", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    // The server comes after the start, so that the start's own look finds
    // nothing anywhere and the first failing request is what finds it.
    auto reserved = std::make_optional<test::RefusedPort>();
    const int port = reserved->port();
    startClient(port, c.args);
    const std::string p = std::to_string(port);
    ASSERT_TRUE(client_->waitErrLine("requests will fail until it does")) << client_->transcript();
    reserved.reset();  // the server takes the port over
    LocalServer server(answering("here"), c.listen, port);
    ASSERT_TRUE(server.ok());

    const std::string hint = "burrowgate: nothing listens on " + c.missing + ":" + p + ", but " +
                             c.found + ":" + p + " does: use --host " + c.useHost +
                             ", or make your server listen on " + c.missing;
    Visit first = get("/first");
    const auto failedAt = Clock::now();
    EXPECT_EQ(first.status, 502);
    EXPECT_EQ(first.body.find("nothing listens"), std::string::npos) << "the hint is not the page";
    EXPECT_TRUE(client_->waitErrLine(lineIs(hint), 1s)) << client_->transcript();
    EXPECT_LT(Clock::now() - failedAt, 1s);
    for (int i = 0; i < 5; i++) EXPECT_EQ(get("/again").status, 502);
    EXPECT_EQ(errWith("nothing listens on " + c.missing).size(), 1u) << client_->transcript();
    EXPECT_TRUE(server.seen().empty());
  }
}

// A server that answers a plain request in TLS is said to speak https.
TEST_F(LocalSide, HintSaysTheServerSpeaksHttps) {
  // A TLS 1.2 alert record (fatal, protocol version), as a TLS server may
  // answer bytes that are not a handshake.
  LocalServer server([](LocalConn& conn, const SeenRequest&) {
    conn.send(std::string("\x15\x03\x03\x00\x02\x02\x46", 7));
    conn.close();
  });
  ASSERT_TRUE(server.ok());
  startClient(server.port());
  const std::string p = std::to_string(server.port());
  EXPECT_EQ(get("/").status, 502);
  EXPECT_TRUE(client_->waitErrLine(lineIs("burrowgate: 127.0.0.1:" + p +
                                          " speaks https, not http: forward to it with "
                                          "--upstream https"),
                                   1s))
      << client_->transcript();
}

// The start-up says when nothing listens yet, and only then.
TEST_F(LocalSide, StartWarnsWhenNothingListensYet) {
  test::RefusedPort refused;
  startClient(refused.port());
  const std::string warning =
      "burrowgate: warning: nothing listens on http://localhost:" + refused.str() +
      " yet; requests will fail until it does";
  EXPECT_TRUE(client_->waitErrLine(lineIs(warning))) << client_->transcript();

  LocalServer server(answering("up"));
  ASSERT_TRUE(server.ok());
  startClient(server.port());
  EXPECT_EQ(get("/").status, 200);
  EXPECT_TRUE(errWith("nothing listens").empty()) << client_->transcript();
}

// A log line "... (waited 1.2s for the local server)": the seconds waited.
std::optional<double> waitedOf(const std::string& line) {
  static const std::regex re(R"( \(waited (\d+\.\d)s for the local server\)$)");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return std::nullopt;
  return std::stod(m[1]);
}

// Twenty requests arrive while the local server restarts: with a wait they
// all get its answer once it is back, without one they all get the page.
TEST_F(LocalSide, RequestsRideOutARestartOfTheLocalServer) {
  for (bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "--wait-local 5s" : "no wait");
    auto server = std::make_unique<LocalServer>(answering("before"));
    ASSERT_TRUE(server->ok());
    const int port = server->port();
    startClient(port,
                wait ? std::vector<std::string>{"--wait-local", "5s"} : std::vector<std::string>{});
    EXPECT_EQ(get("/warm").body, "before");
    server.reset();  // stopped: the port refuses

    std::vector<std::future<Visit>> visits;
    for (int i = 0; i < 20; i++) {
      visits.push_back(std::async(std::launch::async, [this, i] {
        VisitPlan plan;
        plan.path = "/during/" + std::to_string(i);
        return visit(url_, plan);
      }));
    }
    if (wait) {
      ASSERT_TRUE(client_->waitErrLine("waiting up to")) << client_->transcript();
    }
    std::this_thread::sleep_for(1s);  // the restart's gap itself, not a wait for a condition
    server = std::make_unique<LocalServer>(answering("after"), "127.0.0.1", port);
    ASSERT_TRUE(server->ok());
    for (auto& v : visits) {
      Visit got = v.get();
      if (wait) {
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, "after");
      } else {
        EXPECT_EQ(got.status, 502);
        EXPECT_EQ(got.body, page(port));
      }
    }
    if (wait) {
      for (int i = 0; i < 20; i++) {
        std::optional<std::string> line =
            client_->waitOutLine(" GET /during/" + std::to_string(i) + " 200 ");
        ASSERT_TRUE(line) << client_->transcript();
        std::optional<double> waited = waitedOf(*line);
        ASSERT_TRUE(waited) << *line;
        EXPECT_GT(*waited, 0.0);
        EXPECT_LT(*waited, 5.0);
      }
      // One wait period, one line about it.
      EXPECT_EQ(errWith("refuses connections; waiting up to 5.0s").size(), 1u)
          << client_->transcript();
    } else {
      EXPECT_TRUE(errWith("waiting up to").empty());
    }
  }
}

// A server that never comes back: each request gets the page once the wait
// is spent, not before and not much later.
TEST_F(LocalSide, AWaitEndsWithThePageWhenTheServerStaysAway) {
  test::RefusedPort refused;
  startClient(refused.port(), {"--wait-local", "2s"});
  std::vector<std::future<std::pair<Visit, Clock::duration>>> visits;
  for (int i = 0; i < 5; i++) {
    visits.push_back(std::async(std::launch::async, [this, i] {
      auto start = Clock::now();
      VisitPlan plan;
      plan.path = "/gone/" + std::to_string(i);
      Visit v = visit(url_, plan);
      return std::make_pair(v, Clock::now() - start);
    }));
  }
  for (auto& f : visits) {
    auto [v, took] = f.get();
    EXPECT_EQ(v.status, 502);
    EXPECT_EQ(v.body, page(refused.port()));
    EXPECT_GE(took, 2s);
    EXPECT_LE(took, 2200ms);
  }
  std::optional<std::string> line = client_->waitOutLine(" GET /gone/0 502 ");
  ASSERT_TRUE(line) << client_->transcript();
  EXPECT_EQ(waitedOf(*line), 2.0) << *line;
}

// The body of a request that waits stays under flow control and reaches the
// server whole once it is back.
TEST_F(LocalSide, AnUploadWaitsWholeForTheServer) {
  constexpr int64_t kSize = 8 << 20;
  auto server = std::make_unique<LocalServer>(answering("x"));
  ASSERT_TRUE(server->ok());
  const int port = server->port();
  startClient(port, {"--wait-local", "5s"});
  server.reset();
  auto upload = std::async(std::launch::async, [this] {
    VisitPlan plan;
    plan.method = "POST";
    plan.path = "/upload";
    plan.uploadSize = kSize;
    plan.uploadSeed = 7;
    return visit(url_, plan);
  });
  ASSERT_TRUE(client_->waitErrLine("refuses connections; waiting up to")) << client_->transcript();
  server = std::make_unique<LocalServer>(
      [](LocalConn& conn, const SeenRequest& r) { conn.send(withLength(r.bodySha)); }, "127.0.0.1",
      port);
  ASSERT_TRUE(server->ok());
  Visit v = upload.get();
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, patternSha(7, kSize));
}

// Ctrl-C during a wait ends the run at once.
TEST_F(LocalSide, CtrlCEndsAWait) {
  test::RefusedPort refused;
  startClient(refused.port(), {"--wait-local", "60s"});
  auto pending = std::async(std::launch::async, [this] { return get("/waiting"); });
  ASSERT_TRUE(client_->waitErrLine("refuses connections; waiting up to 60.0s"))
      << client_->transcript();
  auto start = Clock::now();
  ASSERT_TRUE(client_->signal(SIGINT));
  EXPECT_EQ(client_->wait(5s), 0) << client_->transcript();
  EXPECT_LT(Clock::now() - start, 3s);
  Visit v = pending.get();
  EXPECT_NE(v.status, 200);
}

// An https server in Python (an implementation independent of ours) on
// 127.0.0.1: it answers every GET with "secure <path>", and GET /count with
// the connections it accepted and how many of them resumed a session. A
// plain request it closes without a word, as most https servers do.
constexpr const char* kHttpsServer = R"PY(
import http.server, json, socket, ssl, sys, threading

stats = {"connections": 0, "resumed": 0}
lock = threading.Lock()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with lock:
            stats["connections"] += 1
            if self.request.session_reused:
                stats["resumed"] += 1

    def do_GET(self):
        with lock:
            body = json.dumps(stats) if self.path == "/count" else "secure " + self.path
        body = body.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, address):
        pass

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server = Server(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// The Python https server, started from a script in a temporary folder with
// a certificate and key; port() is 0 when it did not start.
class HttpsServer {
 public:
  explicit HttpsServer(const test::PemPair& pair) {
    const std::string script = dir_.write("server.py", kHttpsServer);
    const std::string cert = dir_.write("cert.pem", pair.cert);
    const std::string key = dir_.write("key.pem", pair.key);
    test::ProcessOptions options;
    options.mergeErr = false;
    options.stdinPipe = false;
    if (!child_.start("/usr/bin/python3", {script, cert, key}, options)) return;
    std::optional<std::string> line =
        child_.out().wait([](const std::string&) { return true; }, 10s);
    if (line) port_ = std::atoi(line->c_str());
  }
  int port() const { return port_; }

 private:
  test::TempDir dir_;
  test::RunningProcess child_;
  int port_ = 0;
};

// A local server that speaks https: reached with --upstream https when its
// certificate passes, refused (with a hint naming the flag that helps) when
// it does not, and named as an https server when forwarded to as plain http.
TEST_F(LocalSide, HttpsLocalServers) {
  test::TestCa ca;
  test::TempDir dir;
  const std::string caFile = dir.write("ca.pem", ca.certPem());
  const test::PemPair good = ca.issueServer({"localhost"}, {"127.0.0.1"});
  const test::PemPair otherName = ca.issueServer({"other.test"});
  const test::PemPair expired =
      ca.issueServer({"localhost"}, {"127.0.0.1"}, test::Validity{-2 * 86400, -86400});

  struct Case {
    const char* name;
    const test::PemPair& pair;
    std::vector<std::string> args;
    int status;
    std::string hint;  // a line on standard error, with PORT for the port
  };
  const std::vector<std::string> https = {"--upstream", "https"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = https;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case cases[] = {
      {"plain http to it",
       good,
       {},
       502,
       "burrowgate: 127.0.0.1:PORT speaks https, not http: forward to it with --upstream https"},
      {"no CA", good, https, 502,
       "burrowgate: the certificate of https://localhost:PORT is not trusted (unable to get local "
       "issuer certificate): add the CA that issued it with --upstream-ca FILE, or skip the check "
       "with --upstream-insecure"},
      {"the CA", good, with({"--upstream-ca", caFile}), 200, ""},
      {"insecure", good, with({"--upstream-insecure"}), 200,
       "burrowgate: warning: --upstream-insecure: the local server's certificate is not checked"},
      {"another name", otherName, with({"--upstream-ca", caFile}), 502,
       "burrowgate: the certificate of https://localhost:PORT is not for 127.0.0.1 (IP address "
       "mismatch): name one it is for with --upstream-sni, or skip the check with "
       "--upstream-insecure"},
      {"its name given", otherName, with({"--upstream-ca", caFile, "--upstream-sni", "other.test"}),
       200, ""},
      {"expired", expired, with({"--upstream-ca", caFile}), 502,
       "burrowgate: the certificate of https://localhost:PORT is out of date (certificate has "
       "expired): renew it, or skip the check with --upstream-insecure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server(c.pair);
    ASSERT_NE(server.port(), 0);
    startClient(server.port(), c.args);
    Visit v = get("/x");
    EXPECT_EQ(v.status, c.status) << v.body << client_->transcript();
    if (c.status == 200) {
      EXPECT_EQ(v.body, "secure /x");
    }
    if (!c.hint.empty()) {
      std::string hint = c.hint;
      if (size_t at = hint.find("PORT"); at != std::string::npos) {
        hint.replace(at, 4, std::to_string(server.port()));
      }
      EXPECT_TRUE(client_->waitErrLine(lineIs(hint), 1s)) << client_->transcript();
      const std::string key = hint.substr(0, 40);
      EXPECT_EQ(errWith(key.substr(std::string("burrowgate: ").size())).size(), 1u)
          << client_->transcript();
    }
  }
}

// Kept-alive https connections: many requests cost a few handshakes.
TEST_F(LocalSide, HttpsConnectionsAreKeptAlive) {
  test::TestCa ca;
  test::TempDir dir;
  const std::string caFile = dir.write("ca.pem", ca.certPem());
  HttpsServer server(ca.issueServer({"localhost"}, {"127.0.0.1"}));
  ASSERT_NE(server.port(), 0);
  startClient(server.port(), {"--upstream", "https", "--upstream-ca", caFile});
  for (int i = 0; i < 200; i++) ASSERT_EQ(get("/k").status, 200) << client_->transcript();
  Visit count = get("/count");
  ASSERT_EQ(count.status, 200);
  json stats = json::parse(count.body);
  EXPECT_LE(stats["connections"].get<int>(), 3) << count.body;
}

}  // namespace
}  // namespace bgt::e2e
