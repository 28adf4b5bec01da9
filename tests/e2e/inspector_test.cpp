// The request inspector end to end: the real client with --inspect against
// the development service and a scripted local server; the inspector's API
// is asked over loopback like a browser would. Records, masks, replays, the
// address checks, live events, metrics and the listening sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/e2e_util.h"
#include "e2e/forward_util.h"

namespace bgt::e2e {
namespace {

using test::httpRequest;
using test::HttpRequest;

// Content-Length is computed from the body, so the receiver knows where the answer ends without
// waiting for a close: {"ok":true,"n":1} is announced as 17 bytes.
std::string withLength(std::string_view status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The inodes of the listening TCP sockets of process `pid`.
std::set<std::string> listeningSockets(pid_t pid) {
  // Both kernel tables list the sockets of every process in the network namespace, so this set is
  // too wide at first. The walk over the process's descriptors below narrows it to one owner.
  std::set<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream cols(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // The columns are split at white space. The two queue sizes share one column, and so do the
      // timer and its expiry, which makes the inode the tenth. All the earlier columns have to be
      // read to get there.
      cols >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A") listening.insert(inode);  // TCP_LISTEN
    }
  }
  std::set<std::string> mine;
  std::error_code ec;
  // With the error code the iterator does not throw when the folder cannot be opened: a process
  // that is gone gives an empty set.
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    // A socket's descriptor links to a text such as "socket:[48213]", whose captured number is the
    // inode used in the kernel tables. Files and pipes do not match and drop out.
    static const std::regex socketRe(R"(^socket:\[(\d+)\]$)");
    std::smatch m;
    if (std::regex_match(target, m, socketRe) && listening.count(m[1]) > 0) mine.insert(m[1]);
  }
  return mine;
}

// Each test gets a fresh service and local server from SetUp and then calls start(), which fills
// client_, url_, inspect_ and hostPort_. Visitors' requests go to url_ through the tunnel, while
// api() and openEvents() ask the inspector directly, so both need start() with an inspector first.
// Records are looked up by polling, since a visit's answer may arrive before its record is
// complete.
class Inspector : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.ok());
    // The handler runs while the test goes on, and reads the members it captured through this. It
    // picks the answer by prefix, so "/json/hook?x=1" gets the JSON body and other targets get
    // their own name back as text.
    server_ = std::make_unique<LocalServer>([this](LocalConn& conn, const SeenRequest& req) {
      // The path is held only while the flag is set, so a test can first record a quick visit to
      // /slow and then hold its replays. The 20 s limit keeps a test that never releases it from
      // hanging.
      if (req.target.rfind("/slow", 0) == 0 && holdSlow_.load()) (void)releaseSlow_.wait(20s);
      if (req.target.rfind("/json", 0) == 0) {
        conn.send(withLength("200 OK", "application/json", R"({"ok":true,"n":1})"));
      } else {
        conn.send(withLength("200 OK", "text/plain", "hello from " + req.target));
      }
    });
    ASSERT_TRUE(server_->ok());
  }

  // Starts the client with the inspector on a free port; waits for the
  // announcement and reads the inspector's address from it.
  void start(const std::vector<std::string>& extra = {"--inspect=127.0.0.1:0"}) {
    // An empty list means a run without the inspector. Any other list has to contain an --inspect
    // option, or the wait for the announcement below fails.
    const bool inspecting = !extra.empty();
    client_ = ClientProc::forApi(svc_.api(), server_->port(), extra);
    auto st = svc_.waitStatus([](const json& s) { return DevService::readyTunnel(s).has_value(); });
    ASSERT_TRUE(st) << client_->transcript();
    // The status that ended the wait satisfied the same check, so readyTunnel has a value here.
    url_ = (*DevService::readyTunnel(*st))["url"];
    if (!inspecting) return;
    // With port 0 the system picks the port, so the printed line is the only place to learn it.
    std::optional<std::string> line = client_->waitOutLine("  Inspect: http://127.0.0.1:");
    ASSERT_TRUE(line) << client_->transcript();
    inspect_ = line->substr(std::string("  Inspect: ").size());
    hostPort_ = inspect_.substr(std::string("http://").size());
  }

  // The path is appended to the inspector's address as it stands, so callers put the query in it,
  // already percent-encoded. No content type is added here; calls that change something pass their
  // own.
  HttpAnswer api(const std::string& method, const std::string& path, const std::string& body = "",
                 std::vector<std::string> headers = {}) {
    HttpRequest r;
    r.method = method;
    r.url = inspect_ + path;
    r.body = body;
    r.headers = std::move(headers);
    return httpRequest(r);
  }

  // Polls the list until a record satisfies `pred`; its summary, or null
  // after `timeout`.
  json waitRecord(const std::function<bool(const json&)>& pred,
                  std::chrono::milliseconds timeout = 1s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The list is asked for at least once, even with a timeout of zero. An answer that is not a
    // JSON object counts as nothing found, and the loop tries again.
    do {
      json list = api("GET", "/api/requests?limit=500").jsonBody();
      if (list.is_object()) {
        for (const json& r : list["requests"]) {
          if (pred(r)) return r;
        }
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    // This becomes a JSON null, so callers test is_object() before they read any field.
    return nullptr;
  }

  // The path is compared whole, query included, and a pending record does not count because its
  // status is not final. The first match in the list wins, so a test that repeats a path, as a
  // replay does, must look for something else, such as the id or replayOf.
  json waitDone(const std::string& path, std::chrono::milliseconds timeout = 1s) {
    return waitRecord([&](const json& r) { return r["path"] == path && r["outcome"] != "pending"; },
                      timeout);
  }

  // An event stream, opened over a plain socket as a browser's EventSource
  // opens it; the socket, or -1.
  int openEvents() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort_.substr(10))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The Host field has to name the inspector's own address, since it answers 403 to foreign
    // names.
    std::string ask = "GET /api/events HTTP/1.1\r\nHost: " + hostPort_ + "\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, ask.data(), ask.size(), 0) != static_cast<ssize_t>(ask.size())) {
      ::close(fd);
      return -1;
    }
    // The caller owns the socket and closes it. Nothing has been read yet, so even a refusal is
    // still waiting to be read by readUntil.
    return fd;
  }

  // Reads from `fd` into `got` until it holds `want`, for at most 5 s.
  static bool readUntil(int fd, std::string& got, const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The whole text is searched each time, so a match split over two reads is found, and so is
    // one that an earlier call already read into the same string.
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // The short poll brings the loop back to the deadline check every 100 ms. A negative
      // descriptor is ignored by poll, so a failed openEvents ends in false after 5 s.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // The peer closed or the read failed. The search after the loop still counts what came
      // before that.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.find(want) != std::string::npos;
  }

  // Members are destroyed in reverse order: the client goes first, then the local server, and only
  // then the flag and the event its handler uses. Keep those two above server_.
  DevService svc_;
  std::atomic<bool> holdSlow_{false};
  Event releaseSlow_;
  std::unique_ptr<LocalServer> server_;
  std::unique_ptr<ClientProc> client_;
  std::string url_;
  std::string inspect_;   // "http://127.0.0.1:PORT"
  std::string hostPort_;  // "127.0.0.1:PORT"
};

