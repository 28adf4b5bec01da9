// The proxy URL, how it is shown, its Basic credentials, the choice of a
// proxy per target with an environment given by the test, and the texts of a
// refused CONNECT.
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace bgt {
namespace {

TEST(ParseProxyURL, Accepted) {
  struct Case {
    std::string text;
    std::string host;
    int port;
    std::string user, password;
    bool credentials, hasPassword;
  };
  const Case cases[] = {
      {"http://proxy:3128", "proxy", 3128, "", "", false, false},
      {"http://Proxy.Corp.EXAMPLE:3128/", "proxy.corp.example", 3128, "", "", false, false},
      {"HTTP://proxy", "proxy", 1080, "", "", false, false},
      {"http://proxy:", "proxy", 1080, "", "", false, false},
      {"proxy:8080", "proxy", 8080, "", "", false, false},
      {"10.1.2.3", "10.1.2.3", 1080, "", "", false, false},
      {"http://[::1]:3128", "::1", 3128, "", "", false, false},
      {"http://[FE80::1]", "fe80::1", 1080, "", "", false, false},
      {"http://alice:s3cret@proxy:3128", "proxy", 3128, "alice", "s3cret", true, true},
      {"http://alice@proxy:3128", "proxy", 3128, "alice", "", true, false},
      {"http://alice:@proxy:3128", "proxy", 3128, "alice", "", true, true},
      {"http://:pw@proxy:3128", "proxy", 3128, "", "pw", true, true},
      {"http://@proxy:3128", "proxy", 3128, "", "", false, false},
      // Escapes in the user information are undone; "@" and ":" can only
      // come in escaped.
      {"http://DOM%5Calice:p%40ss%3Aw%25rd@proxy:3128", "proxy", 3128, "DOM\\alice", "p@ss:w%rd",
       true, true},
      {"http://u:p@[2001:db8::7]:8080/", "2001:db8::7", 8080, "u", "p", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ProxyURL> p = parseProxyURL(c.text);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->Host, c.host);
    EXPECT_EQ(p->Port, c.port);
    EXPECT_EQ(p->User, c.user);
    EXPECT_EQ(p->Password, c.password);
    EXPECT_EQ(p->HasCredentials, c.credentials);
    EXPECT_EQ(p->HasPassword, c.hasPassword);
  }
}

TEST(ParseProxyURL, Refused) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"socks5://u:hunter2@proxy:1080", "proxy URLs must be http://..., not socks5://"},
      {"https://u:hunter2@proxy:443", "proxy URLs must be http://..., not https://"},
      {"SOCKS5H://proxy", "proxy URLs must be http://..., not socks5h://"},
      {"http://u:hunter2@proxy:3128/path", "invalid proxy URL: it has a path"},
      {"http://u:hunter2@proxy:3128/?x=1", "invalid proxy URL: it has a query"},
      {"http://u:hunter2@proxy:3128#top", "invalid proxy URL: it has a fragment"},
      {"http://u:hunter2@proxy:99999", "invalid proxy URL: invalid port"},
      {"http://u:hunter2@proxy:0", "invalid proxy URL: invalid port"},
      {"http://u:hunter2@proxy:31x8", "invalid proxy URL: invalid port"},
      {"http://u:hunter2@:3128", "invalid proxy URL: no host"},
      {"http://", "invalid proxy URL: no host"},
      {"", "invalid proxy URL: no host"},
      {"http://u:hunter2@[::1:3128", "invalid proxy URL: missing ']' in host"},
      {"http://u:hunter2@pro xy:3128", "invalid proxy URL: invalid character in URL"},
      {"http://u:hunter2%zz@proxy", "invalid proxy URL: invalid URL escape"},
      {"http://u:hunter2@pro%41xy", "invalid proxy URL: invalid character in host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ProxyURL> p = parseProxyURL(c.text);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.want);
    EXPECT_EQ(p.error().message().find("hunter2"), std::string::npos);
  }
}

