// The proxy URL, the choice of a proxy per target and the texts of a refused
// CONNECT.
#include "net/proxy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/printable.h"
#include "base/url.h"

namespace bgt {

namespace {

// Characters of a user name shown as they are; the rest is escaped, so that
// a ":" or "@" in a name cannot make the shown URL mean something else.
constexpr std::string_view kShownUserChars = "-._~!$&'()*+,;=";

// A dotted IPv4 address (four decimal parts of 0 to 255) as a number.
std::optional<uint32_t> ipv4Value(std::string_view s) {
  uint32_t v = 0;
  for (int part = 0; part < 4; part++) {
    size_t dot = s.find('.');
    std::string_view p = s.substr(0, dot);
    if (p.empty() || p.size() > 3) return std::nullopt;
    uint32_t n = 0;
    for (char c : p) {
      if (!ascii::isDigit(c)) return std::nullopt;
      n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n > 255) return std::nullopt;
    v = v << 8 | n;
    if (part == 3) return dot == std::string_view::npos ? std::optional<uint32_t>(v) : std::nullopt;
    if (dot == std::string_view::npos) return std::nullopt;
    s.remove_prefix(dot + 1);
  }
  return std::nullopt;
}

using IPv6Bytes = std::array<uint8_t, 16>;

// Appends the bytes of colon-separated hex groups (the last one may be a
// dotted IPv4 address); false on anything else.
bool appendGroups(std::string_view part, std::vector<uint8_t>& out) {
  if (part.empty()) return true;
  for (;;) {
    size_t colon = part.find(':');
    std::string_view g = part.substr(0, colon);
    if (colon == std::string_view::npos && g.find('.') != std::string_view::npos) {
      std::optional<uint32_t> v4 = ipv4Value(g);
      if (!v4) return false;
      for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(*v4 >> shift));
      return true;
    }
    if (g.empty() || g.size() > 4) return false;
    unsigned v = 0;
    for (char c : g) {
      if (!ascii::isHexDigit(c)) return false;
      v = v * 16 + static_cast<unsigned>(ascii::hexValue(c));
    }
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
    if (colon == std::string_view::npos) return true;
    part.remove_prefix(colon + 1);
  }
}

// An IPv6 address (no brackets, no zone) as its 16 bytes, so that the forms
// of one address compare equal ("::1", "0:0::1").
std::optional<IPv6Bytes> ipv6Value(std::string_view s) {
  if (!isIPv6Address(s)) return std::nullopt;
  std::vector<uint8_t> front, back;
  size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!appendGroups(s, front) || front.size() != 16) return std::nullopt;
  } else if (!appendGroups(s.substr(0, gap), front) || !appendGroups(s.substr(gap + 2), back) ||
             front.size() + back.size() > 14) {
    return std::nullopt;
  }
  IPv6Bytes out{};
  std::copy(front.begin(), front.end(), out.begin());
  std::copy(back.begin(), back.end(), out.end() - static_cast<std::ptrdiff_t>(back.size()));
  return out;
}

// A host as compared: lower case, no brackets, no trailing dot.
std::string normalHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ascii::lower(host);
}

// A request target as the choice needs it.
struct Target {
  std::string host;  // normalHost
  int port = 0;
  bool secure = false;
  std::optional<uint32_t> v4;
  std::optional<IPv6Bytes> v6;
};

Result<Target> parseTarget(std::string_view url) {
  Result<ParsedURL> u = parseURL(url);
  if (!u.ok()) return Error("cannot choose a proxy for an invalid URL: " + u.error().message());
  Target t;
  int defaultPort = 0;
  if (u->scheme == "http" || u->scheme == "ws") {
    defaultPort = 80;
  } else if (u->scheme == "https" || u->scheme == "wss") {
    defaultPort = 443;
    t.secure = true;
  } else {
    return Error(fmt("cannot choose a proxy for a %s:// URL", printableText(u->scheme)));
  }
  t.host = normalHost(u->host);
  if (t.host.empty()) return Error("cannot choose a proxy for a URL without a host");
  if (u->port.empty()) {
    t.port = defaultPort;
  } else {
    std::optional<int> port = parsePort(u->port);
    if (!port) return Error("cannot choose a proxy for a URL with an invalid port");
    t.port = *port;
  }
  t.v4 = ipv4Value(t.host);
  if (!t.v4) t.v6 = ipv6Value(t.host);
  return t;
}

// True when the address `addr` lies in the block of `network`/`bits`.
bool inBlock(const IPv6Bytes& addr, const IPv6Bytes& network, int bits) {
  for (int i = 0; i < 16 && bits > 0; i++, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((addr[i] & mask) != (network[i] & mask)) return false;
  }
  return true;
}