TEST_F(Inspector, RecordsRequestsWithHeadersBodiesAndMasks) {
  start();
  VisitPlan plan;
  plan.method = "POST";
  plan.path = "/json/hook?x=1";
  plan.uploadSize = 1000;
  plan.uploadSeed = 7;
  // The two login fields are to be masked, while the field with the run's own key is there to show
  // that the key is removed from any ordinary field too.
  plan.headers = {"Authorization: Bearer visitor-token", "Cookie: sid=abc",
                  "Content-Type: application/octet-stream", std::string("X-Echo: ") + kKey};
  Visit v = visit(url_, plan);
  ASSERT_EQ(v.status, 200) << v.error;

  json summary = waitDone("/json/hook?x=1");
  ASSERT_TRUE(summary.is_object()) << "no record within 1 s\n" << client_->transcript();
  EXPECT_EQ(summary["method"], "POST");
  EXPECT_EQ(summary["status"], 200);
  EXPECT_EQ(summary["outcome"], "answered");
  EXPECT_EQ(summary["requestBytes"], 1000);
  EXPECT_EQ(summary["replayOf"], nullptr);

  const std::string id = std::to_string(summary["id"].get<int>());
  HttpAnswer detail = api("GET", "/api/requests/" + id);
  ASSERT_EQ(detail.status, 200);
  // The run's own key never appears, even where a visitor sent it.
  EXPECT_EQ(detail.body.find(kKey), std::string::npos);
  json d = detail.jsonBody();
  // Headers come as [name, value] pairs. The name must match exactly and the first pair wins; a
  // missing field gives "(none)", so the comparison fails with a readable text.
  auto header = [](const json& pairs, const std::string& name) -> std::string {
    for (const json& p : pairs) {
      if (p[0].get<std::string>() == name) return p[1];
    }
    return "(none)";
  };
  EXPECT_EQ(header(d["request"]["headers"], "Authorization"), "[masked]");
  EXPECT_EQ(header(d["request"]["headers"], "Cookie"), "[masked]");
  EXPECT_EQ(header(d["request"]["headers"], "X-Echo"), "bgt_[redacted]");
  // The forwarded headers are those sent to the local server: Host names that server instead of
  // the public address, and the masks apply to this list as well.
  EXPECT_EQ(header(d["request"]["forwardedHeaders"], "Host"),
            "localhost:" + std::to_string(server_->port()));
  EXPECT_EQ(header(d["request"]["forwardedHeaders"], "Authorization"), "[masked]");
  const json& reqBody = d["request"]["body"];
  EXPECT_EQ(reqBody["size"], 1000);
  EXPECT_EQ(reqBody["truncated"], false);
  std::string sent = patternBytes(7, 1000);
  // JSON text cannot hold arbitrary bytes, so the body names its encoding. The data is compared
  // directly only in the utf8 form.
  if (reqBody["encoding"] == "utf8") {
    EXPECT_EQ(reqBody["data"], sent);
  } else {
    EXPECT_EQ(reqBody["encoding"], "base64");
  }
  EXPECT_EQ(header(d["response"]["headers"], "Content-Type"), "application/json");
  EXPECT_EQ(d["response"]["body"]["data"], R"({"ok":true,"n":1})");
  EXPECT_TRUE(d["firstByteMs"].is_number());

  // Revealing lifts the masks on login fields but not the redaction of the run's key.
  json revealed = api("GET", "/api/requests/" + id + "?reveal=1").jsonBody();
  EXPECT_EQ(header(revealed["request"]["headers"], "Authorization"), "Bearer visitor-token");
  EXPECT_EQ(header(revealed["request"]["headers"], "X-Echo"), "bgt_[redacted]");

  // Filters: method, status class, and a text found in a body.
  struct Case {
    std::string query;
    bool found;
  };
  // Each query is asked against the same single visit. "method=post" finds a POST, so case is
  // ignored; "%22OK%22%3Atrue" decodes to "OK":true and finds "ok":true in the response body the
  // same way.
  for (const Case& c : std::vector<Case>{{"method=post", true},
                                         {"method=GET", false},
                                         {"status=2xx", true},
                                         {"status=404", false},
                                         {"q=%22OK%22%3Atrue", true},
                                         {"q=nowhere", false}}) {
    SCOPED_TRACE(c.query);
    json list = api("GET", "/api/requests?" + c.query).jsonBody();
    bool found = false;
    for (const json& r : list["requests"]) found = found || r["path"] == "/json/hook?x=1";
    EXPECT_EQ(found, c.found);
  }
}

