// Forwarded HTTP requests end to end: a visitor (libcurl) asks the
// development service for a tunnel's public address, the real client sends
// each request to a local server on loopback and streams the answer back.
// The local server is scripted in the test, byte for byte, or is a real
// HTTP/1.0 server; bodies are compared by SHA-256, and the tests assert the
// exact bytes and lines each side gets and the client's log lines.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/e2e_util.h"
#include "e2e/forward_util.h"
#include "support/refused_port.h"

namespace bgt::e2e {
namespace {

using ordered = nlohmann::ordered_json;

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * 1024;

const std::string kTooLarge = "burrowgate: the local response headers are too large to tunnel";

// The seed of the pattern bytes that answer or carry a request.
uint64_t seedOf(std::string_view target) { return std::hash<std::string_view>{}(target); }

std::string withLength(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// Answers with `size` pattern bytes of `seed`, framed as `framing` says:
// "length" (Content-Length), "chunked" (chunks of odd sizes and a trailer),
// "chunked+length" (chunked, with a Content-Length line that does not
// count), "close" (HTTP/1.1 ended by the close) or "http10" (an HTTP/1.0
// answer without length).
void answerPattern(LocalConn& conn, std::string_view framing, int64_t size, uint64_t seed) {
  if (framing == "length") {
    conn.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              std::to_string(size) + "\r\n\r\n");
    conn.sendPattern(seed, size);
    return;
  }
  if (framing == "close" || framing == "http10") {
    conn.send(framing == "close" ? "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
                                 : "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
    conn.sendPattern(seed, size);
    conn.close();
    return;
  }
  std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  if (framing == "chunked+length") head += "Content-Length: 5\r\n";
  conn.send(head + "\r\n");
  Pattern p(seed);
  static const int64_t kChunks[] = {1, 4093, 65536, 70000, 2};
  for (size_t i = 0; size > 0; i++) {
    int64_t n = std::min(size, kChunks[i % std::size(kChunks)]);
    std::string chunk(static_cast<size_t>(n), '\0');
    p.fill(chunk.data(), chunk.size());
    std::ostringstream line;
    line << std::hex << n << "\r\n";
    if (!conn.send(line.str() + chunk + "\r\n")) return;
    size -= n;
  }
  conn.send("0\r\nX-Trailer: yes\r\n\r\n");
}

// A 200 head with a body of 2 bytes whose header names and values add up to
// `units` characters.
std::string headOfUnits(int units) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  units -= 15;
  for (int i = 0; units > 0; i++) {
    std::string name = "X-Big-" + std::to_string(100 + i);  // 9 characters
    int value = std::min(units - 9, 1000);
    head += name + ": " + std::string(value, 'a') + "\r\n";
    units -= 9 + value;
  }
  return head + "\r\n";
}

// A request log line in text form: "HH:MM:SS METHOD PATH STATUS <n>ms SIZE".
struct TextLog {
  std::string method, path;
  int status = 0;
  std::string size;
};

std::optional<TextLog> parseTextLog(const std::string& line) {
  static const std::regex re(R"(^\d\d:\d\d:\d\d (\S+) (\S+) (\d+) \d+ms (\S+)$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return std::nullopt;
  return TextLog{m[1], m[2], std::stoi(m[3]), m[4]};
}

bool isIsoTime(const std::string& s) {
  static const std::regex re(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
  return std::regex_match(s, re);
}

std::vector<std::string> keysOf(const ordered& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::string pythonPath() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string p = dir + "/python3";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

class ForwardHttp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_->ok()); }

  // Starts the local server.
  void serve(LocalServer::Handler handler) {
    server_ = std::make_unique<LocalServer>(std::move(handler));
    ASSERT_TRUE(server_->ok());
  }

  // Starts the client for the local `port` on a fresh service and waits
  // until the tunnel is online and announced.
  void startClient(int port, const std::vector<std::string>& extra = {}) {
    url_ = startTunnel(svc_, client_, port, extra);
    ASSERT_FALSE(url_.empty());
    port_ = port;
  }

  // A visit from this thread; the log lines looked for next come after it.
  Visit get(const std::string& path, VisitPlan plan = {}) {
    mark_ = client_->outLines().size();
    plan.path = path;
    return visit(url_, plan);
  }

  // The text log line of `method` `path` since the last get(), parsed; fails
  // the test when none comes.
  TextLog textLog(const std::string& method, const std::string& path) {
    std::optional<std::string> line =
        client_->waitOutLine(" " + method + " " + path + " ", 10s, mark_);
    if (!line) {
      ADD_FAILURE() << "no log line for " << method << " " << path << "\n" << client_->transcript();
      return {};
    }
    std::optional<TextLog> log = parseTextLog(*line);
    if (!log) ADD_FAILURE() << "not a log line: " << *line;
    return log.value_or(TextLog{});
  }

  // The JSON log line of `path`; null (and the test failed) when none comes.
  ordered jsonLog(const std::string& path) {
    auto isIt = [&](const std::string& l) {
      ordered j = ordered::parse(l, nullptr, false);
      return j.is_object() && j.contains("method") && j.value("path", "") == path;
    };
    std::optional<std::string> line = client_->waitOutLine(isIt, 10s, mark_);
    if (!line) {
      ADD_FAILURE() << "no log line for " << path << "\n" << client_->transcript();
      return nullptr;
    }
    return ordered::parse(*line);
  }

  // "http://localhost:<port>", as the client names the local server.
  std::string localURL() const { return "http://localhost:" + std::to_string(port_); }

  // The tunnel's host and port, as the visitor's Host line names them.
  std::string tunnelHost() const { return url_.substr(url_.find("://") + 3); }

  std::unique_ptr<DevService> svc_ = std::make_unique<DevService>();
  std::unique_ptr<LocalServer> server_;
  std::unique_ptr<ClientProc> client_;
  std::string url_;
  int port_ = 0;
  size_t mark_ = 0;  // output lines before the last get()
};

// Checks an error page: the status, the exact text with its line feed, and
// the page's headers.
void expectPage(const Visit& v, long status, const std::string& text) {
  EXPECT_EQ(v.error, "");
  EXPECT_EQ(v.status, status);
  EXPECT_EQ(v.body, text);
  EXPECT_EQ(v.values("Content-Length"), std::vector<std::string>{std::to_string(text.size())});
  EXPECT_EQ(v.values("Content-Type"), std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_EQ(v.values("Cache-Control"), std::vector<std::string>{"no-store"});
}

// --- Bodies --------------------------------------------------------------------

TEST_F(ForwardHttp, DownloadsAreByteExact) {
  // GET /dl/<framing>/<size>
  serve([](LocalConn& conn, const SeenRequest& r) {
    std::string_view t = r.target;
    t.remove_prefix(4);
    size_t slash = t.find('/');
    answerPattern(conn, t.substr(0, slash), std::stoll(std::string(t.substr(slash + 1))),
                  seedOf(r.target));
  });
  startClient(server_->port());

  struct Case {
    const char* framing;
    int64_t size;
    const char* logSize;
  };
  const Case cases[] = {
      {"length", 0, "0B"},
      {"length", 1, "1B"},
      {"length", 64 * KiB, "64.0KB"},
      {"length", 64 * KiB + 1, "64.0KB"},
      {"length", MiB, "1.0MB"},
      {"length", 64 * MiB, "64.0MB"},
      {"chunked", 0, "0B"},
      {"chunked", 64 * KiB + 1, "64.0KB"},
      {"chunked", MiB, "1.0MB"},
      {"close", 0, "0B"},
      {"close", MiB + 3, "1.0MB"},
      {"http10", 64 * KiB + 1, "64.0KB"},
  };
  for (const Case& c : cases) {
    std::string path = "/dl/" + std::string(c.framing) + "/" + std::to_string(c.size);
    SCOPED_TRACE(path);
    Visit v = get(path);
    EXPECT_EQ(v.error, "");
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.size, c.size);
    EXPECT_EQ(v.sha, patternSha(seedOf(path), c.size));
    if (std::string_view(c.framing) == "length") {
      EXPECT_EQ(v.values("Content-Length"), std::vector<std::string>{std::to_string(c.size)});
    } else {
      EXPECT_EQ(v.values("Content-Length"), std::vector<std::string>{});
    }
    TextLog log = textLog("GET", path);
    EXPECT_EQ(log.status, 200);
    EXPECT_EQ(log.size, c.logSize);
  }
}

// Chunks decide the length of an answer that has a Content-Length line as
// well; the line does not reach the visitor.
TEST_F(ForwardHttp, ChunkedAnswerWithContentLength) {
  serve([](LocalConn& conn, const SeenRequest& r) {
    answerPattern(conn, "chunked+length", 300000, seedOf(r.target));
  });
  startClient(server_->port());
  Visit v = get("/both");
  EXPECT_EQ(v.error, "");
  EXPECT_EQ(v.status, 200) << v.body;
  EXPECT_EQ(v.size, 300000);
  EXPECT_EQ(v.sha, patternSha(seedOf("/both"), 300000));
  EXPECT_EQ(v.values("Content-Length"), std::vector<std::string>{});
  TextLog log = textLog("GET", "/both");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.size, "293.0KB");
}

TEST_F(ForwardHttp, UploadsAreByteExact) {
  // Answers with the size and hash of the body it read.
  serve([](LocalConn& conn, const SeenRequest& r) {
    conn.send(withLength("200 OK", std::to_string(r.bodySize) + " " + r.bodySha));
  });
  startClient(server_->port());

  struct Case {
    int64_t size;
    bool chunked;
  };
  const Case cases[] = {
      {0, false},           {1, false},        {64 * KiB, false}, {64 * KiB + 1, false},
      {MiB, false},         {64 * MiB, false}, {0, true},         {1, true},
      {64 * KiB + 1, true}, {MiB, true},       {32 * MiB, true},
  };
  for (const Case& c : cases) {
    std::string path =
        "/up/" + std::string(c.chunked ? "chunked/" : "length/") + std::to_string(c.size);
    SCOPED_TRACE(path);
    VisitPlan plan;
    plan.uploadSize = c.size;
    plan.uploadSeed = seedOf(path);
    plan.chunked = c.chunked;
    Visit v = get(path, plan);
    EXPECT_EQ(v.error, "");
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body, std::to_string(c.size) + " " + patternSha(seedOf(path), c.size));

    std::optional<SeenRequest> seen = server_->lastSeen(path);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    if (c.chunked) {
      EXPECT_EQ(seen->framing, "chunked");
      EXPECT_EQ(seen->values("Transfer-Encoding"), std::vector<std::string>{"chunked"});
      EXPECT_EQ(seen->values("Content-Length"), std::vector<std::string>{});
    } else {
      EXPECT_EQ(seen->framing, "length");
      EXPECT_EQ(seen->values("Content-Length"), std::vector<std::string>{std::to_string(c.size)});
      EXPECT_EQ(seen->values("Transfer-Encoding"), std::vector<std::string>{});
    }
    EXPECT_EQ(textLog("POST", path).status, 200);
  }
}

