// The outbound HTTP proxy: its URL, how it is shown without its password, its
// Basic credentials, the choice of a proxy for one target (an explicit URL or
// the environment's variables, with their exemptions), and the errors of a
// CONNECT that the proxy refused. Pure logic: no I/O; the environment is read
// through a function so that tests can give their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bgt {

// The port of a proxy URL that names none.
inline constexpr int kDefaultProxyPort = 1080;

// An http:// proxy.
struct ProxyURL {
  std::string Host;  // lower case; an IPv6 address without its brackets
  int Port = kDefaultProxyPort;
  std::string User;             // percent-decoded
  std::string Password;         // percent-decoded; never shown
  bool HasCredentials = false;  // a user name (or a password) was given
  bool HasPassword = false;     // the user information had a ":"
};

// Parses `http://[user[:password]@]host[:port][/]`; a value without "://"
// is taken as an http URL, as proxy variables are often written
// ("proxy:3128"). User and password are percent-decoded. Errors never hold
// the text (it may hold a password): "proxy URLs must be http://..., not
// socks5://", "invalid proxy URL: <reason>".
Result<ProxyURL> parseProxyURL(std::string_view text);

// The proxy for messages: "http://user:***@proxy:3128", "http://user@proxy:3128"
// (no password given), "http://proxy:3128"; never the password.
std::string shownProxy(const ProxyURL& proxy);

// "http://host:port" (an IPv6 address in brackets), without user information.
std::string proxyAddress(const ProxyURL& proxy);

// The value of a Proxy-Authorization header: "Basic " + base64(user:password).
std::string basicAuthorization(const ProxyURL& proxy);

// host:port as a CONNECT request names it; an IPv6 address in brackets.
std::string connectAuthority(std::string_view host, std::string_view port);

// Where the proxy setting comes from.
enum class ProxyMode {
  None,      // no proxy
  Explicit,  // the URL of the setting
  Env,       // the environment's variables, as curl reads them
};

struct ProxySetting {
  ProxyMode Mode = ProxyMode::None;
  ProxyURL URL;  // for ProxyMode::Explicit
};

// The setting as a user writes it: "" (none), "env", or a proxy URL. Errors:
// parseProxyURL's.
Result<ProxySetting> parseProxySetting(std::string_view text);

// Reads one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's environment.
EnvLookup processEnvironment();

// True for a host that is always reached without a proxy: localhost, names
// under .localhost, 127.0.0.0/8 and ::1 (also as ::ffff:127.x.y.z). `host` as
// a URL gives it, an IPv6 address with or without brackets.
bool isLoopbackHost(std::string_view host);

// The proxy for a request to `targetURL` (http, https, ws or wss), or none.
// Loopback targets never use one. An explicit URL applies to every other
// target. With ProxyMode::Env: https and wss read https_proxy, then
// HTTPS_PROXY; http and ws read http_proxy only (HTTP_PROXY may be set from a
// request header in CGI programs); both fall back to all_proxy, then
// ALL_PROXY; an empty variable counts as unset. no_proxy (or, when unset,
// NO_PROXY) lists exempt targets, separated by commas or spaces: "*" for all,
// a name that also covers the names under it (a leading dot is the same),
// an IP address or an IPv4 block ("10.0.0.0/8"); each may end in ":port" (an
// IPv6 address then in brackets) to exempt only that port. Names compare
// without letter case. Errors: a target URL that is not one of those schemes
// or has no host; a proxy variable that does not parse, named with the
// reason, never with its value ("environment variable https_proxy: proxy
// URLs must be http://..., not socks5://").
Result<std::optional<ProxyURL>> chooseProxy(const ProxySetting& setting, std::string_view targetURL,
                                            const EnvLookup& env);

// chooseProxy for each request URL, with a setting and an environment fixed
// once: what an HTTP client takes to decide per request.
using ProxyChooser = std::function<Result<std::optional<ProxyURL>>(const std::string& url)>;
ProxyChooser proxyChooser(ProxySetting setting, EnvLookup env = processEnvironment());

// The error for a CONNECT to `authority` that the proxy answered with a
// status other than 2xx. `authenticate`: the Proxy-Authenticate values of the
// answer. 407 is fatal (exit code 1): "proxy SHOWN: the proxy refused the
// credentials (407)" when credentials were sent, "... asks for credentials
// (407): put them in the proxy URL, http://user:password@host:port" when none
// were, "... asks for Negotiate authentication (407), which burrowgate
// cannot do" when Basic is not among the schemes offered. Other statuses:
// "proxy SHOWN: CONNECT AUTHORITY: 403 Forbidden", a plain error.
Error proxyRefusal(const ProxyURL& proxy, std::string_view authority, int status,
                   std::string_view reason, const std::vector<std::string>& authenticate);

// `cause` as a failure of the proxy: "proxy SHOWN: " + its text, of its kind.
Error proxyError(const ProxyURL& proxy, const Error& cause);

}  // namespace bgt