// With a visitor login, the records hold no Authorization field at all, even
// revealed: neither the login of a visitor let in nor the guess of one
// refused. A refused request is recorded with its 401.
TEST_F(Inspector, AVisitorLoginNeverReachesTheRecords) {
  // The text is unusual enough that finding it in an answer can only mean the login leaked.
  const std::string kPassword = "Zq8-inspected-pass-4242";
  // "ann:Zq8-inspected-pass-4242" and a guess one letter off, in base64.
  const std::string kRight = "YW5uOlpxOC1pbnNwZWN0ZWQtcGFzcy00MjQy";
  const std::string kGuess = "YW5uOlpxOC1pbnNwZWN0ZWQtcGFzcy00MjQz";
  start({"--inspect=127.0.0.1:0", "--basic-auth", "ann:" + kPassword});
  struct Case {
    std::string path, credentials;
    int status;
  };
  // Each row has its own path, so waitDone cannot return the other row's record.
  for (const Case& c : std::vector<Case>{{"/let-in", kRight, 200}, {"/kept-out", kGuess, 401}}) {
    SCOPED_TRACE(c.path);
    VisitPlan plan;
    plan.path = c.path;
    plan.headers = {"Authorization: Basic " + c.credentials};
    Visit v = visit(url_, plan);
    ASSERT_EQ(v.status, c.status) << v.error;
    json summary = waitDone(c.path);
    ASSERT_TRUE(summary.is_object()) << "no record within 1 s\n" << client_->transcript();
    EXPECT_EQ(summary["status"], c.status);
    const std::string id = std::to_string(summary["id"].get<int>());
    HttpAnswer detail = api("GET", "/api/requests/" + id + "?reveal=1");
    ASSERT_EQ(detail.status, 200);
    // The field's name is searched for as well, so a masked value would fail too: the field has to
    // be absent.
    for (const std::string& secret : {kPassword, kRight, kGuess, std::string("Authorization")}) {
      EXPECT_EQ(detail.body.find(secret), std::string::npos) << secret << " in " << detail.body;
    }
  }
  HttpAnswer list = api("GET", "/api/requests?limit=500");
  EXPECT_EQ(list.body.find(kPassword), std::string::npos);
}

