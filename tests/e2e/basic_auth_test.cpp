// The visitor login end to end: a client run with --basic-auth (or
// BGT_BASIC_AUTH) answers visitors without the login itself, with a 401 and
// its challenge, and passes the others on without their Authorization field.
// Visitors are libcurl, the curl program and the project's own WebSocket
// client; the local server records what reaches it. The tests also run the
// real binary with malformed logins and read every byte it prints.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "base/format.h"
#include "e2e/e2e_util.h"
#include "e2e/forward_util.h"
#include "support/refused_port.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/ws_util.h"
#include "ws/handshake.h"

namespace bgt::e2e {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;
using test::Collector;

// The run's login. The password holds a colon (the value splits at the
// first one) and is easy to search for in output.
const std::string kUser = "visitor";
const std::string kPassword = "Zq8-unique:pass-7731";
const std::string kLogin = kUser + ":" + kPassword;

const std::string kChallenge = R"(Basic realm="burrowgate", charset="UTF-8")";
const std::string kLoginPage = "401 Unauthorized: this tunnel asks for a user name and password.\n";
const std::string kLocalBody = "from the local server";
const std::string kVisitorsLine =
    "  Visitors see a one-time warning page. Ctrl-C to stop (deletes the tunnel).";

// Base64 by OpenSSL, apart from the client's own codec.
std::string base64Of(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// An Authorization header line with Basic credentials, as curl takes it.
std::string basicLine(std::string_view credentials, std::string_view scheme = "Basic") {
  return "Authorization: " + std::string(scheme) + " " + base64Of(credentials);
}

std::string withLength(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

bool isUpgrade(const SeenRequest& req) {
  std::vector<std::string> up = req.values("Upgrade");
  return !up.empty() && strcasecmp(up[0].c_str(), "websocket") == 0;
}

// A local server that answers requests with kLocalBody and upgrades with a
// 101 followed by one text message, "welcome".
LocalServer::Handler localAnswers() {
  return [](LocalConn& conn, const SeenRequest& req) {
    if (!isUpgrade(req)) {
      conn.send(withLength(kLocalBody));
      return;
    }
    std::vector<std::string> key = req.values("Sec-WebSocket-Key");
    conn.send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptKey(key.empty() ? "" : key[0]) + "\r\n\r\n" + std::string("\x81\x07welcome"));
  };
}

// The environment of a client: without a login unless `login` is given, so
// that the test's own environment cannot lend it one.
Env loginEnv(std::optional<std::string> login = std::nullopt) {
  return Env{{"BGT_BASIC_AUTH", std::move(login)}};
}

// A program on PATH; empty when there is none.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

class VisitorLogin : public ::testing::Test {
 protected:
  // Starts the client for the local `port` on a fresh service with `extra`
  // arguments and `env`, and waits until the tunnel is online and announced
  // (as text or as JSON).
  void start(int port, const std::vector<std::string>& extra, const Env& env = loginEnv()) {
    client_.reset();
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok());
    std::vector<std::string> args = {"http", std::to_string(port), "--api", svc_->api()};
    args.insert(args.end(), extra.begin(), extra.end());
    client_ = std::make_unique<ClientProc>(args, env);
    auto st =
        svc_->waitStatus([](const json& s) { return DevService::readyTunnel(s).has_value(); });
    ASSERT_TRUE(st) << client_->transcript();
    url_ = (*DevService::readyTunnel(*st))["url"];
    host_ = url_.substr(url_.find("://") + 3);
    announced_ = client_->waitOutLine([](const std::string& l) {
      return l.find("Tunnel online: ") != std::string::npos ||
             l.find("\"event\":\"ready\"") != std::string::npos;
    });
    ASSERT_TRUE(announced_) << client_->transcript();
  }

  Visit get(const std::string& path, std::vector<std::string> headers = {}) {
    VisitPlan plan;
    plan.path = path;
    plan.headers = std::move(headers);
    return visit(url_, plan);
  }

  // A visitor's WebSocket to `path` with `headers`, started with `got`'s
  // handlers.
  Result<std::unique_ptr<WsConn>> openWs(const std::string& path, const HeaderPairs& headers,
                                         Collector& got) {
    ConnectOptions o;
    o.Host = host_;
    o.Headers = headers;
    o.Timeout = 10s;
    Result<std::unique_ptr<WsConn>> conn =
        ConnectWs(fmt("ws://127.0.0.1:%d%s", svc_->publicPort(), path), o);
    if (conn.ok()) (*conn)->Start(got.onMessage(), got.onClose());
    return conn;
  }

  // The client's request log line for `method` `path` with `status`.
  std::optional<std::string> logged(const std::string& method, const std::string& path,
                                    long status) {
    return client_->waitOutLine(" " + method + " " + path + " " + std::to_string(status) + " ");
  }
  std::optional<std::string> wsLogged(const std::string& path, const std::string& event) {
    const std::string tail = " WS " + path + " " + event;
    return client_->waitOutLine([tail](const std::string& l) { return l.ends_with(tail); });
  }

  // Checks that `v` is the client's own refusal.
  static void expectRefusal(const Visit& v) {
    EXPECT_EQ(v.status, 401) << v.error;
    EXPECT_EQ(v.values("WWW-Authenticate"), std::vector<std::string>{kChallenge});
    EXPECT_EQ(v.values("Content-Type"), std::vector<std::string>{"text/plain; charset=utf-8"});
    EXPECT_EQ(v.values("Cache-Control"), std::vector<std::string>{"no-store"});
    EXPECT_EQ(v.body, kLoginPage);
  }

  std::unique_ptr<DevService> svc_;
  std::unique_ptr<ClientProc> client_;
  std::string url_;
  std::string host_;  // the tunnel's host and port, as a visitor's Host line names them
  std::optional<std::string> announced_;
};

TEST_F(VisitorLogin, OnlyRequestsWithTheLoginReachTheLocalServer) {
  LocalServer local(localAnswers());
  ASSERT_TRUE(local.ok());
  ASSERT_NO_FATAL_FAILURE(start(local.port(), {"--basic-auth", kLogin}));

  const std::string right = basicLine(kLogin);
  const std::string wrong = basicLine(kUser + ":not-the-password");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
    std::string method = "GET";
    int64_t upload = -1;  // a request body of this size, or none
  };
  const std::vector<Case> cases = {
      {"no credentials", {}, 401},
      {"wrong password", {wrong}, 401},
      {"wrong user", {basicLine("mallory:" + kPassword)}, 401},
      {"user in another case", {basicLine("Visitor:" + kPassword)}, 401},
      {"password cut short", {basicLine(kLogin.substr(0, kLogin.size() - 1))}, 401},
      {"password with more after it", {basicLine(kLogin + "0")}, 401},
      {"password alone", {basicLine(kPassword)}, 401},
      {"not base64", {"Authorization: Basic !!!notbase64"}, 401},
      {"scheme without credentials", {"Authorization: Basic"}, 401},
      {"bearer token", {"Authorization: Bearer abc.def.ghi"}, 401},
      {"right credentials under another scheme", {basicLine(kLogin, "Bearer")}, 401},
      {"right, then wrong", {right, wrong}, 401},
      {"wrong, then right", {wrong, right}, 401},
      {"right twice", {right, right}, 401},
      {"upload without credentials", {}, 401, "POST", 256 * 1024},
      {"right credentials", {right}, 200},
      {"lower-case scheme", {basicLine(kLogin, "basic")}, 200},
      {"upper-case scheme", {basicLine(kLogin, "BASIC")}, 200},
      {"upload with credentials", {right}, 200, "POST", 256 * 1024},
  };
  size_t admitted = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    VisitPlan plan;
    plan.method = c.method;
    plan.path = "/case/" + std::to_string(i);
    plan.headers = c.headers;
    plan.uploadSize = c.upload;
    plan.uploadSeed = i;
    Visit v = visit(url_, plan);
    EXPECT_TRUE(logged(c.method, plan.path, c.status)) << client_->transcript();
    std::optional<SeenRequest> seen = local.lastSeen(plan.path);
    if (c.status == 401) {
      expectRefusal(v);
      EXPECT_FALSE(seen) << "the local server got " << seen->head;
      continue;
    }
    admitted++;
    EXPECT_EQ(v.status, 200) << v.error;
    EXPECT_EQ(v.body, kLocalBody);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->values("Authorization").empty()) << seen->head;
    if (c.upload >= 0) {
      EXPECT_EQ(seen->bodySize, c.upload);
      EXPECT_EQ(seen->bodySha, patternSha(i, c.upload));
    }
  }
  // Nothing of the refused requests reached the local server at all.
  EXPECT_EQ(local.seen().size(), admitted);
}

