// HttpClient::curl() with a proxy chooser: requests for which it chooses a
// proxy go through a CONNECT tunnel of an in-test proxy on loopback (plain
// http too), the others go direct as before, and a proxy's failure says it
// was the proxy's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/url.h"
#include "net/proxy.h"
#include "net/tcp.h"
#include "support/devservice_util.h"
#include "support/refused_port.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProxyPassword = "pr%40xy-pw";  // "pr@xy-pw" once decoded

// Copies `from` to `to` until `from` ends, then ends `to`'s sending side.
void pump(TcpConn& from, TcpConn& to) {
  char buf[16384];
  for (;;) {
    Result<size_t> got = from.read(buf, sizeof buf);
    if (!got.ok() || *got == 0) break;
    if (!to.write(std::string_view(buf, *got)).ok()) break;
  }
  to.shutdown();
}

// An HTTP proxy on 127.0.0.1 that takes CONNECT only and records each
// request head. With an answer it answers every CONNECT with it and hangs
// up; without one it says yes and relays to the host and port named.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string answer = "") : answer_(std::move(answer)) {
    auto l = TcpListener::listen("127.0.0.1", "0");
    EXPECT_TRUE(l.ok());
    if (!l.ok()) return;
    listener_ = std::move(*l);
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c.ok()) return;
        MutexLock lock(mu_);
        conns_.emplace_back(
            [this, conn = std::shared_ptr<TcpConn>(std::move(*c))] { serve(*conn); });
      }
    });
  }
  ~ConnectProxy() {
    if (!listener_) return;
    listener_->close();
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      MutexLock lock(mu_);
      conns.swap(conns_);
    }
    for (std::thread& t : conns) t.join();
  }

  int port() const { return listener_->port(); }

  std::vector<std::string> heads() {
    MutexLock lock(mu_);
    return heads_;
  }

 private:
  void serve(TcpConn& c) {
    c.setDeadline(deadlineIn(20s));
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      Result<size_t> got = c.read(buf, sizeof buf);
      if (!got.ok() || *got == 0) return;
      head.append(buf, *got);
    }
    {
      MutexLock lock(mu_);
      heads_.push_back(head);
    }
    if (!answer_.empty()) {
      (void)c.write(answer_);
      c.shutdown();
      return;
    }
    // "CONNECT host:port HTTP/1.1"
    const size_t start = head.find(' ') + 1;
    const std::string authority = head.substr(start, head.find(' ', start) - start);
    const size_t colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto target = dialTcp(host, authority.substr(colon + 1), deadlineIn(10s));
    if (!target.ok()) {
      (void)c.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    (*target)->setDeadline(deadlineIn(20s));
    (void)c.write("HTTP/1.1 200 Connection established\r\n\r\n");
    std::thread up([&] { pump(c, **target); });
    pump(**target, c);
    up.join();
  }

  const std::string answer_;
  std::unique_ptr<TcpListener> listener_;
  std::thread acceptor_;
  Mutex mu_;
  std::vector<std::thread> conns_ GUARDED_BY(mu_);
  std::vector<std::string> heads_ GUARDED_BY(mu_);
};

// Sets environment variables for one test and restores them afterwards.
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

ProxyURL proxyAt(int port, bool credentials) {
  Result<ProxyURL> p =
      parseProxyURL(credentials ? fmt("http://bob:%s@127.0.0.1:%d", kProxyPassword, port)
                                : fmt("http://127.0.0.1:%d", port));
  EXPECT_TRUE(p.ok());
  return *p;
}

// A chooser that always gives `proxy` (or never one).
ProxyChooser always(std::optional<ProxyURL> proxy) {
  return [proxy](const std::string&) -> Result<std::optional<ProxyURL>> { return proxy; };
}

HttpRequest listRequest(const std::string& origin) {
  HttpRequest req;
  req.Method = "GET";
  req.URL = origin + "/api/tunnels";
  req.Headers = {{"Authorization", std::string("Bearer ") + test::kKey}};
  req.Timeout = 10s;
  return req;
}

// The head's lines after the request line.
std::vector<std::string> headerLines(const std::string& head) {
  std::vector<std::string> lines;
  size_t at = head.find("\r\n") + 2;
  for (size_t end; (end = head.find("\r\n", at)) != std::string::npos && end > at; at = end + 2) {
    lines.push_back(head.substr(at, end - at));
  }
  return lines;
}

TEST(CurlProxy, RequestsGoThroughTheTunnel) {
  test::TestCa ca;
  test::TempDir dir;
  const std::string caFile = dir.write("ca.pem", ca.certPem());
  const test::PemPair pem = ca.issueServer({"localhost"}, {"127.0.0.1"});
  EnvGuard env;
  env.set("SSL_CERT_FILE", caFile.c_str());
  env.set("SSL_CERT_DIR", nullptr);
  // With a proxy chosen, curl must not look at the environment's exemptions.
  env.set("no_proxy", "*");
  env.set("NO_PROXY", "*");
  struct Case {
    const char* name;
    bool tls;
    bool credentials;
  };
  const Case cases[] = {
      {"http, with credentials", false, true},
      {"https, with credentials", true, true},
      {"http, without credentials", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devservice::Options so;
    if (c.tls) {
      so.tlsCert = dir.write("cert.pem", pem.cert);
      so.tlsKey = dir.write("key.pem", pem.key);
    }
    test::TestService service(so);
    ConnectProxy proxy;
    auto client = HttpClient::curl(always(proxyAt(proxy.port(), c.credentials)));
    Result<HttpResponse> a = client->Do(listRequest(service.api()));
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->Status, 200);

    const std::vector<std::string> heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    Result<ParsedURL> origin = parseURL(service.api());
    ASSERT_TRUE(origin.ok());
    const std::string authority = origin->host + ":" + origin->port;
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "CONNECT " + authority + " HTTP/1.1");
    std::vector<std::string> auth;
    for (const std::string& line : headerLines(heads[0])) {
      if (line.rfind("Proxy-Authorization:", 0) == 0) auth.push_back(line);
    }
    if (c.credentials) {
      // base64("bob:pr@xy-pw")
      EXPECT_EQ(auth, std::vector<std::string>{"Proxy-Authorization: Basic Ym9iOnByQHh5LXB3"});
    } else {
      EXPECT_TRUE(auth.empty());
    }
    // Nothing of the request itself reaches the proxy: the key goes
    // through the tunnel only.
    EXPECT_EQ(heads[0].find(test::kKey), std::string::npos);
  }
}