TEST(ShownProxy, NeverThePassword) {
  struct Case {
    std::string text, shown, address, authorization;
  };
  const Case cases[] = {
      {"http://proxy:3128", "http://proxy:3128", "http://proxy:3128", "Basic Og=="},
      {"proxy", "http://proxy:1080", "http://proxy:1080", "Basic Og=="},
      {"http://alice@proxy:3128", "http://alice@proxy:3128", "http://proxy:3128",
       "Basic YWxpY2U6"},
      {"http://alice:s3cret@proxy:3128", "http://alice:***@proxy:3128", "http://proxy:3128",
       "Basic YWxpY2U6czNjcmV0"},
      {"http://alice:@proxy:3128", "http://alice:***@proxy:3128", "http://proxy:3128",
       "Basic YWxpY2U6"},
      {"http://a%40b%3Ac:pw@[::1]:3128", "http://a%40b%3Ac:***@[::1]:3128", "http://[::1]:3128",
       "Basic YUBiOmM6cHc="},
      // Every base64 tail length.
      {"http://ab:c@p", "http://ab:***@p:1080", "http://p:1080", "Basic YWI6Yw=="},
      {"http://ab:cd@p", "http://ab:***@p:1080", "http://p:1080", "Basic YWI6Y2Q="},
      {"http://ab:cde@p", "http://ab:***@p:1080", "http://p:1080", "Basic YWI6Y2Rl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ProxyURL> p = parseProxyURL(c.text);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(shownProxy(*p), c.shown);
    EXPECT_EQ(proxyAddress(*p), c.address);
    if (p->HasCredentials) {
      EXPECT_EQ(basicAuthorization(*p), c.authorization);
    }
  }
}

TEST(ParseProxySetting, Forms) {
  Result<ProxySetting> none = parseProxySetting("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Mode, ProxyMode::None);
  Result<ProxySetting> env = parseProxySetting("env");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->Mode, ProxyMode::Env);
  Result<ProxySetting> url = parseProxySetting("http://proxy:3128");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->Mode, ProxyMode::Explicit);
  EXPECT_EQ(url->URL.Host, "proxy");
  Result<ProxySetting> bad = parseProxySetting("socks5://proxy");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "proxy URLs must be http://..., not socks5://");
}

using Env = std::map<std::string, std::string>;

