// Command line of the development tunnel service.

#include "devservice/options.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "base/build_config.h"
#include "base/format.h"
#include "base/http_syntax.h"
#include "base/url.h"

namespace bgt::devservice {

namespace {

// Accepts a whole string of decimal digits with an optional minus, so callers must check the range
// themselves. A plus sign, a leading space or a number too large fails in from_chars, and "12x"
// fails because p stops before the end. In that last case `out` already holds 12, so it must not
// be read unless the result is true.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Unlike trimOws this drops carriage returns too: getline removes only the line feed, so a keys
// file with CRLF line ends would otherwise fail on each key.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Appends to `keys` and stops at the first bad line. Keys read before that line stay in the
// vector, which does no harm in parseOptions because it returns the error and drops its
// half-filled Options.
Status readKeysFile(const std::string& path, std::vector<std::string>& keys) {
  std::ifstream in(path);
  if (!in) return Error::usage(fmt("cannot read the keys file %s", path));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Counted before blank lines and comments are skipped, so that the number in the error is the
    // line's place in the file.
    ++n;
    std::string_view k = trim(line);
    // A # starts a comment only at the beginning of a line. After a key it is part of the text,
    // and the line is refused.
    if (k.empty() || k.front() == '#') continue;
    if (!wellFormedKey(k)) {
      // The line number only: the text may be a secret.
      return Error::usage(fmt("%s:%d: not an API key (bgt_ and 16-128 of [A-Za-z0-9_-])", path, n));
    }
    // `k` points into `line`, which the next getline overwrites, so the key has to be stored as a
    // string of its own.
    keys.emplace_back(k);
  }
  return {};
}

}  // namespace