// The curl program as a visitor: -u gives the login, and --anyauth finds the
// Basic scheme in the challenge of a first request without it.
TEST_F(VisitorLogin, CurlSignsInWithUser) {
  const std::string curl = onPath("curl");
  ASSERT_FALSE(curl.empty()) << "the curl program is not installed";
  LocalServer local(localAnswers());
  ASSERT_TRUE(local.ok());
  ASSERT_NO_FATAL_FAILURE(start(local.port(), {"--basic-auth", kLogin}));
  const std::string port = url_.substr(url_.rfind(':') + 1);
  TempDir dir;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    long status;
  };
  const Case cases[] = {
      {"-u", {"-u", kLogin}, 200},
      {"--anyauth -u", {"--anyauth", "-u", kLogin}, 200},
      {"no -u", {}, 401},
      {"-u with a wrong password", {"-u", kUser + ":wrong-password"}, 401},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/curl/" + std::to_string(n++);
    const std::string body = dir.path() + "/body" + std::to_string(n);
    // No configuration file, no proxy, a bounded time; the status alone on
    // standard output, the body in a file.
    std::vector<std::string> args = {"-q", "-sS", "--noproxy", "*", "--max-time", "10"};
    args.insert(args.end(), {"--connect-to", "::127.0.0.1:" + port});
    args.insert(args.end(), {"-o", body, "-w", "%{http_code}"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(url_ + path);
    test::ProcessOptions o;
    o.timeout = 15s;
    test::ProcessResult r = test::runProcess(curl, args, o);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(c.status));
    std::ifstream in(body, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<SeenRequest> seen = local.lastSeen(path);
    if (c.status == 401) {
      EXPECT_EQ(got, kLoginPage);
      EXPECT_FALSE(seen);
    } else {
      EXPECT_EQ(got, kLocalBody);
      ASSERT_TRUE(seen);
      EXPECT_TRUE(seen->values("Authorization").empty()) << seen->head;
    }
  }
}

TEST_F(VisitorLogin, WebSocketsOpenOnlyWithTheLogin) {
  LocalServer local(localAnswers());
  ASSERT_TRUE(local.ok());
  ASSERT_NO_FATAL_FAILURE(start(local.port(), {"--basic-auth", kLogin}));

  const std::string b64 = base64Of(kLogin);
  struct Case {
    const char* name;
    HeaderPairs headers;
    bool opens;
  };
  const Case cases[] = {
      {"no credentials", {}, false},
      {"wrong password",
       {{"Authorization", "Basic " + base64Of(kUser + ":nope-nope-nope")}},
       false},
      {"bearer token", {{"Authorization", "Bearer " + b64}}, false},
      {"two logins", {{"Authorization", "Basic " + b64}, {"Authorization", "Basic " + b64}}, false},
      {"right credentials", {{"Authorization", "Basic " + b64}}, true},
      {"lower-case scheme", {{"Authorization", "basic " + b64}}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/ws/" + std::to_string(n++);
    Collector got;
    Result<std::unique_ptr<WsConn>> ws = openWs(path, c.headers, got);
    std::optional<SeenRequest> seen = local.lastSeen(path);
    if (!c.opens) {
      ASSERT_FALSE(ws.ok());
      const Error* refused = findKind(ws.error(), ErrorKind::Handshake);
      ASSERT_NE(refused, nullptr) << ws.error().message();
      EXPECT_EQ(refused->status(), 401);
      EXPECT_TRUE(wsLogged(path, "failed (401 unauthorized)")) << client_->transcript();
      EXPECT_FALSE(seen) << "the local server got " << seen->head;
      continue;
    }
    ASSERT_TRUE(ws.ok()) << ws.error().message() << "\n" << client_->transcript();
    ASSERT_TRUE(got.waitMessages(1)) << client_->transcript();
    EXPECT_EQ(got.messages()[0].data, "welcome");
    EXPECT_TRUE(wsLogged(path, "101")) << client_->transcript();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->values("Authorization").empty()) << seen->head;
    (*ws)->Close(1000, "");
  }
  // The refused upgrades never reached the local server.
  EXPECT_EQ(local.seen().size(), 2u);
}

// Where the login comes from, and how the run announces it: the option in
// either form, the environment, the option over the environment, and none.
TEST_F(VisitorLogin, TheLoginComesFromTheOptionOrTheEnvironment) {
  LocalServer local(localAnswers());
  ASSERT_TRUE(local.ok());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> env;  // BGT_BASIC_AUTH
    std::string user;                // announced; empty: no login
    std::string admitted;            // credentials that get through ("" : none needed)
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"option", {"--basic-auth", kLogin}, std::nullopt, kUser, kLogin, {""}},
      {"option with =", {"--basic-auth=" + kLogin}, std::nullopt, kUser, kLogin, {""}},
      {"environment", {}, kLogin, kUser, kLogin, {""}},
      {"option over environment",
       {"--basic-auth", "alice:option-password"},
       "bob:environment-password",
       "alice",
       "alice:option-password",
       {"", "bob:environment-password", "alice:environment-password"}},
      {"split at the first colon",
       {"--basic-auth", "alice:pa:ss:word"},
       std::nullopt,
       "alice",
       "alice:pa:ss:word",
       {"alice:pa", "alice:pa:ss"}},
      {"eight characters of two bytes",
       {"--basic-auth", "alice:\xC3\xAB\xC3\xAB\xC3\xAB\xC3\xAB\xC3\xAB\xC3\xAB\xC3\xAB\xC3\xAB"},
       std::nullopt,
       "alice",
       "alice:\xC3\xAB\xC3\xAB\xC3\xAB\xC3\xAB\xC3\xAB\xC3\xAB\xC3\xAB\xC3\xAB",
       {""}},
      {"json log", {"--log", "json", "--basic-auth", kLogin}, std::nullopt, kUser, kLogin, {""}},
      {"none", {}, std::nullopt, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start(local.port(), c.args, loginEnv(c.env)));
    const bool jsonLog = std::find(c.args.begin(), c.args.end(), "json") != c.args.end();
    if (jsonLog) {
      json ready = json::parse(*announced_, nullptr, false);
      ASSERT_TRUE(ready.is_object()) << *announced_;
      if (c.user.empty()) {
        EXPECT_FALSE(ready.contains("login")) << *announced_;
      } else {
        EXPECT_EQ(ready.value("login", ""), c.user) << *announced_;
      }
    } else {
      // The line right after the visitors' one.
      ASSERT_TRUE(client_->waitOutLine(lineIs(kVisitorsLine))) << client_->transcript();
      std::vector<std::string> lines = client_->outLines();
      size_t at = std::find(lines.begin(), lines.end(), kVisitorsLine) - lines.begin();
      std::optional<std::string> next =
          client_->waitOutLine([](const std::string&) { return true; }, 10s, at + 1);
      ASSERT_TRUE(next) << client_->transcript();
      if (c.user.empty()) {
        EXPECT_EQ(next->find("Login"), std::string::npos) << client_->transcript();
      } else {
        EXPECT_EQ(*next, "  Login: visitors sign in as \"" + c.user + "\"");
      }
    }
    std::vector<std::string> headers;
    if (!c.admitted.empty()) headers.push_back(basicLine(c.admitted));
    // Without a login, a visitor's Authorization belongs to the local
    // application and reaches it as sent; with one, it goes no further.
    if (c.user.empty()) headers.push_back("Authorization: Bearer app-token");
    Visit ok = get("/in", headers);
    EXPECT_EQ(ok.status, 200) << ok.error << "\n" << client_->transcript();
    EXPECT_EQ(ok.body, kLocalBody);
    std::optional<SeenRequest> seen = local.lastSeen("/in");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->values("Authorization"), c.user.empty()
                                                 ? std::vector<std::string>{"Bearer app-token"}
                                                 : std::vector<std::string>{})
        << seen->head;
    for (const std::string& r : c.refused) {
      SCOPED_TRACE("refused: " + r);
      expectRefusal(get(
          "/out", r.empty() ? std::vector<std::string>{} : std::vector<std::string>{basicLine(r)}));
    }
  }
}

