// The service reached through an outbound HTTP proxy: the development
// service's own CONNECT proxy (which counts its tunnels per target and
// injects faults) and tinyproxy, an independent one. The API is named by
// 0.0.0.0, which reaches this host's loopback listeners but is no loopback
// name, so the client sends it through the proxy (loopback names never are).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/e2e_util.h"
#include "e2e/forward_util.h"
#include "net/tcp.h"
#include "support/refused_port.h"

namespace bgt::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The API origin as the client is given it: the service's port on 0.0.0.0.
std::string apiVia0(const DevService& svc) {
  return "http://0.0.0.0" + svc.api().substr(svc.api().rfind(':'));
}

// The port of an origin such as http://127.0.0.1:8700.
std::string portOf(const std::string& origin) { return origin.substr(origin.rfind(':') + 1); }

int tunnelsTo(const json& status, const std::string& target) {
  const json& t = status["proxyTargets"];
  return t.is_object() && t.contains(target) ? t[target].get<int>() : 0;
}

LocalServer::Handler answering(std::string body) {
  return [body](LocalConn& conn, const SeenRequest&) {
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
  };
}

class OutboundProxy : public ::testing::Test {
 protected:
  // Starts the client with `args` after "http <port> --api <0.0.0.0 api>".
  void start(int port, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> all{"http", std::to_string(port), "--api", apiVia0(*svc_)};
    all.insert(all.end(), args.begin(), args.end());
    client_ = std::make_unique<ClientProc>(all, env);
  }
  // Waits until the tunnel is online; its public URL.
  std::string online() {
    auto st =
        svc_->waitStatus([](const json& s) { return DevService::readyTunnel(s).has_value(); });
    if (!st) {
      ADD_FAILURE() << "no tunnel came online\n" << client_->transcript();
      return "";
    }
    return (*DevService::readyTunnel(*st))["url"];
  }
  std::string proxyURL(const std::string& userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(svc_->proxyPort());
  }

  std::unique_ptr<DevService> svc_;
  std::unique_ptr<ClientProc> client_;
};

// REST and control connection go through the proxy, visitors' requests reach
// the local server directly, and a proxy that drops the tunnel is gone
// through again.
TEST_F(OutboundProxy, TheServiceIsReachedThroughTheProxy) {
  svc_ = std::make_unique<DevService>(std::vector<std::string>{"--proxy-listen", "127.0.0.1:0"});
  ASSERT_TRUE(svc_->ok());
  ASSERT_NE(svc_->proxyPort(), 0);
  LocalServer local(answering("through"));
  ASSERT_TRUE(local.ok());
  start(local.port(), {"--proxy", proxyURL()});
  const std::string url = online();
  ASSERT_FALSE(url.empty());

  VisitPlan plan;
  plan.path = "/p";
  Visit v = visit(url, plan);
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "through");

  const std::string api = "0.0.0.0:" + portOf(svc_->api());
  json st = svc_->status();
  EXPECT_GE(tunnelsTo(st, api), 2) << st["proxyTargets"].dump();  // the create and the control
  for (auto& [target, n] : st["proxyTargets"].items()) {
    EXPECT_EQ(target.find(":" + std::to_string(local.port())), std::string::npos)
        << "the local server was reached through the proxy";
  }

  // The proxy resets every tunnel: the client connects again, through it.
  const int before = tunnelsTo(st, api);
  svc_->admin("proxy/reset");
  EXPECT_TRUE(client_->waitErrLine("burrowgate: reconnected", 15s)) << client_->transcript();
  EXPECT_GT(tunnelsTo(svc_->status(), api), before);
  EXPECT_EQ(visit(url, plan).status, 200);
}