// --- Heads -----------------------------------------------------------------------

TEST_F(ForwardHttp, HopByHopHeadersStayOnTheirHop) {
  const std::vector<std::string> hopByHop{"Connection",        "Keep-Alive",    "Proxy-Connection",
                                          "Transfer-Encoding", "Upgrade",       "TE",
                                          "Trailer",           "HTTP2-Settings"};
  // Every answer carries each hop-by-hop field too.
  serve([](LocalConn& conn, const SeenRequest&) {
    conn.send(
        "HTTP/1.1 200 OK\r\nconnection: keep-alive\r\nKEEP-ALIVE: timeout=5\r\n"
        "Proxy-Connection: keep-alive\r\nupgrade: h2c\r\nTe: trailers\r\nTrailer: X-Sum\r\n"
        "http2-SETTINGS: AAMAAABkAAQAAP__\r\nX-Zeta: z\r\nx-multi: 1\r\nx-kept-header: yes\r\n"
        "X-MULTI: 2\r\nContent-Length: 2\r\n\r\nok");
  });
  startClient(server_->port());

  struct Case {
    const char* name;
    std::vector<std::string> headers;  // the visitor's, beside curl's own
    Headers want;                      // must reach the local server as they are
    std::vector<std::string> absent;   // must not reach it
  };
  const Case cases[] = {
      {"no user agent", {"User-Agent:"}, {{"Accept", "*/*"}}, {"User-Agent"}},
      {"user agent", {"User-Agent: probe/1.0"}, {{"User-Agent", "probe/1.0"}}, {}},
      {"hop-by-hop in any case",
       {"User-Agent:", "CONNECTION: keep-alive, Upgrade, HTTP2-Settings", "kEEp-aLIVE: timeout=5",
        "proxy-connection: keep-alive", "upgrade: h2c", "te: trailers", "TRAILER: X-Sum",
        "Http2-Settings: AAMAAABkAAQAAP__", "X-Kept: yes"},
       {{"X-Kept", "yes"}},
       hopByHop},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string path = "/head/" + std::to_string(i) + "?q=a%20b&r=/x";
    VisitPlan plan;
    plan.headers = c.headers;
    Visit v = get(path, plan);
    EXPECT_EQ(v.error, "");
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body, "ok");
    Headers hops;
    for (const auto& field : v.headers) {
      const std::string& name = field.first;
      if (std::find_if(hopByHop.begin(), hopByHop.end(), [&](const std::string& h) {
            return strcasecmp(h.c_str(), name.c_str()) == 0 && h != "Transfer-Encoding";
          }) != hopByHop.end()) {
        hops.push_back(field);
      }
    }
    EXPECT_EQ(hops, Headers{}) << "hop-by-hop fields of the local answer reached the visitor";
    // The answer's own fields: names in canonical form, sorted by name, the
    // values of one name in their order.
    Headers own;
    for (const auto& h : v.headers) {
      if (h.first.starts_with("X-") || h.first.starts_with("x-")) own.push_back(h);
    }
    EXPECT_EQ(
        own,
        (Headers{{"X-Kept-Header", "yes"}, {"X-Multi", "1"}, {"X-Multi", "2"}, {"X-Zeta", "z"}}));

    std::optional<SeenRequest> seen = server_->lastSeen(path);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "GET");
    EXPECT_EQ(seen->target, path);
    EXPECT_EQ(seen->version, "HTTP/1.1");
    EXPECT_EQ(seen->values("Host"), std::vector<std::string>{"localhost:" + std::to_string(port_)});
    // A GET without body has neither length nor chunks.
    EXPECT_EQ(seen->framing, "none");
    EXPECT_EQ(seen->values("Content-Length"), std::vector<std::string>{});
    for (const auto& [name, value] : c.want) {
      EXPECT_EQ(seen->values(name), std::vector<std::string>{value}) << name;
    }
    for (const std::string& name : c.absent) {
      EXPECT_EQ(seen->values(name), std::vector<std::string>{}) << name << " in\n" << seen->head;
    }
  }
}