EnvLookup lookupIn(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The shown proxy chosen, or "direct".
std::string choice(const ProxySetting& setting, const std::string& url, const Env& env) {
  Result<std::optional<ProxyURL>> p = chooseProxy(setting, url, lookupIn(env));
  if (!p.ok()) return "error: " + p.error().message();
  return *p ? shownProxy(**p) : "direct";
}

ProxySetting envSetting() {
  ProxySetting s;
  s.Mode = ProxyMode::Env;
  return s;
}

TEST(ChooseProxy, ExplicitAndNone) {
  ProxySetting explicitProxy;
  explicitProxy.Mode = ProxyMode::Explicit;
  explicitProxy.URL = *parseProxyURL("http://u:p@proxy:3128");
  // The environment plays no part for an explicit proxy or none.
  const Env env = {{"no_proxy", "*"}, {"https_proxy", "http://other:1"}};
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://api.example/api/tunnels", "http://u:***@proxy:3128"},
      {"wss://connect.example:8443/x", "http://u:***@proxy:3128"},
      {"http://10.0.0.1/", "http://u:***@proxy:3128"},
      {"ws://localhost:4000/", "direct"},
      {"http://LocalHost./", "direct"},
      {"https://api.dev.localhost:8443/", "direct"},
      {"wss://127.0.0.1:9000/", "direct"},
      {"http://127.200.3.4/", "direct"},
      {"ws://[::1]:4000/", "direct"},
      {"ws://[0:0::1]:4000/", "direct"},
      {"ws://[::ffff:127.0.0.1]/", "direct"},
      {"ws://[::ffff:10.0.0.1]/", "http://u:***@proxy:3128"},
      {"http://128.0.0.1/", "http://u:***@proxy:3128"},
      {"http://localhost.example/", "http://u:***@proxy:3128"},
      {"http://notlocalhost/", "http://u:***@proxy:3128"},
      {"ftp://api.example/", "error: cannot choose a proxy for a ftp:// URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(choice(explicitProxy, c.url, env), c.want);
    EXPECT_EQ(choice(ProxySetting{}, c.url, env), "direct");
  }
}

TEST(ChooseProxy, FromTheEnvironment) {
  struct Case {
    const char* name;
    std::string url;
    Env env;
    std::string want;
  };
  const Case cases[] = {
      {"https reads https_proxy", "https://api.example/", {{"https_proxy", "http://s:1"}},
       "http://s:1"},
      {"wss reads https_proxy", "wss://api.example/", {{"https_proxy", "http://s:1"}},
       "http://s:1"},
      {"HTTPS_PROXY as well", "https://api.example/", {{"HTTPS_PROXY", "http://S:2"}},
       "http://s:2"},
      {"lower case first", "https://api.example/",
       {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}}, "http://lower:1"},
      {"an empty variable is unset", "https://api.example/",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:2"}}, "http://upper:2"},
      {"http reads http_proxy", "http://api.example/", {{"http_proxy", "http://h:1"}},
       "http://h:1"},
      {"ws reads http_proxy", "ws://api.example/", {{"http_proxy", "http://h:1"}}, "http://h:1"},
      {"never HTTP_PROXY", "http://api.example/", {{"HTTP_PROXY", "http://h:1"}}, "direct"},
      {"no https proxy for http", "ws://api.example/", {{"https_proxy", "http://s:1"}}, "direct"},
      {"no http proxy for https", "https://api.example/", {{"http_proxy", "http://h:1"}},
       "direct"},
      {"all_proxy behind the scheme's", "https://api.example/",
       {{"all_proxy", "http://a:1"}, {"https_proxy", "http://s:1"}}, "http://s:1"},
      {"all_proxy for https", "https://api.example/", {{"all_proxy", "http://a:1"}},
       "http://a:1"},
      {"all_proxy for http", "http://api.example/", {{"all_proxy", "http://a:1"}}, "http://a:1"},
      {"all_proxy before ALL_PROXY", "http://api.example/",
       {{"all_proxy", "http://a:1"}, {"ALL_PROXY", "http://b:2"}}, "http://a:1"},
      {"ALL_PROXY", "wss://api.example/", {{"ALL_PROXY", "http://b:2"}}, "http://b:2"},
      {"no scheme in the value", "https://api.example/", {{"https_proxy", "proxy.corp:3128"}},
       "http://proxy.corp:3128"},
      {"credentials kept", "https://api.example/", {{"https_proxy", "http://u:pw@s:1"}},
       "http://u:***@s:1"},
      {"nothing set", "https://api.example/", {}, "direct"},
      {"loopback whatever the variables", "https://127.0.0.1:8443/",
       {{"https_proxy", "http://s:1"}}, "direct"},
      {"loopback name", "ws://x.localhost:4000/", {{"http_proxy", "http://h:1"}}, "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choice(envSetting(), c.url, c.env), c.want);
  }
}

TEST(ChooseProxy, NoProxyForms) {
  struct Case {
    std::string noProxy, url;
    bool direct;
  };
  const Case cases[] = {
      {"*", "https://api.example/", true},
      {" * ", "https://api.example/", true},
      {"example.com", "https://example.com/", true},
      {"example.com", "https://api.example.com/", true},
      {"example.com", "https://API.EXAMPLE.COM./", true},
      {"example.com", "https://badexample.com/", false},
      {"example.com", "https://example.com.evil/", false},
      {".example.com", "https://api.example.com/", true},
      {".example.com", "https://example.com/", true},
      {"EXAMPLE.COM", "https://api.example.com/", true},
      {"api.example.com", "https://example.com/", false},
      {"a.test, example.com ,b.test", "https://x.example.com/", true},
      {"a.test example.com", "https://x.example.com/", true},
      {"a.test,,  ,b.test", "https://x.example.com/", false},
      {"*.example.com", "https://x.example.com/", false},
      {"example.com:8443", "https://example.com:8443/", true},
      {"example.com:8443", "https://example.com/", false},
      {"example.com:443", "wss://example.com/", true},
      {"10.1.2.3", "http://10.1.2.3:8080/", true},
      {"10.1.2.3", "http://10.1.2.4/", false},
      {"10.1.2.3:80", "http://10.1.2.3/", true},
      {"10.0.0.0/8", "http://10.200.3.4/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"10.0.0.0/8", "http://ten.example/", false},
      {"0.0.0.0/0", "http://192.0.2.1/", true},
      {"2001:db8::1", "https://[2001:DB8:0::1]/", true},
      {"[2001:db8::1]", "https://[2001:db8::1]/", true},
      {"[2001:db8::1]:443", "https://[2001:db8::1]/", true},
      {"[2001:db8::1]:80", "https://[2001:db8::1]/", false},
      {"2001:db8::/32", "https://[2001:db8:ffff::9]/", true},
      {"2001:db8::/32", "https://[2001:db9::9]/", false},
      // An address entry does not match a name, nor a name an address.
      {"10.1.2.3", "http://host10.1.2.3/", false},
      {"1.2.3", "http://10.1.2.3/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noProxy + " / " + c.url);
    for (const char* var : {"no_proxy", "NO_PROXY"}) {
      SCOPED_TRACE(var);
      const Env env = {{var, c.noProxy},
                       {"http_proxy", "http://h:1"},
                       {"https_proxy", "http://s:1"}};
      const std::string got = choice(envSetting(), c.url, env);
      EXPECT_EQ(got == "direct", c.direct) << got;
    }
  }
}

TEST(ChooseProxy, NoProxyLowerCaseFirst) {
  const Env env = {{"no_proxy", "a.test"}, {"NO_PROXY", "*"}, {"https_proxy", "http://s:1"}};
  EXPECT_EQ(choice(envSetting(), "https://a.test/", env), "direct");
  EXPECT_EQ(choice(envSetting(), "https://b.test/", env), "http://s:1");
}

TEST(ChooseProxy, BadVariableNamesItNotItsValue) {
  struct Case {
    std::string url;
    Env env;
    std::string want;
  };
  const Case cases[] = {
      {"https://api.example/",
       {{"https_proxy", "socks5://u:hunter2@proxy:1080"}},
       "environment variable https_proxy: proxy URLs must be http://..., not socks5://"},
      {"https://api.example/",
       {{"HTTPS_PROXY", "http://u:hunter2@proxy:port"}},
       "environment variable HTTPS_PROXY: invalid proxy URL: invalid port"},
      {"ws://api.example/",
       {{"ALL_PROXY", "http://u:hunter2@proxy/x"}},
       "environment variable ALL_PROXY: invalid proxy URL: it has a path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(choice(envSetting(), c.url, c.env), "error: " + c.want);
  }
  // An exempt target never reads the proxy variable.
  const Env exempt = {{"https_proxy", "socks5://proxy"}, {"no_proxy", "api.example"}};
  EXPECT_EQ(choice(envSetting(), "https://api.example/", exempt), "direct");
}

TEST(ProxyChooser, ChoosesPerRequest) {
  ProxyChooser choose = proxyChooser(envSetting(), lookupIn({{"https_proxy", "http://s:1"}}));
  Result<std::optional<ProxyURL>> a = choose("https://api.example/x");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->Host, "s");
  Result<std::optional<ProxyURL>> b = choose("http://api.example/x");
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->has_value());
}

TEST(ProxyRefusal, Texts) {
  const ProxyURL withCredentials = *parseProxyURL("http://alice:hunter2@127.0.0.1:3128");
  const ProxyURL without = *parseProxyURL("http://127.0.0.1:3128");
  struct Case {
    const char* name;
    const ProxyURL* proxy;
    int status;
    std::string reason;
    std::vector<std::string> authenticate;
    std::string want;
    bool fatal;
  };
  const Case cases[] = {
      {"403", &withCredentials, 403, "Forbidden", {},
       "proxy http://alice:***@127.0.0.1:3128: CONNECT api.example:443: 403 Forbidden", false},
      {"502 without reason", &without, 502, "", {},
       "proxy http://127.0.0.1:3128: CONNECT api.example:443: 502", false},
      {"reason made printable", &without, 503, "Bad\x1b[2J", {},
       "proxy http://127.0.0.1:3128: CONNECT api.example:443: 503 Bad\xEF\xBF\xBD[2J", false},
      {"407 credentials refused", &withCredentials, 407, "Proxy Authentication Required",
       {"Basic realm=\"corp\""},
       "proxy http://alice:***@127.0.0.1:3128: the proxy refused the credentials (407)", true},
      {"407 credentials wanted", &without, 407, "", {"basic realm=\"a, b\", charset=\"UTF-8\""},
       "proxy http://127.0.0.1:3128: the proxy asks for credentials (407): put them in the proxy "
       "URL, http://user:password@127.0.0.1:3128",
       true},
      {"407 without a challenge", &without, 407, "", {},
       "proxy http://127.0.0.1:3128: the proxy asks for credentials (407): put them in the proxy "
       "URL, http://user:password@127.0.0.1:3128",
       true},
      {"407 Basic among others", &withCredentials, 407, "",
       {"Negotiate", "NTLM, Basic realm=\"x\""},
       "proxy http://alice:***@127.0.0.1:3128: the proxy refused the credentials (407)", true},
      {"407 Negotiate only", &withCredentials, 407, "", {"Negotiate"},
       "proxy http://alice:***@127.0.0.1:3128: the proxy asks for Negotiate authentication (407), "
       "which burrowgate cannot do",
       true},
      {"407 schemes named once each", &without, 407, "",
       {"Negotiate abc==, NTLM", "negotiate", "Digest realm=\"r\", nonce=\"n,Basic\""},
       "proxy http://127.0.0.1:3128: the proxy asks for Negotiate or NTLM or Digest "
       "authentication (407), which burrowgate cannot do",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = proxyRefusal(*c.proxy, "api.example:443", c.status, c.reason, c.authenticate);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(e.is(ErrorKind::Fatal), c.fatal);
    if (c.fatal) {
      EXPECT_EQ(e.exitCode(), 1);
    }
    EXPECT_EQ(e.message().find("hunter2"), std::string::npos);
  }
}

TEST(ProxyError, KeepsTheKind) {
  const ProxyURL proxy = *parseProxyURL("http://alice:hunter2@127.0.0.1:3128");
  Error refused = Error("connection refused", ErrorKind::Refused).wrap("dial tcp 127.0.0.1:3128");
  Error e = proxyError(proxy, refused);
  EXPECT_EQ(e.message(),
            "proxy http://alice:***@127.0.0.1:3128: dial tcp 127.0.0.1:3128: connection refused");
  EXPECT_NE(findKind(e, ErrorKind::Refused), nullptr);
  Error fatal = proxyError(proxy, Error::fatal("no", 3));
  EXPECT_TRUE(fatal.is(ErrorKind::Fatal));
  EXPECT_EQ(fatal.exitCode(), 3);
}

}  // namespace
}  // namespace bgt