bool wellFormedKey(std::string_view key) {
  // The whole key is 20 to 132 characters long; bgt_0123456789abcdef, with 16 after the prefix, is
  // the shortest length accepted. The limits are repeated in two error messages and in the help
  // text, which have to change with them.
  if (key.size() < 4 + 16 || key.size() > 4 + 128 || key.substr(0, 4) != "bgt_") return false;
  for (char c : key.substr(4)) {
    // The ranges are spelled out, so the locale has no influence and bytes outside ASCII are
    // refused.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    int64_t ms;
  };
  // "ms" must stand before "s": 1500ms also ends in "s", and cutting only that would leave
  // "1500m", which is no number.
  static constexpr Unit units[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
  std::string_view num = text;
  // A number without a unit counts as seconds, so "90" gives 90000 ms.
  int64_t scale = 1000;
  for (const Unit& u : units) {
    // The strict comparison leaves at least one character for the number. A lone "s" is therefore
    // not cut and fails in parseInt.
    if (num.size() > u.suffix.size() && num.ends_with(u.suffix)) {
      num.remove_suffix(u.suffix.size());
      scale = u.ms;
      break;
    }
  }
  int64_t v = 0;
  // The result may not exceed two to the 40th milliseconds. The limit is divided by the scale
  // before anything is multiplied, so the product below cannot overflow: for hours it is 305419,
  // and 305420h is refused. Zero is an error too and does not mean "no limit".
  if (!parseInt(num, v) || v <= 0 || v > (int64_t{1} << 40) / scale) {
    return Error::usage(fmt("bad duration %q (for example 90s, 1500ms, 30m, 2h)", text));
  }
  return std::chrono::milliseconds(v * scale);
}

Result<ListenAddr> parseListenAddr(std::string_view text) {
  ListenAddr a;
  std::string_view port = text;
  if (!text.empty() && text.front() == '[') {
    // For [::1]:8700 the bracket closes at index 4, the host is the three characters from index 1,
    // "::1", and the port starts at index 6. A bracketed host without a port is refused here.
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Error::usage(fmt("bad listen address %q (host:port)", text));
    }
    a.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    a.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  // Digits only: no sign.
  std::optional<int> p;
  // Only the first character needs a look here, to keep a sign away from parsePort; the rest of
  // the text is left to that function.
  if (!port.empty() && ascii::isDigit(port.front())) p = parsePort(port);
  if (a.host.empty() || !p) return Error::usage(fmt("bad listen address %q (host:port)", text));
  a.port = static_cast<uint16_t>(*p);
  return a;
}

// Goes through the arguments once, then checks the options that depend on each other, and reads
// the keys files last. The first error ends it. A repeated option replaces its earlier value,
// except --key and --keys-file, which add up. --help does not stop the pass, so a bad argument
// after it is still an error.
Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> keyFiles;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    // Only the first equals sign splits, so a value may contain more of them: --proxy-auth=u:a=b
    // gives "u:a=b". The value is copied out before the name is cut, since both come from the same
    // string.
    if (size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // Handled before the table because these two take no value and must not swallow the next
    // argument.
    if (name == "-h" || name == "--help") {
      o.help = true;
      continue;
    }
    // Each option with a value needs an entry here and a branch in the chain below. Without the
    // entry it is refused as unknown; without the branch its value would be consumed and silently
    // dropped.
    static const char* const valueOptions[] = {
        "--api-listen",     "--public-listen",   "--tls-cert",
        "--tls-key",        "--domain",          "--key",
        "--keys-file",      "--max-tunnels",     "--random-ttl",
        "--min-client",     "--ready-file",      "--idle-timeout",
        "--header-timeout", "--max-connections", "--ws-idle-timeout",
        "--proxy-listen",   "--proxy-auth"};
    bool known = false;
    for (const char* v : valueOptions) known = known || name == v;
    if (!known) return Error::usage(fmt("unknown option %q (see --help)", name));
    // Tests hasValue and not the value, so "--ready-file=" passes an empty value instead of taking
    // the next argument. That next argument is taken whatever it looks like, even if it starts
    // with dashes.
    if (!hasValue) {
      if (i + 1 >= args.size()) return Error::usage(fmt("%s needs a value", name));
      value = args[++i];
    }
    if (name == "--api-listen" || name == "--public-listen") {
      auto a = parseListenAddr(value);
      if (!a) return a.error();
      (name == "--api-listen" ? o.api : o.pub) = *a;
    } else if (name == "--proxy-listen") {
      auto a = parseListenAddr(value);
      if (!a) return a.error();
      // Having an address here is what marks the proxy as wanted; the --proxy-auth check after the
      // loop relies on it.
      o.proxy = *a;
    } else if (name == "--proxy-auth") {
      // The user name ends at the first colon; the password may hold more.
      size_t colon = value.find(':');
      // The user name may not be empty but the password may: "user:" passes and ":secret" does
      // not. The message leaves the value out because it contains a password.
      if (colon == std::string::npos || colon == 0 || !validHeaderValue(value)) {
        return Error::usage("bad --proxy-auth (user:password)");
      }
      o.proxyAuth = value;
    } else if (name == "--tls-cert") {
      // Only the path is stored. The file is not opened here, so a wrong path is not noticed by
      // this function.
      o.tlsCert = value;
    } else if (name == "--tls-key") {
      o.tlsKey = value;
    } else if (name == "--domain") {
      std::string_view d = value;
      // The emptiness test has to come first, as front and back need a character. Dots at the ends
      // are refused because tunnelOfHost expects its own dot before the domain and takes a final
      // one off the host before comparing.
      bool ok = !d.empty() && d.front() != '.' && d.back() != '.';
      for (char c : d) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
      }
      if (!ok) return Error::usage(fmt("bad --domain %q (lower-case host name)", value));
      o.domain = value;
    } else if (name == "--key") {
      if (!wellFormedKey(value)) {
        // The rejected text is not repeated, since it may be a mistyped key.
        return Error::usage("--key needs an API key (bgt_ and 16-128 of [A-Za-z0-9_-])");
      }
      o.keys.push_back(value);
    } else if (name == "--keys-file") {
      keyFiles.push_back(value);
    } else if (name == "--max-tunnels") {
      int64_t n = 0;
      // `n` is compared only once parseInt has succeeded, and the upper limit guarantees that the
      // cast to int loses nothing.
      if (!parseInt(value, n) || n < 1 || n > 100000) {
        return Error::usage(fmt("bad --max-tunnels %q (1-100000)", value));
      }
      o.maxTunnels = static_cast<int>(n);
    } else if (name == "--random-ttl" || name == "--idle-timeout" || name == "--header-timeout" ||
               name == "--ws-idle-timeout") {
      auto d = parseDuration(value);
      if (!d) return d.error();
      // The four duration options share one parse and part only here. The last branch stands for
      // --header-timeout by elimination, so a new name added to the condition above needs its own
      // branch, or it would set the header timeout.
      if (name == "--random-ttl") {
        o.randomTTL = *d;
      } else if (name == "--idle-timeout") {
        o.idleTimeout = *d;
      } else if (name == "--ws-idle-timeout") {
        o.wsIdleTimeout = *d;
      } else {
        o.headerTimeout = *d;
      }
    } else if (name == "--max-connections") {
      int64_t n = 0;
      if (!parseInt(value, n) || n < 1 || n > 100000) {
        return Error::usage(fmt("bad --max-connections %q (1-100000)", value));
      }
      o.maxConnections = static_cast<int>(n);
    } else if (name == "--min-client") {
      // Stored as given; the form of the version is not checked here.
      o.minClient = value;
    } else if (name == "--ready-file") {
      o.readyFile = value;
    }
  }
  // Checked after the loop so that the two options may come in either order.
  if (!o.proxyAuth.empty() && !o.proxy) return Error::usage("--proxy-auth needs --proxy-listen");
  // True when exactly one of the two is set. An empty value, as in "--tls-key=", counts as not
  // given.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return Error::usage("--tls-cert and --tls-key go together");
  }
  // Keys from files therefore follow those given with --key, wherever the options stood.
  // Duplicates are kept.
  for (const std::string& f : keyFiles) {
    if (Status st = readKeysFile(f, o.keys); !st) return st.error();
  }
  // The loop refuses an empty --domain, so an empty string here means the option was not given.
  if (o.domain.empty()) o.domain = build::kDevTunnelDomain;
  return o;
}