TEST_F(ForwardHttp, HostLineForTheLocalServer) {
  serve([](LocalConn& conn, const SeenRequest&) { conn.send(withLength("200 OK", "ok")); });
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool visitorHost;  // the visitor's Host; else localhost:<port>
  };
  const Case cases[] = {
      {"default", {}, false},
      {"rewrite", {"--host-header", "rewrite"}, false},
      {"preserve", {"--host-header", "preserve"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startClient(server_->port(), c.args);
    Visit v = get("/host");
    EXPECT_EQ(v.status, 200);
    std::optional<SeenRequest> seen = server_->lastSeen("/host");
    ASSERT_TRUE(seen);
    std::string want = c.visitorHost ? tunnelHost() : "localhost:" + std::to_string(port_);
    EXPECT_EQ(seen->values("Host"), std::vector<std::string>{want});
  }
}

// --host names the local server: an IPv6 address in brackets, or a name.
TEST_F(ForwardHttp, ForwardsToTheHostGiven) {
  struct Case {
    const char* host;
    const char* listen;  // the local server's address
    const char* shown;   // the host as the announcement names it
  };
  const Case cases[] = {
      {"[::1]", "::1", "[::1]"},
      {"localhost", "127.0.0.1", "localhost"},
      // A name is tried at each of its addresses; localhost is both
      // loopback addresses whatever the resolver lists.
      {"localhost", "::1", "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    LocalServer local(
        [](LocalConn& conn, const SeenRequest&) {
          conn.send(withLength("200 OK", "from the host given"));
        },
        c.listen);
    ASSERT_TRUE(local.ok());
    const std::string port = std::to_string(local.port());
    startClient(local.port(), {"--host", c.host});
    EXPECT_TRUE(client_->waitOutLine(
        lineIs("  Tunnel online: " + url_ + " -> http://" + std::string(c.shown) + ":" + port)))
        << client_->transcript();
    Visit v = get("/where");
    EXPECT_EQ(v.error, "");
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body, "from the host given");
    std::optional<SeenRequest> seen = local.lastSeen("/where");
    ASSERT_TRUE(seen) << client_->transcript();
    EXPECT_EQ(seen->values("Host"), std::vector<std::string>{"localhost:" + port});
    EXPECT_EQ(textLog("GET", "/where").status, 200);
  }
}