// True when one no_proxy entry (lower case, not "*") exempts `t`.
bool entryMatches(std::string_view e, const Target& t) {
  std::string_view name = e;
  std::optional<int> port;
  if (e.front() == '[') {
    size_t close = e.find(']');
    if (close == std::string_view::npos) return false;
    name = e.substr(1, close - 1);
    std::string_view rest = e.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !(port = parsePort(rest.substr(1)))) return false;
    }
  } else if (std::count(e.begin(), e.end(), ':') == 1) {
    size_t colon = e.find(':');
    name = e.substr(0, colon);
    if (!(port = parsePort(e.substr(colon + 1)))) return false;
  }
  if (port && *port != t.port) return false;

  if (size_t slash = name.find('/'); slash != std::string_view::npos) {
    std::string_view addr = name.substr(0, slash);
    std::string_view digits = name.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return ascii::isDigit(c); })) {
      return false;
    }
    const int bits = std::stoi(std::string(digits));
    if (std::optional<uint32_t> net = ipv4Value(addr)) {
      if (!t.v4 || bits > 32) return false;
      const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
      return (*t.v4 & mask) == (*net & mask);
    }
    if (std::optional<IPv6Bytes> net = ipv6Value(addr)) {
      return t.v6 && bits <= 128 && inBlock(*t.v6, *net, bits);
    }
    return false;
  }
  if (std::optional<uint32_t> a = ipv4Value(name)) return t.v4 == a;
  if (std::optional<IPv6Bytes> a = ipv6Value(name)) return t.v6 == a;
  if (t.v4 || t.v6) return false;

  // A name covers itself and the names under it; ".example.com" is the same
  // as "example.com".
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  const std::string_view host = t.host;
  if (host == name) return true;
  return host.size() > name.size() && host.substr(host.size() - name.size()) == name &&
         host[host.size() - name.size() - 1] == '.';
}

// True when the no_proxy list `list` exempts `t`.
bool exempt(std::string_view list, const Target& t) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find_first_of(", \t", at);
    if (end == std::string_view::npos) end = list.size();
    const std::string entry = ascii::lower(list.substr(at, end - at));
    at = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entryMatches(entry, t)) return true;
  }
  return false;
}

// The first of `names` that is set to something other than spaces, with its
// name.
std::optional<std::pair<std::string, std::string>> firstSet(
    const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::optional<std::string> v = env(name);
    if (v && !ascii::trimAsciiSpace(*v).empty()) return std::make_pair(std::string(name), *v);
  }
  return std::nullopt;
}

// A character of an HTTP token (an auth scheme's name).
bool isTokenChar(char c) {
  return ascii::isAlpha(c) || ascii::isDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string hostPort(const std::string& host, int port) {
  return connectAuthority(host, std::to_string(port));
}

// The auth schemes that Proxy-Authenticate values offer, each once, as
// written. A value holds challenges separated by commas, and a challenge's
// parameters are separated by commas too: an element that starts with a
// token not followed by "=" starts a challenge.
std::vector<std::string> authSchemes(const std::vector<std::string>& values) {
  std::vector<std::string> schemes;
  auto take = [&](std::string_view element) {
    element = ascii::trimAsciiSpace(element);
    size_t n = 0;
    while (n < element.size() && isTokenChar(element[n])) n++;
    if (n == 0) return;
    std::string_view rest = ascii::trimAsciiSpace(element.substr(n));
    if (!rest.empty() && rest.front() == '=') return;  // a parameter
    std::string_view scheme = element.substr(0, n);
    bool seen = std::any_of(schemes.begin(), schemes.end(),
                            [&](const std::string& s) { return ascii::iequals(s, scheme); });
    if (!seen) schemes.emplace_back(scheme);
  };
  for (std::string_view v : values) {
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < v.size(); i++) {
      if (quoted && v[i] == '\\') {
        i++;
      } else if (v[i] == '"') {
        quoted = !quoted;
      } else if (!quoted && v[i] == ',') {
        take(v.substr(start, i - start));
        start = i + 1;
      }
    }
    take(v.substr(start));
  }
  return schemes;
}

}  // namespace

Result<ProxyURL> parseProxyURL(std::string_view text) {
  std::string withScheme;
  if (text.find("://") == std::string_view::npos) {
    withScheme = "http://" + std::string(text);
    text = withScheme;
  }
  Result<ParsedURL> u = parseURL(text);
  if (!u.ok()) return Error("invalid proxy URL: " + u.error().message());
  if (u->scheme != "http") {
    return Error(fmt("proxy URLs must be http://..., not %s://", printableText(u->scheme)));
  }
  if (u->host.empty()) return Error("invalid proxy URL: no host");
  if (!u->ipv6 && u->host.find('%') != std::string::npos) {
    return Error("invalid proxy URL: invalid character in host name");
  }
  if (!u->path.empty() && u->path != "/") return Error("invalid proxy URL: it has a path");
  if (u->query) return Error("invalid proxy URL: it has a query");
  if (u->fragment) return Error("invalid proxy URL: it has a fragment");
  ProxyURL p;
  p.Host = ascii::lower(u->host);
  if (!u->port.empty()) {
    std::optional<int> port = parsePort(u->port);
    if (!port || *port == 0) return Error("invalid proxy URL: invalid port");
    p.Port = *port;
  }
  if (u->user) {
    std::optional<std::string> user = percentDecode(*u->user);
    std::optional<std::string> password = percentDecode(u->password.value_or(""));
    if (!user || !password) return Error("invalid proxy URL: invalid URL escape");
    p.User = std::move(*user);
    p.Password = std::move(*password);
    p.HasPassword = u->password.has_value();
    p.HasCredentials = !p.User.empty() || p.HasPassword;
  }
  return p;
}