// Malformed logins end the run before it starts, with exit code 2 and one
// message; the password in them is never printed.
TEST_F(VisitorLogin, MalformedLoginsAreUsageErrors) {
  const std::string bin = std::string(BGT_BIN_DIR) + "/burrowgate";
  TempDir home;
  test::RefusedPort api;
  // Nothing of the client's surroundings but the key and the login.
  auto run = [&](const std::vector<std::string>& extra, std::optional<std::string> login) {
    std::vector<std::string> args = {"http", "8080", "--api", "http://127.0.0.1:" + api.str()};
    args.insert(args.end(), extra.begin(), extra.end());
    test::ProcessOptions o;
    o.env = {{"BGT_API_KEY", kKey},        {"HOME", home.path()},
             {"BGT_API", std::nullopt},    {"XDG_CONFIG_HOME", std::nullopt},
             {"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
             {"BGT_BASIC_AUTH", login}};
    o.timeout = 10s;
    return test::runProcess(bin, args, o);
  };
  test::ProcessResult help = test::runProcess(bin, {"--help"});
  ASSERT_EQ(help.exitCode, 0) << help.err;
  ASSERT_NE(help.out.find("--basic-auth"), std::string::npos) << help.out;

  struct Case {
    std::string value;
    std::string message;  // after "--basic-auth " or "BGT_BASIC_AUTH "
  };
  const Case cases[] = {
      {"Zq8-no-colon-at-all", "must be USER:PASSWORD"},
      {":Zq8-user-missing", "needs a user before the colon"},
      {"alice:", "needs a password after the colon"},
      {"alice:Zq8-tab\there", "must not contain control characters"},
      {"alice:Zq8-delete\x7f", "must not contain control characters"},
      {"al\x01ice:Zq8-in-the-user", "must not contain control characters"},
      {"alice:Zq8-sh7", "password must be at least 8 characters"},
      // Seven characters in fourteen bytes.
      {"alice:\xC3\xAB\xC3\xAB\xC3\xAB\xC3\xAB\xC3\xAB\xC3\xAB\xC3\xAB",
       "password must be at least 8 characters"},
  };
  for (const Case& c : cases) {
    const size_t colon = c.value.find(':');
    const std::string password = colon == std::string::npos ? c.value : c.value.substr(colon + 1);
    struct Form {
      const char* name;
      std::vector<std::string> args;
      std::optional<std::string> env;
      std::string expectedErr;
    };
    const Form forms[] = {
        {"option",
         {"--basic-auth", c.value},
         std::nullopt,
         "burrowgate: --basic-auth " + c.message + "\n\n" + help.out},
        {"option with =",
         {"--basic-auth=" + c.value},
         std::nullopt,
         "burrowgate: --basic-auth " + c.message + "\n\n" + help.out},
        {"environment", {}, c.value, "burrowgate: BGT_BASIC_AUTH " + c.message + "\n"},
    };
    for (const Form& f : forms) {
      SCOPED_TRACE(std::string(f.name) + " " + c.value);
      test::ProcessResult r = run(f.args, f.env);
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_EQ(r.err, f.expectedErr);
      EXPECT_EQ(r.out, "");
      if (!password.empty()) {
        EXPECT_EQ(r.err.find(password), std::string::npos);
        EXPECT_EQ(r.out.find(password), std::string::npos);
      }
    }
  }
}

// A run that sees every kind of failure prints neither the password nor the
// credentials as a visitor sends them, in either log form.
TEST_F(VisitorLogin, ThePasswordNeverShowsInTheOutput) {
  const std::string closeMiss = kUser + ":" + kPassword.substr(0, kPassword.size() - 1);
  const std::string longMiss = kLogin + "0";
  const std::string wrong = kUser + ":wrong-Zq8-guess";
  for (bool jsonLog : {false, true}) {
    SCOPED_TRACE(jsonLog ? "json log" : "text log");
    test::RefusedPort down;  // the local server is down throughout
    std::vector<std::string> args = {"--basic-auth", kLogin};
    if (jsonLog) args.insert(args.end(), {"--log", "json"});
    ASSERT_NO_FATAL_FAILURE(start(down.port(), args));

    for (const std::string& creds : {std::string(), wrong, closeMiss, longMiss}) {
      std::vector<std::string> headers;
      if (!creds.empty()) headers.push_back(basicLine(creds));
      expectRefusal(get("/miss", headers));
    }
    expectRefusal(get("/malformed", {"Authorization: Basic " + kPassword}));
    Visit failed = get("/down", {basicLine(kLogin)});
    EXPECT_EQ(failed.status, 502) << failed.error;
    EXPECT_EQ(failed.body.find(kPassword), std::string::npos) << failed.body;

    Collector refusedGot, downGot;
    Result<std::unique_ptr<WsConn>> refused =
        openWs("/ws-refused", {{"Authorization", "Basic " + base64Of(closeMiss)}}, refusedGot);
    EXPECT_FALSE(refused.ok());
    Result<std::unique_ptr<WsConn>> downWs =
        openWs("/ws-down", {{"Authorization", "Basic " + base64Of(kLogin)}}, downGot);
    EXPECT_FALSE(downWs.ok());
    // Every outcome is logged before the run stops.
    const std::vector<std::pair<std::string, std::string>> outcomes = {
        {"GET /down 502 ", R"("path":"/down","status":502)"},
        {"WS /ws-refused failed (401 unauthorized)",
         R"j("path":"/ws-refused","event":"failed (401 unauthorized)")j"},
        {"WS /ws-down failed (ECONNREFUSED)",
         R"j("path":"/ws-down","event":"failed (ECONNREFUSED)")j"},
    };
    for (const auto& [text, jsonText] : outcomes) {
      EXPECT_TRUE(client_->waitOutLine(jsonLog ? jsonText : text)) << client_->transcript();
    }

    ASSERT_TRUE(client_->signal(SIGINT));
    EXPECT_TRUE(client_->wait(10s).has_value()) << client_->transcript();
    const std::string all = client_->transcript();
    for (const std::string& secret :
         {kPassword, base64Of(kLogin), wrong.substr(kUser.size() + 1), base64Of(wrong),
          closeMiss.substr(kUser.size() + 1), base64Of(closeMiss), base64Of(longMiss)}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << secret << " shows in\n" << all;
    }
  }
}

}  // namespace
}  // namespace bgt::e2e