// Answers without body: the local connection stays in step, and the visitor
// gets the head alone.
TEST_F(ForwardHttp, AnswersWithoutBody) {
  struct Case {
    const char* method;
    const char* answer;
    long status;
    std::pair<std::string, std::string> field;  // the visitor gets it
  };
  const Case cases[] = {
      {"HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nContent-Type: text/plain\r\n\r\n",
       200,
       {"Content-Length", "5000"}},
      {"GET", "HTTP/1.1 204 No Content\r\nX-Done: 1\r\n\r\n", 204, {"X-Done", "1"}},
      {"GET",
       "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 100\r\n\r\n",
       304,
       {"Etag", "\"v1\""}},
      {"DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, {}},
  };
  // GET /nb/<case>; /nb/after answers with a body.
  serve([&](LocalConn& conn, const SeenRequest& r) {
    if (r.target == "/nb/after") {
      conn.send(withLength("200 OK", "after"));
    } else {
      conn.send(cases[std::stoi(r.target.substr(4))].answer);
    }
  });
  startClient(server_->port());
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    std::string path = "/nb/" + std::to_string(i);
    SCOPED_TRACE(std::string(c.method) + " " + path);
    VisitPlan plan;
    plan.method = c.method;
    plan.timeout = 10s;
    Visit v = get(path, plan);
    EXPECT_EQ(v.error, "");
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.size, 0);
    if (!c.field.first.empty()) {
      EXPECT_EQ(v.values(c.field.first), std::vector<std::string>{c.field.second});
    }
    TextLog log = textLog(c.method, path);
    EXPECT_EQ(log.status, c.status);
    EXPECT_EQ(log.size, "0B");
    Visit after = get("/nb/after");
    EXPECT_EQ(after.body, "after");
  }
}

