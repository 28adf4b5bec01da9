// The burrowgate-devservice program: help, usage errors, the start line and
// ready file, and a clean stop on SIGTERM and SIGINT.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/devservice_util.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"

extern char** environ;

namespace bgt::test {
namespace {

// A file that does not exist yet reads as an empty string, which lets waitReadyFile poll without a
// separate existence check.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Cli, HelpDocumentsEveryOption) {
  test::ProcessResult r = test::runProcess(test::binPath("burrowgate-devservice"), {"--help"});
  EXPECT_EQ(r.exitCode, 0);
  for (const char* opt : {"--api-listen",      "--public-listen",    "--tls-cert",
                          "--tls-key",         "--domain",           "--key",
                          "--keys-file",       "--max-tunnels",      "--random-ttl",
                          "--min-client",      "--ready-file",       "--idle-timeout",
                          "--header-timeout",  "--max-connections",  "--ws-idle-timeout",
                          "--proxy-listen",    "--proxy-auth",       "/admin/status",
                          "/admin/proxy/next", "/admin/proxy/reset", "burrowgate http"}) {
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
  }
}

TEST(Cli, UsageErrors) {
  test::TempDir dir;
  std::string badKeys = dir.write("keys", "# keys\nbgt_0123456789abcdefXYZ\nnot-a-key\n");
  struct Case {
    std::vector<std::string> args;
    std::string errHas;
  };
  const Case cases[] = {
      {{"--nope"}, "unknown option"},
      {{"--api-listen"}, "needs a value"},
      {{"--api-listen", "127.0.0.1:99999"}, "bad listen address"},
      {{"--random-ttl", "0s"}, "bad duration"},
      {{"--idle-timeout", "soon"}, "bad duration"},
      {{"--header-timeout=-1s"}, "bad duration"},
      {{"--ws-idle-timeout", "0s"}, "bad duration"},
      {{"--max-connections", "0"}, "bad --max-connections"},
      {{"--key", "secret"}, "--key needs an API key"},
      {{"--tls-cert", "x.pem"}, "go together"},
      {{"--keys-file", badKeys}, "keys:3: not an API key"},
      {{"--proxy-listen", "127.0.0.1"}, "bad listen address"},
      {{"--proxy-auth", "tester", "--proxy-listen", "0"}, "bad --proxy-auth"},
      {{"--proxy-auth", ":pass", "--proxy-listen", "0"}, "bad --proxy-auth"},
      {{"--proxy-auth", "tester:pass"}, "--proxy-auth needs --proxy-listen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    test::ProcessResult r = test::runProcess(test::binPath("burrowgate-devservice"), c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    // A rejected key is never echoed.
    EXPECT_EQ(r.err.find("not-a-key"), std::string::npos);
  }
}

TEST(Cli, ListenAddresses) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8700", true, "127.0.0.1", 8700},
      {"8701", true, "127.0.0.1", 8701},
      {"[::1]:0", true, "::1", 0},
      {"localhost:00080", true, "localhost", 80},
      {"127.0.0.1:65535", true, "127.0.0.1", 65535},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:+80", false, "", 0},
      {"127.0.0.1:-0", false, "", 0},
      {"127.0.0.1:8a", false, "", 0},
      {":80", false, "", 0},
      {"[::1]80", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = devservice::parseListenAddr(c.text);
    // The assertion ends the test on a mismatch, so the result is read below only when it holds an
    // address.
    ASSERT_EQ(static_cast<bool>(a), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

TEST(Cli, LimitFlagsSetTheirOptions) {
  // An empty argument list yields the defaults. The ping interval and pong timeout are checked
  // only here, since the flags passed below do not touch them.
  auto d = devservice::parseOptions({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->idleTimeout, 120s);
  EXPECT_EQ(d->headerTimeout, 30s);
  EXPECT_EQ(d->maxConnections, 256);
  EXPECT_EQ(d->wsIdleTimeout, 10min);
  EXPECT_EQ(d->wsPingInterval, 30s);
  EXPECT_EQ(d->wsPongTimeout, 60s);
  // Mixes the two ways to give a value, as the next argument and after "=", and the units s and
  // ms.
  auto o = devservice::parseOptions({"--idle-timeout", "90s", "--header-timeout=1500ms",
                                     "--max-connections", "7", "--ws-idle-timeout", "45s"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->idleTimeout, 90s);
  EXPECT_EQ(o->headerTimeout, 1500ms);
  EXPECT_EQ(o->maxConnections, 7);
  EXPECT_EQ(o->wsIdleTimeout, 45s);
}

// Runs the program with standard error in a file; stops it with a signal.
class Running {
 public:
  // The argument pointers borrow from the strings in the vector, so they are taken only once it is
  // complete: adding a string later could move the others. posix_spawn also needs the closing null
  // pointer.
  Running(const test::TempDir& dir, std::vector<std::string> args) : errPath_(dir.path() + "/err") {
    std::vector<std::string> all{test::binPath("burrowgate-devservice")};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard error goes to a file instead of a pipe, so the child cannot block on a full pipe
    // and err() can read the text after the process has ended.
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // Covers tests that leave early through a failed ASSERT, and a stop() that timed out. SIGKILL
  // cannot be caught, so the blocking waitpid returns and no zombie stays behind. The check
  // matters because kill with -1 would address every process the user may signal.
  ~Running() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Sends `sig` and returns the exit code, or -1 when it did not end in time.
  int stop(int sig) {
    // Needs a child that is still running and not yet reaped; once a call has succeeded there is
    // no process left to stop.
    kill(pid_, sig);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG waitpid returns 0 while the child runs, so the loop can keep to its 10 second
      // bound.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped and its number may be reused, so it is forgotten here to keep the
        // destructor from killing an unrelated process.
        pid_ = -1;
        // Death by signal is reported the way shells do it: SIGTERM, number 15 on Linux, gives
        // 143. A program that did not handle the signal therefore cannot pass for a clean exit
        // with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);  // no way to wait on a child with a bound
    }
    // The process number is kept, so the destructor still kills and reaps the child.
    return -1;
  }
  std::string err() const { return readFile(errPath_); }

 private:
  std::string errPath_;
  pid_t pid_ = -1;
};

// Waits for a complete ready file.
json waitReadyFile(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = readFile(path);
    // The first non-empty text is parsed once and not read again. With exceptions turned off, text
    // that is not JSON gives a discarded value; is_object() is false for that and for the null
    // returned on a timeout, so callers need only one check.
    if (!text.empty()) return json::parse(text, nullptr, false);
    std::this_thread::sleep_for(10ms);  // polling a file: nothing to wait on
  }
  return json();
}

TEST(Cli, StartsOnEphemeralPortsAndStopsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    test::TempDir dir;
    std::string ready = dir.path() + "/ready.json";
    // Port 0 lets the system pick free ports, so runs do not collide; the real numbers come from
    // the ready file. The directory is declared before the process and so outlives it.
    Running p(dir, {"--api-listen", "127.0.0.1:0", "--public-listen", "127.0.0.1:0", "--ready-file",
                    ready, "--key", kKey, "--domain", "dev.localhost"});
    json r = waitReadyFile(ready);
    ASSERT_TRUE(r.is_object());
    std::string api = r["api"];
    EXPECT_EQ(api, "http://127.0.0.1:" + std::to_string(r["apiPort"].get<int>()));
    EXPECT_EQ(r["domain"], "dev.localhost");
    EXPECT_FALSE(r.contains("proxy") || r.contains("proxyPort")) << r;
    HttpRequest req;
    req.method = "POST";
    req.url = api + "/api/tunnels";
    req.body = "{}";
    req.headers = {std::string("Authorization: Bearer ") + kKey};
    HttpAnswer a = httpRequest(req);
    EXPECT_EQ(a.status, 201);
    // The tunnel's address must carry the port really bound, not the 0 given on the command line.
    EXPECT_NE(a.body.find(".dev.localhost:" + std::to_string(r["publicPort"].get<int>())),
              std::string::npos);
    // Stopping comes before reading the log: stop() returns after the process has ended, so the
    // "stopped" line is already in the file.
    EXPECT_EQ(p.stop(sig), 0);
    std::string err = p.err();
    EXPECT_NE(err.find("burrowgate-devservice: ready api=" + api +
                       " public=" + r["public"].get<std::string>() + " domain=dev.localhost"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("accepting 1 API key"), std::string::npos);
    EXPECT_EQ(err.find(kKey), std::string::npos) << "the key was logged";
    EXPECT_NE(err.find("stopped"), std::string::npos);
  }
}

TEST(Cli, ReadyFileAndStartLineNameTheProxy) {
  test::TempDir dir;
  std::string ready = dir.path() + "/ready.json";
  Running p(dir, {"--api-listen", "127.0.0.1:0", "--public-listen", "127.0.0.1:0", "--proxy-listen",
                  "127.0.0.1:0", "--ready-file", ready});
  json r = waitReadyFile(ready);
  ASSERT_TRUE(r.is_object());
  // Indexing a missing name in a non-const json object adds a null, so this check fails cleanly
  // where the conversion to int below would throw.
  ASSERT_TRUE(r["proxyPort"].is_number_integer()) << r;
  int port = r["proxyPort"];
  EXPECT_EQ(r["proxy"], "http://127.0.0.1:" + std::to_string(port));
  // What listens there is the proxy.
  RawClient c(static_cast<uint16_t>(port));
  c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(c.waitClosed());
  EXPECT_EQ(c.received().rfind("HTTP/1.1 405 ", 0), 0u) << c.received();
  EXPECT_EQ(p.stop(SIGTERM), 0);
  // The newline pins the proxy address as the last item on its line.
  EXPECT_NE(p.err().find(" proxy=" + r["proxy"].get<std::string>() + "\n"), std::string::npos)
      << p.err();
}

// Takes one tunnel through its whole path over TLS: created by REST, connected by WebSocket, then
// visited on the public listener. Both listeners use the same certificate, and each client is
// given only the test CA's file.
TEST(Cli, TlsOnBothListeners) {
  test::TempDir dir;
  test::TestCa ca;
  test::PemPair pair = ca.issueServer({"localhost", "*.tunnels.localhost"}, {"127.0.0.1"});
  std::string caFile = dir.write("ca.pem", ca.certPem());
  devservice::Options o;
  o.tlsCert = dir.write("cert.pem", pair.cert);
  o.tlsKey = dir.write("key.pem", pair.key);
  TestService s(o);
  ASSERT_EQ(s.api().rfind("https://", 0), 0u);
  HttpRequest req;
  req.method = "POST";
  req.url = s.api() + "/api/tunnels";
  req.body = "{}";
  req.caFile = caFile;
  req.headers = {std::string("Authorization: Bearer ") + kKey};
  HttpAnswer a = httpRequest(req);
  ASSERT_EQ(a.status, 201) << a.error;
  json j = a.jsonBody();
  std::string id = j["tunnel"]["id"];
  EXPECT_EQ(j["tunnel"]["url"].get<std::string>().rfind("https://", 0), 0u);
  EXPECT_EQ(j["connectUrl"].get<std::string>().rfind("wss://", 0), 0u);

  TestWs::Options wo;
  wo.port = s.svc().apiPort();
  wo.host = "127.0.0.1:" + std::to_string(wo.port);
  wo.target = "/api/tunnels/" + id + "/connect";
  // The key travels as a second subprotocol with the prefix "key.", not in an Authorization header
  // as in the REST call above.
  wo.protocols = {"bgt-tunnel.v1", std::string("key.") + kKey};
  wo.caFile = caFile;
  auto ws = TestWs::connect(wo);
  ASSERT_TRUE(ws);
  // Hello goes out first, and the next message must be Ready with the same URL the create request
  // returned.
  ws->send(encodeHello("burrowgate-test", "0.1.0"), true);
  auto m = ws->next();
  ASSERT_TRUE(m);
  auto f = decodeFrame(m->data);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Type, kReady);
  EXPECT_EQ(f->URL, j["tunnel"]["url"]);

  HttpRequest v;
  v.url = "/";
  v.caFile = caFile;
  v.url = "https://" + id + ".tunnels.localhost:" + std::to_string(s.publicPort()) + "/";
  v.connectTo = {id + ".tunnels.localhost:" + std::to_string(s.publicPort()) +
                 ":127.0.0.1:" + std::to_string(s.publicPort())};
  // The visitor's request cannot finish until this test answers it over the WebSocket, so it has
  // to run alongside; calling it directly would wait on itself. The request object is captured by
  // reference and must outlive the call.
  Async<HttpAnswer> visitor([&] { return httpRequest(v); });
  m = ws->next();
  ASSERT_TRUE(m);
  f = decodeFrame(m->data);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Type, kReqHead);
  // Every frame of the answer carries this stream number, which ties it to the waiting visitor.
  // Head, body and end go out in that order, and the Content-Length of 2 is the length of "ok".
  uint32_t sid = f->Sid;
  ws->send(encodeResHead(sid, 200, {{"Content-Length", "2"}}), true);
  ws->send(*encodeResBody(sid, "ok"), true);
  ws->send(encodeResEnd(sid), true);
  auto got = visitor.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->error;
  EXPECT_EQ(got->body, "ok");
}

}  // namespace
}  // namespace bgt::test