TEST_F(Inspector, ReplaySendsTheSameBytesAndAppliesEdits) {
  start();
  VisitPlan plan;
  plan.method = "PUT";
  plan.path = "/upload";
  plan.uploadSize = 20000;
  plan.uploadSeed = 11;
  plan.headers = {"Authorization: Bearer keep-me", "X-Kind: first"};
  ASSERT_EQ(visit(url_, plan).status, 200);
  json original = waitDone("/upload");
  ASSERT_TRUE(original.is_object());
  const int id = original["id"];
  // Counted after the visit has been answered, so that exactly one more request can be put down to
  // the replay.
  const size_t seenBefore = server_->seen().size();

  // As it was: the same method, target, headers and body bytes.
  HttpAnswer replayed = api("POST", "/api/requests/" + std::to_string(id) + "/replay", "{}",
                            {"Content-Type: application/json"});
  // 202 only says that the replay was accepted. Its outcome is found in a new record with the
  // returned id, which the wait below looks for.
  ASSERT_EQ(replayed.status, 202) << replayed.body;
  const int replayId = replayed.jsonBody()["id"];
  json again =
      waitRecord([&](const json& r) { return r["id"] == replayId && r["outcome"] != "pending"; });
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["replayOf"], id);
  EXPECT_EQ(again["status"], 200);
  std::vector<SeenRequest> seen = server_->seen();
  ASSERT_EQ(seen.size(), seenBefore + 1);
  // The replay has the same path as the visit, so the last request seen under it is the replay.
  std::optional<SeenRequest> last = server_->lastSeen("/upload");
  ASSERT_TRUE(last);
  const SeenRequest& first = *last;
  EXPECT_EQ(first.method, "PUT");
  EXPECT_EQ(first.bodySize, 20000);
  EXPECT_EQ(first.bodySha, patternSha(11, 20000));
  // The real value arrives although the API shows it masked, so a replay is built from the stored
  // request and not from what the API displays.
  EXPECT_EQ(first.values("Authorization"), std::vector<std::string>{"Bearer keep-me"});
  EXPECT_EQ(first.values("X-Kind"), std::vector<std::string>{"first"});
  // It is logged like a visitor's request, marked as a replay.
  EXPECT_TRUE(client_->waitOutLine(" PUT /upload 200 ", 5s) &&
              client_->waitOutLine("(replay of #" + std::to_string(id) + ")", 5s))
      << client_->transcript();

  // Edited: method, path, headers and body; a masked value keeps the stored
  // one.
  json edits = {{"method", "POST"},
                {"path", "/edited?y=2"},
                {"headers", json::array({json::array({"Authorization", "[masked]"}),
                                         json::array({"X-Kind", "edited"})})},
                {"body", "new body"}};
  // The charset parameter shows that the content type is accepted with parameters after it.
  replayed = api("POST", "/api/requests/" + std::to_string(id) + "/replay", edits.dump(),
                 {"Content-Type: application/json; charset=utf-8"});
  ASSERT_EQ(replayed.status, 202) << replayed.body;
  ASSERT_TRUE(waitDone("/edited?y=2").is_object());
  std::optional<SeenRequest> edited = server_->lastSeen("/edited");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->method, "POST");
  EXPECT_EQ(edited->target, "/edited?y=2");
  EXPECT_EQ(edited->body, "new body");
  // The mask was sent back as the value, and the server got the stored one in its place; the
  // literal "[masked]" must not reach it.
  EXPECT_EQ(edited->values("Authorization"), std::vector<std::string>{"Bearer keep-me"});
  EXPECT_EQ(edited->values("X-Kind"), std::vector<std::string>{"edited"});
}