// --- Faults of the local server ----------------------------------------------------

TEST_F(ForwardHttp, UnreachableServerGets502Page) {
  test::RefusedPort refused;
  int port = refused.port();

  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    startClient(port,
                json ? std::vector<std::string>{"--log", "json"} : std::vector<std::string>{});
    std::string message =
        "burrowgate: could not reach " + localURL() + " (ECONNREFUSED). Is your server running?";
    std::string path = "/nothing-here?x=1";
    expectPage(get(path), 502, message + "\n");
    if (json) {
      ordered j = jsonLog(path);
      EXPECT_EQ(keysOf(j), (std::vector<std::string>{"ts", "method", "path", "status", "ms",
                                                     "bytes", "note"}));
      EXPECT_TRUE(isIsoTime(j.value("ts", ""))) << j.dump();
      EXPECT_EQ(j["method"], "GET");
      EXPECT_EQ(j["status"], 502);
      EXPECT_TRUE(j["ms"].is_number_integer());
      EXPECT_EQ(j["bytes"], message.size() + 1);
      EXPECT_EQ(j["note"], message);
    } else {
      TextLog log = textLog("GET", path);
      EXPECT_EQ(log.status, 502);
      EXPECT_EQ(log.size, std::to_string(message.size() + 1) + "B");
    }
  }
}