std::string connectAuthority(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt("[%s]:%s", host, port);
  return fmt("%s:%s", host, port);
}

std::string proxyAddress(const ProxyURL& proxy) {
  return "http://" + hostPort(proxy.Host, proxy.Port);
}

std::string shownProxy(const ProxyURL& proxy) {
  std::string out = "http://";
  if (proxy.HasCredentials) {
    out += percentEncode(proxy.User, kShownUserChars);
    if (proxy.HasPassword) out += ":***";
    out += '@';
  }
  return out + hostPort(proxy.Host, proxy.Port);
}

std::string basicAuthorization(const ProxyURL& proxy) {
  return "Basic " + base64Encode(proxy.User + ":" + proxy.Password);
}

Result<ProxySetting> parseProxySetting(std::string_view text) {
  ProxySetting s;
  if (text.empty()) return s;
  if (text == "env") {
    s.Mode = ProxyMode::Env;
    return s;
  }
  Result<ProxyURL> url = parseProxyURL(text);
  if (!url.ok()) return url.error();
  s.Mode = ProxyMode::Explicit;
  s.URL = std::move(*url);
  return s;
}

EnvLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

bool isLoopbackHost(std::string_view host) {
  const std::string h = normalHost(host);
  if (h == "localhost") return true;
  constexpr std::string_view kSuffix = ".localhost";
  if (h.size() > kSuffix.size() &&
      h.compare(h.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    return true;
  }
  if (std::optional<uint32_t> v4 = ipv4Value(h)) return (*v4 >> 24) == 127;
  if (std::optional<IPv6Bytes> v6 = ipv6Value(h)) {
    static constexpr IPv6Bytes kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr IPv6Bytes kMapped127 = {0, 0, 0,    0,    0,   0, 0, 0,
                                             0, 0, 0xff, 0xff, 127, 0, 0, 0};
    return *v6 == kLoopback || inBlock(*v6, kMapped127, 104);
  }
  return false;
}

Result<std::optional<ProxyURL>> chooseProxy(const ProxySetting& setting, std::string_view targetURL,
                                            const EnvLookup& env) {
  using Choice = std::optional<ProxyURL>;
  if (setting.Mode == ProxyMode::None) return Choice();
  Result<Target> t = parseTarget(targetURL);
  if (!t.ok()) return t.error();
  if (isLoopbackHost(t->host)) return Choice();
  if (setting.Mode == ProxyMode::Explicit) return Choice(setting.URL);

  if (auto noProxy = firstSet(env, {"no_proxy", "NO_PROXY"});
      noProxy && exempt(noProxy->second, *t)) {
    return Choice();
  }
  auto chosen = t->secure ? firstSet(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                          : firstSet(env, {"http_proxy", "all_proxy", "ALL_PROXY"});
  if (!chosen) return Choice();
  Result<ProxyURL> url = parseProxyURL(ascii::trimAsciiSpace(chosen->second));
  if (!url.ok()) return url.error().wrap("environment variable " + chosen->first);
  return Choice(std::move(*url));
}

ProxyChooser proxyChooser(ProxySetting setting, EnvLookup env) {
  return [setting = std::move(setting), env = std::move(env)](const std::string& url) {
    return chooseProxy(setting, url, env);
  };
}

Error proxyRefusal(const ProxyURL& proxy, std::string_view authority, int status,
                   std::string_view reason, const std::vector<std::string>& authenticate) {
  const std::string prefix = "proxy " + shownProxy(proxy);
  if (status == 407) {
    std::vector<std::string> schemes = authSchemes(authenticate);
    const bool basic = schemes.empty() || std::any_of(schemes.begin(), schemes.end(), [](auto& s) {
                         return ascii::iequals(s, "basic");
                       });
    if (!basic) {
      std::string names;
      for (const std::string& s : schemes) {
        if (!names.empty()) names += " or ";
        names += printableText(s);
      }
      return Error::fatal(
          fmt("%s: the proxy asks for %s authentication (407), which burrowgate cannot do", prefix,
              names),
          1);
    }
    if (proxy.HasCredentials) {
      return Error::fatal(prefix + ": the proxy refused the credentials (407)", 1);
    }
    return Error::fatal(fmt("%s: the proxy asks for credentials (407): put them in the proxy URL, "
                            "http://user:password@%s",
                            prefix, hostPort(proxy.Host, proxy.Port)),
                        1);
  }
  const std::string shownReason = printableText(ascii::trimAsciiSpace(reason));
  return Error(fmt("%s: CONNECT %s: %d%s", prefix, authority, status,
                   shownReason.empty() ? "" : " " + shownReason));
}

Error proxyError(const ProxyURL& proxy, const Error& cause) {
  const std::string prefix = "proxy " + shownProxy(proxy);
  if (cause.is(ErrorKind::Fatal))
    return Error::fatal(prefix + ": " + cause.message(), cause.exitCode());
  return cause.wrap(prefix, cause.kind());
}

}  // namespace bgt