// Only the tunnel domain and the version are filled in from the build constants. Other defaults
// and limits, such as 120s or 1-100000, are typed out or left unmentioned, so a change to them
// elsewhere does not reach this text by itself.
std::string helpText() {
  std::ostringstream h;
  // Neighbouring literals join into one string, so a line breaks only where its literal contains a
  // line feed.
  h << "burrowgate-devservice: a local tunnel service for development and tests.\n"
       "\n"
       "Usage: burrowgate-devservice [options]\n"
       "\n"
       "It serves the tunnel REST API and the control WebSocket endpoint on the API\n"
       "listener, and the tunnels' public addresses on the public listener. A tunnel\n"
       "<id> is reached at http://<id>."
    << build::kDevTunnelDomain
    << ":<public port>; names under localhost\n"
       "resolve to this machine without any DNS set-up.\n"
       "\n"
       "Try it:\n"
       "  burrowgate-devservice &\n"
       "  BGT_API=http://127.0.0.1:8700 BGT_API_KEY=bgt_0123456789abcdef burrowgate http 3000\n"
       "\n"
       "Options:\n"
       "  --api-listen HOST:PORT    API listener (REST, control WebSocket, admin);\n"
       "                            default 127.0.0.1:8700. Port 0 picks a free port.\n"
       "  --public-listen HOST:PORT visitor listener; default 127.0.0.1:8701.\n"
       "  --tls-cert FILE           PEM certificate chain; with --tls-key both listeners\n"
       "  --tls-key FILE            speak TLS (https and wss) instead of http and ws.\n"
       "  --domain DOMAIN           tunnel domain; default "
    << build::kDevTunnelDomain
    << ".\n"
       "  --key KEY                 accept this API key (repeatable).\n"
       "  --keys-file FILE          accept the keys in FILE, one per line (# comments).\n"
       "                            Without keys any key of the form bgt_ followed by\n"
       "                            16-128 of [A-Za-z0-9_-] is accepted.\n"
       "  --max-tunnels N           live tunnels per key; default 5 (more: HTTP 429).\n"
       "  --random-ttl DURATION     lifetime of a random tunnel (90s, 30m, 2h, 1500ms);\n"
       "                            default 2h. Reserved (named) tunnels never expire.\n"
       "  --min-client VERSION      oldest client version announced in Ready; default "
    << build::kVersion
    << ".\n"
       "  --idle-timeout DURATION   close a connection that sends or takes nothing this\n"
       "                            long (waits for a tunnel client do not count);\n"
       "                            default 120s.\n"
       "  --header-timeout DURATION a request head must arrive whole within this long\n"
       "                            of its first byte; default 30s.\n"
       "  --ws-idle-timeout DURATION\n"
       "                            close a visitor WebSocket (1001) that carries no\n"
       "                            message either way this long; default 10m. Visitors\n"
       "                            are pinged every 30s; one that leaves a ping\n"
       "                            unanswered for 60s is closed (1001) too.\n"
       "  --max-connections N       open connections per listener, WebSockets included;\n"
       "                            default 256. Past it new connections get HTTP 503\n"
       "                            (with TLS they are closed).\n"
       "  --proxy-listen HOST:PORT  also run an HTTP proxy for CONNECT requests here\n"
       "                            (plain HTTP, with or without TLS elsewhere): it\n"
       "                            dials the host:port a CONNECT names, answers 200\n"
       "                            and relays bytes both ways. Other methods get 405,\n"
       "                            a bad head 400, a target that cannot be reached\n"
       "                            502. Off unless given.\n"
       "  --proxy-auth USER:PASSWORD\n"
       "                            the proxy requires Proxy-Authorization: Basic with\n"
       "                            exactly these credentials (else 407).\n"
       "  --ready-file FILE         once listening, write the chosen addresses to FILE as\n"
       "                            JSON: {\"api\":...,\"public\":...,\"apiPort\":...,\n"
       "                            \"publicPort\":...,\"domain\":...}, with\n"
       "                            \"proxy\":... and \"proxyPort\":... when the proxy runs.\n"
       "  -h, --help                show this text.\n"
       "\n"
       "Once the listeners are bound, one line goes to standard error:\n"
       "  burrowgate-devservice: ready api=http://127.0.0.1:8700 public=http://127.0.0.1:8701 "
       "domain="
    << build::kDevTunnelDomain
    << "\n"
       "followed by \" proxy=http://127.0.0.1:PORT\" when the proxy listener runs.\n"
       "Every later event is logged as one line on standard error. SIGINT or SIGTERM\n"
       "stops the service.\n"
       "\n"
       "REST API (Authorization: Bearer <key>):\n"
       "  POST   /api/tunnels        {} for a random tunnel, {\"name\":\"x\"} for a reserved one\n"
       "  GET    /api/tunnels        the key's tunnels\n"
       "  DELETE /api/tunnels/ID     delete one of the key's tunnels\n"
       "  GET    /api/tunnels/ID/connect  control WebSocket (subprotocols bgt-tunnel.v1,\n"
       "                            key.<key>, ver.<version>)\n"
       "\n"
       "Admin API for tests (no key; loopback peers only), JSON bodies:\n"
       "  GET  /admin/status                       tunnels, connections, streams, counters\n"
       "                                           and each listener's open connections\n"
       "  POST /admin/config  "
       "{\"minClient\":\"0.2\",\"ready\":\"send\"|\"never\",\"readyDelayMs\":N}\n"
       "  POST /admin/next/handshake {\"status\":503,\"body\":\"...\",\"count\":1}\n"
       "                            (status 101: accept with every offered subprotocol\n"
       "                            echoed, then hang up)\n"
       "  POST /admin/next/create    (same body) answers the next POST /api/tunnels\n"
       "  POST /admin/next/list      (same body) answers the next GET /api/tunnels\n"
       "  POST /admin/next/delete    (same body) answers the next DELETE\n"
       "  POST /admin/tunnels/ID/goaway  {\"reason\":\"quota\"}\n"
       "  POST /admin/tunnels/ID/close   {\"code\":4000,\"reason\":\"replaced\"}\n"
       "  POST /admin/tunnels/ID/cut     drop the connection without a close frame\n"
       "  POST /admin/tunnels/ID/silent  {\"on\":true} no answers and no traffic\n"
       "  POST /admin/tunnels/ID/send    {\"hex\":\"0300000000...\",\"text\":false} raw message\n"
       "  POST /admin/tunnels/ID/ready   send another Ready\n"
       "  POST /admin/tunnels/ID/expire  expire now (Goaway expired, then close)\n"
       "  POST /admin/tunnels/ID/suspend {\"on\":true} (Goaway suspended, close 1008)\n"
       "  POST /admin/reset              clear every injected fault and setting\n"
       "\n"
       "Proxy faults (with --proxy-listen), for the next CONNECTs in place of their\n"
       "usual answer:\n"
       "  POST /admin/proxy/next  {\"fault\":\"407\",\"authenticate\":\"Negotiate\",\"count\":1}\n"
       "                            fault 407 (authenticate: a Proxy-Authenticate value\n"
       "                            or a list of them; default Basic), 403, slow (the\n"
       "                            answer after delayMs) or reset (the tunnel opens and\n"
       "                            is reset delayMs later); count 0: every CONNECT\n"
       "                            until cleared\n"
       "  POST /admin/proxy/clear        clear the proxy fault\n"
       "  POST /admin/proxy/reset        reset every open tunnel now ({\"reset\":N})\n"
       "The status counts CONNECTs (counters.proxyRequests), tunnels opened\n"
       "(proxyTunnels), open now (proxyOpen), faults applied (proxyFaults) and tunnels\n"
       "reset (proxyResets), and the tunnels opened per target (proxyTargets).\n";
  // main writes the string as it is, so the last literal has to supply the final line feed.
  return h.str();
}

}  // namespace bgt::devservice