TEST_F(ForwardHttp, FaultsOfTheLocalServer) {
  Event visitorHasBytes;  // the visitor got the first 1000 bytes of /f/reset
  serve([&](LocalConn& conn, const SeenRequest& r) {
    const std::string& t = r.target;
    if (t == "/f/600") {
      conn.send(withLength("600 X", "hi"));
    } else if (t == "/f/101") {
      conn.send(
          "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: other\r\n\r\n");
      conn.close();
    } else if (t.starts_with("/f/head-")) {
      conn.send(headOfUnits(std::stoi(t.substr(8))) + "ok");
    } else if (t == "/f/interim") {
      conn.send("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + withLength("200 OK", "ok"));
    } else if (t == "/f/endless-interim") {
      std::string interim;
      for (int i = 0; i < 100; i++) interim += "HTTP/1.1 102 Processing\r\n\r\n";
      conn.send(interim + withLength("200 OK", "ok"));
    } else if (t == "/f/gzip-chunked") {
      conn.send(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n\x1f\x8b\r\n0\r\n\r\n");
    } else if (t == "/f/garbage") {
      conn.send("SSH-2.0-not-http\r\n\r\n");
      conn.close();
    } else if (t == "/f/short") {
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 's'));
      conn.close();
    } else if (t == "/f/bad-chunk") {
      conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\nzz\r\n");
      conn.close();
    } else if (t == "/f/reset") {
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(1000, 'r'));
      visitorHasBytes.wait(10s);
      conn.reset();
    }
  });
  startClient(server_->port());
  std::string unreadable = "burrowgate: could not reach " + localURL() + " (";

  struct Case {
    const char* path;
    long status;          // what the visitor sees
    std::string page;     // the whole body; a prefix when it ends in "("
    bool aborted;         // the visitor's transfer fails after the head
    const char* logSize;  // nullptr: any
  };
  const Case cases[] = {
      {"/f/600", 502, kTooLarge + "\n", false, "63B"},
      {"/f/101", 502, kTooLarge + "\n", false, "63B"},
      {"/f/head-16384", 200, "ok", false, "2B"},
      {"/f/head-16385", 502, kTooLarge + "\n", false, "63B"},
      {"/f/interim", 200, "ok", false, "2B"},
      {"/f/garbage", 502, unreadable, false, nullptr},
      {"/f/endless-interim", 502, unreadable, false, nullptr},
      {"/f/gzip-chunked", 502, unreadable, false, nullptr},
      {"/f/short", 200, std::string(500, 's'), true, "500B"},
      {"/f/bad-chunk", 200, "0123456789", true, "10B"},
      {"/f/reset", 200, std::string(1000, 'r'), true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    VisitPlan plan;
    plan.timeout = 10s;
    plan.onBody = [&](int64_t n) {
      if (n >= 1000) visitorHasBytes.set();
    };
    Visit v = get(c.path, plan);
    EXPECT_EQ(v.status, c.status);
    if (c.aborted) {
      // The service may end the visitor's connection before all that came
      // in front of the reset is written.
      EXPECT_NE(v.error, "") << "the visitor's transfer completed";
      EXPECT_EQ(v.body, c.page.substr(0, v.body.size()));
    } else if (c.page.back() == '(') {
      EXPECT_EQ(v.error, "");
      EXPECT_EQ(v.body.substr(0, c.page.size()), c.page);
      EXPECT_TRUE(v.body.ends_with("). Is your server running?\n")) << v.body;
    } else if (c.status == 502) {
      expectPage(v, c.status, c.page);
    } else {
      EXPECT_EQ(v.error, "");
      EXPECT_EQ(v.body, c.page);
    }
    TextLog log = textLog("GET", c.path);
    // An aborted answer logs the local status it had.
    EXPECT_EQ(log.status, c.status);
    if (c.logSize) {
      EXPECT_EQ(log.size, c.logSize);
    } else if (!c.aborted) {
      EXPECT_EQ(log.size, std::to_string(v.body.size()) + "B");
    }
  }
}