// Wrong, missing and unusable credentials end the run at once, with the
// reason and never the password.
TEST_F(OutboundProxy, CredentialsTheProxyRefusesEndTheRun) {
  struct Case {
    const char* name;
    std::string userinfo;
    std::string negotiate;  // an injected 407 offering only this scheme
    std::string line;       // on standard error
  };
  const Case cases[] = {
      {"wrong password", "alice:wrong-Pa55word@", "", "the proxy refused the credentials (407)"},
      {"none", "", "", "the proxy asks for credentials (407)"},
      {"only Negotiate offered", "alice:s3cret-Pa55word@", "Negotiate",
       "the proxy asks for Negotiate authentication (407), which burrowgate cannot do"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_ = std::make_unique<DevService>(std::vector<std::string>{
        "--proxy-listen", "127.0.0.1:0", "--proxy-auth", "alice:s3cret-Pa55word"});
    ASSERT_TRUE(svc_->ok());
    if (!c.negotiate.empty()) {
      svc_->admin("proxy/next", {{"fault", "407"}, {"authenticate", c.negotiate}, {"count", 0}});
    }
    test::RefusedPort local;
    const auto started = Clock::now();
    start(local.port(), {"--proxy", proxyURL(c.userinfo)});
    EXPECT_EQ(client_->wait(5s), 1) << client_->transcript();
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_TRUE(client_->waitErrLine(c.line, 1s)) << client_->transcript();
    const std::string all = client_->transcript();
    EXPECT_EQ(all.find("Pa55word"), std::string::npos) << all;
    if (!c.userinfo.empty()) {
      EXPECT_NE(all.find("proxy http://alice:***@127.0.0.1:"), std::string::npos) << all;
    }
  }
  // The right ones pass.
  svc_ = std::make_unique<DevService>(std::vector<std::string>{
      "--proxy-listen", "127.0.0.1:0", "--proxy-auth", "alice:s3cret-Pa55word"});
  ASSERT_TRUE(svc_->ok());
  test::RefusedPort local;
  start(local.port(), {"--proxy", proxyURL("alice:s3cret-Pa55word@")});
  EXPECT_FALSE(online().empty());
}

// --proxy env takes http_proxy for the http API, and NO_PROXY exempts it.
TEST_F(OutboundProxy, TheEnvironmentsProxyAndItsExemptions) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    bool proxied;
  };
  for (bool exempt : {false, true}) {
    SCOPED_TRACE(exempt ? "NO_PROXY names the API host" : "http_proxy");
    svc_ = std::make_unique<DevService>(std::vector<std::string>{"--proxy-listen", "127.0.0.1:0"});
    ASSERT_TRUE(svc_->ok());
    std::map<std::string, std::optional<std::string>> env{{"http_proxy", proxyURL()}};
    if (exempt) env["NO_PROXY"] = "example.com, 0.0.0.0";
    test::RefusedPort local;
    start(local.port(), {"--proxy", "env"}, env);
    ASSERT_FALSE(online().empty());
    const int n = svc_->status()["counters"].value("proxyTunnels", 0);
    if (exempt) {
      EXPECT_EQ(n, 0);
    } else {
      EXPECT_GE(n, 2);
    }
  }
}

// A proxy that does not answer is named as the failing part, and the client
// keeps trying as for any failed connection.
TEST_F(OutboundProxy, AProxyThatIsDownIsNamedAndRetried) {
  svc_ = std::make_unique<DevService>();
  ASSERT_TRUE(svc_->ok());
  test::RefusedPort proxy, local;
  start(local.port(), {"--proxy", "http://bob:Hidden-Pa55@127.0.0.1:" + proxy.str()});
  std::optional<std::string> line = client_->waitErrLine("retrying in");
  ASSERT_TRUE(line) << client_->transcript();
  EXPECT_NE(line->find("proxy http://bob:***@127.0.0.1:" + proxy.str()), std::string::npos)
      << *line;
  EXPECT_FALSE(client_->wait(0ms).has_value()) << "the run goes on";
  EXPECT_EQ(client_->transcript().find("Hidden-Pa55"), std::string::npos);
}

// tinyproxy, a proxy that owes nothing to this project, carries the REST
// calls and the control connection.
TEST_F(OutboundProxy, ThroughTinyproxy) {
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  svc_ = std::make_unique<DevService>();
  ASSERT_TRUE(svc_->ok());
  test::TempDir dir;
  // A free port for tinyproxy, which takes no port 0.
  int port = 0;
  {
    auto l = TcpListener::listen("127.0.0.1", "0");
    ASSERT_TRUE(l.ok());
    port = (*l)->port();
  }
  const std::string log = dir / "tinyproxy.log";
  const std::string conf = dir.write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                           "\nListen 127.0.0.1\nTimeout 60\n"
                                                           "MaxClients 20\nAllow 127.0.0.1\n"
                                                           "LogLevel Info\nLogFile \"" +
                                                           log + "\"\n");
  test::RunningProcess proxy;
  test::ProcessOptions options;
  options.stdinPipe = false;
  ASSERT_TRUE(proxy.start("/usr/bin/tinyproxy", {"-d", "-c", conf}, options));
  // It listens once its log says so; a connection attempt tells the same.
  bool up = false;
  for (int i = 0; i < 100 && !up; i++) {
    up = dialTcp("127.0.0.1", std::to_string(port), deadlineIn(100ms)).ok();
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << proxy.output();

  LocalServer local(answering("via tinyproxy"));
  ASSERT_TRUE(local.ok());
  start(local.port(), {"--proxy", "http://127.0.0.1:" + std::to_string(port)});
  const std::string url = online();
  ASSERT_FALSE(url.empty());
  VisitPlan plan;
  Visit v = visit(url, plan);
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "via tinyproxy");
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("CONNECT 0.0.0.0:" + portOf(svc_->api())), std::string::npos) << text;
}

}  // namespace
}  // namespace bgt::e2e