TEST_F(Inspector, TruncatedBodyReplaysOnlyWithAnEditedBody) {
  start({"--inspect=127.0.0.1:0", "--inspect-body", "1k"});
  VisitPlan plan;
  plan.method = "POST";
  plan.path = "/big";
  plan.uploadSize = 5000;
  plan.uploadSeed = 3;
  ASSERT_EQ(visit(url_, plan).status, 200);
  json rec = waitDone("/big");
  ASSERT_TRUE(rec.is_object());
  const std::string id = std::to_string(rec["id"].get<int>());
  json d = api("GET", "/api/requests/" + id).jsonBody();
  EXPECT_EQ(d["request"]["body"]["size"], 5000);
  // The limit of 1k keeps the first 1024 of the 5000 bytes, while size still tells the full
  // length.
  EXPECT_EQ(d["request"]["body"]["captured"], 1024);
  EXPECT_EQ(d["request"]["body"]["truncated"], true);

  const size_t seenBefore = server_->seen().size();
  // An empty edit asks for the original body, of which only 1024 bytes were kept, so the answer is
  // 409 and nothing is sent.
  HttpAnswer refused =
      api("POST", "/api/requests/" + id + "/replay", "{}", {"Content-Type: application/json"});
  EXPECT_EQ(refused.status, 409) << refused.body;
  // "aGVsbG8=" is "hello" in base64. A complete new body removes the need for the lost bytes.
  HttpAnswer edited = api("POST", "/api/requests/" + id + "/replay", R"({"bodyBase64":"aGVsbG8="})",
                          {"Content-Type: application/json"});
  EXPECT_EQ(edited.status, 202) << edited.body;
  // The visit and the replay share the path /big, so the replay is told apart by its replayOf.
  ASSERT_TRUE(waitRecord([](const json& r) {
                return !r["replayOf"].is_null() && r["outcome"] == "answered";
              }).is_object());
  // One more request than before, after two replay calls: the refused one never reached the local
  // server.
  ASSERT_EQ(server_->seen().size(), seenBefore + 1);
  std::optional<SeenRequest> last = server_->lastSeen("/big");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "hello");
}