// --- Log lines ---------------------------------------------------------------------

TEST_F(ForwardHttp, LogLineForms) {
  serve([](LocalConn& conn, const SeenRequest& r) {
    if (r.target == "/log/600") {
      conn.send(withLength("600 X", "hi"));
    } else if (r.target == "/log/short") {
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 's'));
      conn.close();
    } else {
      answerPattern(conn, "length", 1536, 1);
    }
  });
  const std::string longPath = "/log/" + std::string(295, 'x') + "?q=1&r=2";  // 308 bytes

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string path;
    int status;
    int64_t bytes;
    std::string note;  // none when empty
  };
  const Case cases[] = {
      {"text shortens the path", {}, longPath, 200, 1536, ""},
      {"json keeps the path", {"--log", "json"}, longPath, 200, 1536, ""},
      {"json note of an error page",
       {"--log", "json"},
       "/log/600",
       502,
       static_cast<int64_t>(kTooLarge.size()) + 1,
       kTooLarge},
      {"json note of an abort",
       {"--log", "json"},
       "/log/short",
       200,
       500,
       "local response aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startClient(server_->port(), c.args);
    EXPECT_EQ(get(c.path).status, c.status);
    if (c.args.empty()) {
      TextLog log = textLog("GET", c.path.substr(0, 200));
      EXPECT_EQ(log.path, c.path.substr(0, 200));
      EXPECT_EQ(log.status, 200);
      EXPECT_EQ(log.size, "1.5KB");
      continue;
    }
    ordered j = jsonLog(c.path);
    std::vector<std::string> keys{"ts", "method", "path", "status", "ms", "bytes"};
    if (!c.note.empty()) keys.push_back("note");
    EXPECT_EQ(keysOf(j), keys) << j.dump();
    EXPECT_TRUE(isIsoTime(j.value("ts", ""))) << j.dump();
    EXPECT_EQ(j["method"], "GET");
    EXPECT_EQ(j["status"], c.status);
    EXPECT_TRUE(j["ms"].is_number_integer() && j["ms"] >= 0) << j.dump();
    EXPECT_EQ(j["bytes"], c.bytes);
    if (!c.note.empty()) {
      EXPECT_EQ(j["note"], c.note);
    }
  }
}

TEST_F(ForwardHttp, QuietPrintsNoLogLines) {
  serve([](LocalConn& conn, const SeenRequest& r) {
    conn.send(r.target == "/q/600" ? withLength("600 X", "hi") : withLength("200 OK", "ok"));
  });
  startClient(server_->port(), {"--quiet"});
  EXPECT_EQ(get("/q/ok").status, 200);
  EXPECT_EQ(get("/q/600").status, 502);
  // Every line is out once the client has ended.
  ASSERT_TRUE(client_->signal(SIGTERM));
  ASSERT_EQ(client_->wait(), std::optional<int>(0)) << client_->transcript();
  std::vector<std::string> want{"", "  Tunnel online: " + url_ + " -> " + localURL(),
                                "  Visitors see a one-time warning page. Ctrl-C to stop (deletes "
                                "the tunnel).",
                                ""};
  EXPECT_EQ(client_->outLines(), want);
}

// --- Flow control ------------------------------------------------------------------