TEST(CurlProxy, NoProxyChosenGoesDirect) {
  ConnectProxy proxy;
  const std::string address = fmt("http://127.0.0.1:%d", proxy.port());
  EnvGuard env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.set(name, address.c_str());
  }
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);
  test::TestService service;
  for (ProxyChooser chooser : {ProxyChooser(), always(std::nullopt)}) {
    auto client = HttpClient::curl(chooser);
    Result<HttpResponse> a = client->Do(listRequest(service.api()));
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->Status, 200);
  }
  EXPECT_TRUE(proxy.heads().empty());
}

TEST(CurlProxy, ProxyFailuresNameTheProxy) {
  test::RefusedPort target;
  const std::string url = "http://127.0.0.1:" + target.str() + "/api/tunnels";
  const std::string authority = "127.0.0.1:" + target.str();
  struct Case {
    const char* name;
    std::string answer;
    bool credentials;
    std::string want;  // "%s" is the shown proxy, PROXYPORT its port
    ErrorKind kind;
  };
  const Case cases[] = {
      {"407, credentials refused",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"corp\"\r\nContent-Length: 0\r\n\r\n",
       true, "proxy %s: the proxy refused the credentials (407)", ErrorKind::Fatal},
      {"407, credentials wanted",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"corp\"\r\nContent-Length: 0\r\n\r\n",
       false,
       "proxy %s: the proxy asks for credentials (407): put them in the proxy URL, "
       "http://user:password@127.0.0.1:PROXYPORT",
       ErrorKind::Fatal},
      {"407, only Negotiate",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: "
       "Negotiate\r\nContent-Length: 0\r\n\r\n",
       true,
       "proxy %s: the proxy asks for Negotiate authentication (407), which burrowgate cannot do",
       ErrorKind::Fatal},
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true,
       "proxy %s: CONNECT " + authority + ": 403 Forbidden", ErrorKind::Plain},
      {"closed before an answer", "HTTP/1.1 20", true,
       "proxy %s: CONNECT " + authority + ": connection closed before an answer", ErrorKind::Plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy(c.answer);
    const ProxyURL p = proxyAt(proxy.port(), c.credentials);
    auto client = HttpClient::curl(always(p));
    HttpRequest req = listRequest("http://127.0.0.1:" + target.str());
    Result<HttpResponse> a = client->Do(req);
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(a.error().is(ErrorKind::Request));
    Error cause = unwrapURLError(a.error());
    std::string want = fmt(c.want, shownProxy(p));
    if (size_t at = want.find("PROXYPORT"); at != std::string::npos) {
      want.replace(at, 9, std::to_string(proxy.port()));
    }
    EXPECT_EQ(cause.message(), want);
    EXPECT_EQ(cause.kind(), c.kind);
    if (c.kind == ErrorKind::Fatal) {
      ASSERT_NE(findKind(a.error(), ErrorKind::Fatal), nullptr);
      EXPECT_EQ(findKind(a.error(), ErrorKind::Fatal)->exitCode(), 1);
    }
    EXPECT_EQ(a.error().message().find("pr@xy"), std::string::npos);
    EXPECT_EQ(a.error().message().find(kProxyPassword), std::string::npos);
    EXPECT_EQ(proxy.heads().size(), 1u);
  }
}

TEST(CurlProxy, ProxyNotReachable) {
  test::RefusedPort proxyPort;
  const ProxyURL p = proxyAt(proxyPort.port(), true);
  auto client = HttpClient::curl(always(p));
  Result<HttpResponse> a = client->Do(listRequest("http://127.0.0.1:1"));
  ASSERT_FALSE(a.ok());
  Error cause = unwrapURLError(a.error());
  EXPECT_EQ(cause.message(), "proxy " + shownProxy(p) + ": connection refused");
  EXPECT_NE(findKind(cause, ErrorKind::Refused), nullptr);
}

TEST(CurlProxy, ChooserErrorFailsTheRequest) {
  auto client = HttpClient::curl(proxyChooser(
      ProxySetting{ProxyMode::Env, {}}, [](const std::string& name) -> std::optional<std::string> {
        if (name == "https_proxy") return "socks5://u:pw@proxy:1080";
        return std::nullopt;
      }));
  Result<HttpResponse> a = client->Do(listRequest("https://api.example"));
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().is(ErrorKind::Request));
  EXPECT_EQ(unwrapURLError(a.error()).message(),
            "environment variable https_proxy: proxy URLs must be http://..., not socks5://");
}

}  // namespace
}  // namespace bgt