TEST_F(Inspector, RefusesOtherHostsOriginsAndUntypedChanges) {
  start();
  ASSERT_EQ(visit(url_, VisitPlan{}).status, 200);
  ASSERT_TRUE(waitDone("/").is_object());
  struct Case {
    std::string name, method, path, body;
    std::vector<std::string> headers;
    long want;
  };
  // This name hides the json type for the rest of the test.
  const std::string json = "Content-Type: application/json";
  // The rows run in order against one client. The accepted DELETE comes before the replay rows,
  // which still expect 403 and 415 and not 404: the origin and content type are judged whether or
  // not the record exists.
  const std::vector<Case> cases = {
      {"own address", "GET", "/api/status", "", {}, 200},
      {"localhost name",
       "GET",
       "/api/status",
       "",
       {"Host: localhost:" + hostPort_.substr(10)},
       200},
      {"rebinding name", "GET", "/api/status", "", {"Host: evil.test"}, 403},
      {"rebinding name with our port",
       "GET",
       "/api/requests",
       "",
       {"Host: evil.test:" + hostPort_.substr(10)},
       403},
      {"no Host", "GET", "/api/status", "", {"Host:"}, 403},
      {"own origin", "DELETE", "/api/requests", "", {json, "Origin: " + inspect_}, 204},
      {"cross-site origin", "GET", "/api/requests", "", {"Origin: http://evil.test"}, 403},
      {"cross-site replay",
       "POST",
       "/api/requests/1/replay",
       "{}",
       {json, "Origin: https://evil.test"},
       403},
      {"form replay",
       "POST",
       "/api/requests/1/replay",
       "{}",
       {"Content-Type: application/x-www-form-urlencoded"},
       415},
      {"text clear", "DELETE", "/api/requests", "", {"Content-Type: text/plain"}, 415},
      {"unknown record", "GET", "/api/requests/99999", "", {}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = api(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(a.status, c.want) << a.body;
    // No answer ever opens itself to other sites.
    EXPECT_EQ(a.headers.find("Access-Control-"), std::string::npos) << a.headers;
  }
  HttpAnswer page = api("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
}

TEST_F(Inspector, LiveEventsStatusReadyAndMetrics) {
  start();
  // The stream is opened before the visit, and its header is read first, so the record has to
  // arrive as a live event.
  int fd = openEvents();
  ASSERT_GE(fd, 0);
  std::string got;
  ASSERT_TRUE(readUntil(fd, got, "\r\n\r\n")) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  VisitPlan plan;
  plan.path = "/live/secret-path";
  ASSERT_EQ(visit(url_, plan).status, 200);
  // The text is matched as one piece, so the three fields have to stay next to each other and in
  // this order in the event.
  EXPECT_TRUE(readUntil(fd, got, R"("path":"/live/secret-path","status":200,"outcome":"answered")"))
      << got;
  ::close(fd);

  json status = api("GET", "/api/status").jsonBody();
  EXPECT_EQ(status["state"], "online");
  EXPECT_EQ(status["url"], url_);
  EXPECT_EQ(status["local"], "http://localhost:" + std::to_string(server_->port()));
  EXPECT_EQ(api("GET", "/ready").status, 200);

  HttpAnswer metrics = api("GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  // The count is 1 although the inspector itself has already been asked for /api/status and
  // /ready: only requests through the tunnel are counted.
  EXPECT_NE(metrics.body.find("burrowgate_requests_total{code=\"200\"} 1\n"), std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("burrowgate_request_duration_seconds_count 1\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("burrowgate_tunnel_online 1\n"), std::string::npos);
  // No label ever carries a path.
  EXPECT_EQ(metrics.body.find("secret-path"), std::string::npos);
}

TEST_F(Inspector, BoundsItsEventStreamsAndReplays) {
  start();
  std::vector<int> streams;
  for (int i = 0; i < 16; i++) {
    int fd = openEvents();
    ASSERT_GE(fd, 0);
    std::string got;
    // Waiting for the first event text proves that this stream was accepted before the next one is
    // opened, so the one after the loop really is the seventeenth.
    EXPECT_TRUE(readUntil(fd, got, "retry: ")) << i << ": " << got;
    streams.push_back(fd);
  }
  int extra = openEvents();
  std::string got;
  EXPECT_TRUE(readUntil(extra, got, "HTTP/1.1 503 ")) << got;
  ::close(extra);
  // The test owns these sockets, and they stay open until the extra stream has been refused.
  for (int fd : streams) ::close(fd);

  VisitPlan plan;
  plan.path = "/slow";
  // The flag is still off, so this visit is answered at once and leaves a finished record to
  // replay.
  ASSERT_EQ(visit(url_, plan).status, 200);
  json rec = waitDone("/slow");
  ASSERT_TRUE(rec.is_object());
  const std::string replay = "/api/requests/" + std::to_string(rec["id"].get<int>()) + "/replay";
  // From here on the local server holds each replay, so the accepted ones stay under way together.
  holdSlow_ = true;
  std::vector<long> statuses;
  for (int i = 0; i < 5; i++) {
    statuses.push_back(api("POST", replay, "{}", {"Content-Type: application/json"}).status);
  }
  // Four replays may be under way at once. The fifth gets 429 straight away instead of waiting in
  // a queue.
  EXPECT_EQ(statuses, (std::vector<long>{202, 202, 202, 202, 429}));
  releaseSlow_.set();
  // Once they have been answered, replays are accepted again.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int answered = 0;
  while (answered < 4 && std::chrono::steady_clock::now() < deadline) {
    // Each list is a full snapshot, so the count starts again from zero every round; adding up
    // over rounds would count the same replay twice.
    answered = 0;
    json list = api("GET", "/api/requests").jsonBody();
    for (const json& r : list["requests"]) {
      answered += !r["replayOf"].is_null() && r["outcome"] == "answered" ? 1 : 0;
    }
    if (answered < 4) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answered, 4) << client_->transcript();
  // A 202 here shows that finished replays give their places back.
  EXPECT_EQ(api("POST", replay, "{}", {"Content-Type: application/json"}).status, 202);
}

TEST_F(Inspector, ListensOnlyWhenAsked) {
  // The empty list replaces the default argument, so no --inspect option is passed and start()
  // does not wait for an announcement.
  start({});
  // Sockets are counted only once the tunnel is online, when the start-up is over.
  ASSERT_TRUE(client_->waitOutLine("Tunnel online: "));
  EXPECT_EQ(listeningSockets(client_->pid()).size(), 0u);
  for (const std::string& line : client_->outLines()) {
    EXPECT_EQ(line.find("Inspect"), std::string::npos) << line;
  }
}

TEST_F(Inspector, PortInUseEndsTheStartBeforeATunnelExists) {
  // The test takes a port itself and keeps listening on it to the end, so the client is sure to
  // find it in use. Port 0 in the address lets the system choose a free one, and getsockname reads
  // which.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  client_ = ClientProc::forApi(svc_.api(), server_->port(), {"--inspect=" + std::to_string(port)});
  EXPECT_EQ(client_->wait(10s), 1) << client_->transcript();
  EXPECT_TRUE(client_->waitErrLine(lineIs("burrowgate: cannot start the inspector on 127.0.0.1:" +
                                          std::to_string(port) + ": address already in use")))
      << client_->transcript();
  // The service itself is asked, since the client's exit alone would not show whether it had
  // created a tunnel before it failed.
  json status = svc_.status();
  EXPECT_TRUE(status["tunnels"].empty()) << status.dump();
  ::close(fd);
}

}  // namespace
}  // namespace bgt::e2e