// A visitor that reads nothing makes the client stop reading the local
// answer, so the local server's writes block, and the client's memory stays
// small however much the server offers.
TEST_F(ForwardHttp, SlowVisitorPausesTheLocalServer) {
  constexpr int64_t kOffered = 128 * MiB;
  Event stalled;
  std::atomic<int64_t> sentAtStall{-1};
  serve([&](LocalConn& conn, const SeenRequest& r) {
    conn.watchStall(500ms, [&](int64_t sent) {
      sentAtStall = sent;
      stalled.set();
    });
    answerPattern(conn, "length", kOffered, seedOf(r.target));
  });
  startClient(server_->port());
  int64_t rssBefore = residentBytes(client_->pid());
  ASSERT_GT(rssBefore, 0);

  Event reading;
  Visit v;
  std::thread visitor([&] {
    VisitPlan plan;
    plan.timeout = 30s;
    plan.onBody = [&](int64_t) { reading.wait(30s); };
    v = get("/slow", plan);
  });
  bool sawStall = stalled.wait(20s);
  int64_t rssStalled = residentBytes(client_->pid());
  reading.set();
  visitor.join();

  ASSERT_TRUE(sawStall) << "the local server's writes never blocked";
  // Kernel buffers on three hops and the windows hold far less than this.
  EXPECT_LT(sentAtStall.load(), 48 * MiB);
  EXPECT_LT(rssStalled - rssBefore, 32 * MiB)
      << "RSS " << rssBefore << " -> " << rssStalled << " with " << sentAtStall << " sent";
  EXPECT_EQ(v.error, "");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.size, kOffered);
  EXPECT_EQ(v.sha, patternSha(seedOf("/slow"), kOffered));
  EXPECT_EQ(textLog("GET", "/slow").size, "128.0MB");
}

TEST_F(ForwardHttp, ConcurrentRequestsAreByteExact) {
  constexpr int kVisitors = 32;
  constexpr int64_t kSize = 256 * KiB;
  serve([](LocalConn& conn, const SeenRequest& r) {
    answerPattern(conn, "length", kSize, seedOf(r.target));
  });
  startClient(server_->port());
  std::vector<Visit> visits(kVisitors);
  std::vector<std::thread> threads;
  for (int i = 0; i < kVisitors; i++) {
    threads.emplace_back([&, i] {
      VisitPlan plan;
      plan.path = "/many/" + std::to_string(i);
      visits[i] = visit(url_, plan);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kVisitors; i++) {
    std::string path = "/many/" + std::to_string(i);
    SCOPED_TRACE(path);
    EXPECT_EQ(visits[i].error, "");
    EXPECT_EQ(visits[i].status, 200);
    EXPECT_EQ(visits[i].sha, patternSha(seedOf(path), kSize));
    EXPECT_EQ(textLog("GET", path).size, "256.0KB");
  }
}

// --- A real server -----------------------------------------------------------------

// Python's HTTP/1.0 file server: every answer ends its connection.
TEST_F(ForwardHttp, RealHttp10Server) {
  std::string python = pythonPath();
  if (python.empty()) {
    GTEST_SKIP() << "python3 is not installed";
  }
  TempDir dir;
  std::string big(MiB + 1, '\0');
  Pattern(7).fill(big.data(), big.size());
  std::ofstream(dir.path() + "/big.bin", std::ios::binary) << big;
  std::ofstream(dir.path() + "/empty.txt").flush();
  RunningProcess py;
  py.start(python,
           {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.path()},
           childOptions());
  std::optional<std::string> line = py.out().wait(lineHas("Serving HTTP on "), 10s);
  ASSERT_TRUE(line) << py.err().text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(port (\d+))"))) << *line;
  startClient(std::stoi(m[1]));

  struct Case {
    const char* path;
    long status;
    int64_t size;  // -1: not checked
    std::string sha;
  };
  const Case cases[] = {
      {"/big.bin", 200, MiB + 1, patternSha(7, MiB + 1)},
      {"/empty.txt", 200, 0, patternSha(0, 0)},
      {"/", 200, -1, ""},
      {"/missing", 404, -1, ""},
      {"/big.bin", 200, MiB + 1, patternSha(7, MiB + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Visit v = get(c.path);
    EXPECT_EQ(v.error, "");
    EXPECT_EQ(v.status, c.status);
    if (c.size >= 0) {
      EXPECT_EQ(v.size, c.size);
      EXPECT_EQ(v.sha, c.sha);
    }
    EXPECT_EQ(textLog("GET", c.path).status, c.status);
  }
  EXPECT_NE(get("/").body.find("big.bin"), std::string::npos);
}

}  // namespace
}  // namespace bgt::e2e
