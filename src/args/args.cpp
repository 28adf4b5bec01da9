/*
 * Turns the program's arguments into a checked CliArgs, or into the first usage error met. The
 * option table drives this: it tells parseArgs which options take a value, supplies the lines of
 * the usage text, and lets colorModeOf step over values as the parser does. parseArgs walks the
 * arguments once, checking most values as they come; checks that need the whole line, such as
 * conflicting options, the port, the API origin and the local host, wait until the loop is over,
 * so options may come in any order. Compiled patterns, table and usage text are built on first use
 * and kept.
 */
#include "args/args.h"

#include <re2/re2.h>

#include <array>
#include <cassert>
#include <memory>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/build_config.h"
#include "base/url.h"

namespace bgt {
namespace {

// Indexed by the value of Pattern, so the order here must follow that enum. The first text is
// anchored only at its start, to catch a key with anything after it; the others are anchored at
// both ends. The length limits are in the counts: a name is 1 + 30 + 1 = 32 characters at most, a
// tunnel id 1 + 61 + 1 = 63.
constexpr std::array<const char*, 5> kPatternTexts = {
    R"(^(?:--key|--api-key|--token)(?:=|$)|^bgt_)", R"(^[a-z0-9](?:[a-z0-9-]{0,30}[a-z0-9])?$)",
    R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$)",    R"(^\d{1,5}$)",
    R"(^[A-Za-z0-9.-]+$|^\[[0-9A-Fa-f:.]+\]$)",
};

// RE2 matches in linear time, so a huge argument costs time in proportion to
// its length and never exhausts the stack.
const std::array<std::unique_ptr<RE2>, kPatternTexts.size()>& compiled() {
  // Built once, under the language's guarantee for function-local statics, and never deleted, so
  // the patterns stay usable while other statics are destroyed at exit.
  static const auto* patterns = [] {
    auto* a = new std::array<std::unique_ptr<RE2>, kPatternTexts.size()>();
    RE2::Options opts;
    opts.set_log_errors(false);
    for (size_t i = 0; i < kPatternTexts.size(); i++) {
      (*a)[i] = std::make_unique<RE2>(kPatternTexts[i], opts);
    }
    return a;
  }();
  return *patterns;
}

// Used when the argument itself looks like a key; kKeyValueMsg is for a key found as an option's
// value. Neither repeats the text it refused.
constexpr const char* kKeyArgMsg =
    "Never pass the API key as an argument (it leaks into shell history and ps). Use BGT_API_KEY.";
constexpr const char* kKeyValueMsg = "Never pass the API key as an argument. Use BGT_API_KEY.";

// The option table's entry named `n`, or null.
const OptionInfo* findOption(std::string_view n) {
  for (const OptionInfo& o : optionTable()) {
    for (std::string_view name : o.names) {
      if (name == n) return &o;
    }
  }
  return nullptr;
}

// An Attached option gets false both here and from isValueOption, so parseArgs must handle
// --inspect before it asks either; otherwise it would be reported as unknown.
bool isFlagOption(std::string_view n) {
  const OptionInfo* o = findOption(n);
  return o != nullptr && o->arity == OptionArity::Flag;
}

bool isValueOption(std::string_view n) {
  const OptionInfo* o = findOption(n);
  return o != nullptr && o->arity == OptionArity::Value;
}

// Where the usage text's descriptions start (0-based), after two spaces and
// the names and value.
constexpr size_t kHelpColumn = 30;

// The usage text's line of `o`.
std::string usageLine(const OptionInfo& o) {
  std::string left;
  for (std::string_view name : o.names) {
    if (!left.empty()) left += ", ";
    left += name;
  }
  if (o.arity == OptionArity::Value) {
    left.append(" ").append(o.value);
  } else if (o.arity == OptionArity::Attached) {
    left.append("[=").append(o.value).append("]");
  }
  // The names and value may take up to 27 characters, which leaves at least one space before the
  // description. A longer entry would be cut by the resize below where assertions are off.
  assert(left.size() + 2 < kHelpColumn);
  left.resize(kHelpColumn - 2, ' ');
  return "  " + left + o.help;
}

// A UsageError: an Error of kind Usage with the message unchanged.
Error usageErr(std::string msg) { return Error::usage(std::move(msg)); }

constexpr const char* kInspectAddrMsg =
    "--inspect must be a port or a loopback host:port, like 4040 or 127.0.0.1:4040";
constexpr const char* kInspectBodyMsg =
    "--inspect-body must be a size of at most 1m, like 65536, 64k or 1m";

// True for an IPv4 address in 127.0.0.0/8 written as four decimal groups.
bool loopbackV4(std::string_view host) {
  int groups = 0;
  size_t at = 0;
  // The bound is inclusive so that a trailing dot, as in "127.0.0.1.", leads to one more, empty
  // group, which is refused.
  while (at <= host.size()) {
    size_t dot = host.find('.', at);
    std::string_view part = host.substr(at, dot == std::string_view::npos ? host.npos : dot - at);
    // Three digits at most also keeps the sum below at 999 or less, so it cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (!ascii::isDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    // The first group must be exactly 127; the later ones may be 0 to 255.
    if (value > 255 || (groups == 0 && value != 127)) return false;
    groups++;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return groups == 4;
}

// Reads an --inspect address: a port alone (on 127.0.0.1), or host:port with
// a host in 127.0.0.0/8, "localhost" or "[::1]". Port 0 picks a free port.
Status parseInspectAddr(std::string_view value, CliArgs& a) {
  std::string_view host = "127.0.0.1";
  std::string_view port = value;
  // The last colon separates the port, so "[::1]:4040" splits into "[::1]" and "4040". A bare
  // "[::1]" leaves "1]" as the port and is refused.
  if (size_t colon = value.rfind(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  // The pattern runs first, so parsePort sees only one to five digits here.
  std::optional<int> number = matches(Pattern::Port, port) ? parsePort(port) : std::nullopt;
  if (!number) return usageErr(kInspectAddrMsg);
  if (host == "[::1]") {
    a.InspectHost = "::1";
  } else if (host == "localhost") {
    // The name becomes a fixed address, so what the listener binds to does not depend on name
    // resolution.
    a.InspectHost = "127.0.0.1";
  } else if (loopbackV4(host)) {
    a.InspectHost = std::string(host);
  } else {
    return usageErr("--inspect must listen on a loopback address (127.0.0.0/8 or [::1]), not " +
                    std::string(host));
  }
  // The host and port are written only once the value has passed its checks; on an error the
  // caller drops the whole record.
  a.InspectPort = *number;
  return {};
}

// Reads an --inspect-body size: digits, optionally followed by k (KiB) or
// m (MiB), up to kMaxInspectBody.
std::optional<int64_t> parseBodySize(std::string_view value) {
  // Without a suffix the number counts bytes. "64k" gives 64 * 1024 = 65536, and "1m" gives
  // 1048576, exactly the limit.
  int64_t unit = 1;
  if (!value.empty()) {
    char last = ascii::lower(value.back());
    if (last == 'k' || last == 'm') {
      unit = last == 'k' ? 1024 : 1024 * 1024;
      value.remove_suffix(1);
    }
  }
  // A suffix alone, like "k", is empty by now and refused. Eight digits times the largest unit is
  // about 10^14, so the int64_t arithmetic cannot overflow before the limit is checked.
  if (value.empty() || value.size() > 8) return std::nullopt;
  int64_t n = 0;
  for (char c : value) {
    if (!ascii::isDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  n *= unit;
  if (n > kMaxInspectBody) return std::nullopt;
  return n;
}

constexpr const char* kWaitLocalMsg =
    "--wait-local must be a duration of at most 10m, like 8s, 500ms or 1m";

// Reads a --wait-local duration in milliseconds: 0, or a number (with an
// optional fraction) followed by ms, s or m, up to kMaxWaitLocalMs.
std::optional<int64_t> parseDuration(std::string_view value) {
  // Zero is the one number accepted without a unit; "5" falls through to the refusal below.
  if (value == "0") return 0;
  int64_t unit = 0;
  // "ms" has to be tested before "s", since "500ms" ends with both and would otherwise leave
  // "500m" as the number.
  if (value.ends_with("ms")) {
    unit = 1;
    value.remove_suffix(2);
  } else if (value.ends_with("s")) {
    unit = 1000;
    value.remove_suffix(1);
  } else if (value.ends_with("m")) {
    unit = 60 * 1000;
    value.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  std::string_view whole = value.substr(0, value.find('.'));
  std::string_view fraction =
      whole.size() < value.size() ? value.substr(whole.size() + 1) : std::string_view();
  // Digits are needed on both sides of a point, so ".5s" and "5.s" are refused. The limit of seven
  // whole digits keeps the product with the unit far inside int64_t.
  if (whole.empty() || whole.size() > 7 || fraction.size() > 3 ||
      (whole.size() < value.size() && fraction.empty())) {
    return std::nullopt;
  }
  int64_t n = 0;
  for (char c : whole) {
    if (!ascii::isDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  int64_t ms = n * unit;
  // Each fraction digit is worth a tenth of the one before it, in whole milliseconds. "1.25m"
  // gives 60000 + 2 * 6000 + 5 * 600 = 75000. With "ms" the scale drops to 0 at once, so "1.5ms"
  // gives 1.
  int64_t scale = unit;
  for (char c : fraction) {
    if (!ascii::isDigit(c)) return std::nullopt;
    scale /= 10;
    ms += (c - '0') * scale;
  }
  if (ms > kMaxWaitLocalMs) return std::nullopt;
  return ms;
}

// The tunnel domains, public first, then the local development domain.
const std::vector<std::string>& tunnelDomains() {
  // Lower-cased here because isTunnelDomain lower-cases only the host it is given and then
  // compares exactly.
  static const std::vector<std::string> domains = {ascii::lower(build::kPublicTunnelDomain),
                                                   ascii::lower(build::kDevTunnelDomain)};
  return domains;
}

}  // namespace

// PartialMatch leaves the anchoring to the pattern's own ^ and $, which lets KeyArg match a mere
// beginning while the others must cover the whole text.
bool matches(Pattern p, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()),
                           *compiled()[static_cast<size_t>(p)]);
}

const std::vector<OptionInfo>& optionTable() {
  using A = OptionArity;
  using K = ValueKind;
  // The choices are what a shell offers, not what parseArgs checks: it has its own comparisons,
  // and --proxy takes URLs although only "env" is listed. A new entry therefore also needs a
  // branch in parseArgs.
  static const std::vector<OptionInfo> table = {
      {{"--host"}, "<host>", A::Value, "local host to forward to (default 127.0.0.1)"},
      {{"--host-header"},
       "<mode>",
       A::Value,
       "rewrite (default: Host: localhost:<port>) or preserve",
       K::Choice,
       {"rewrite", "preserve"}},
      {{"--name"}, "<name>", A::Value, "reserved tunnel name (Summit / Zenith)"},
      {{"--tunnel"}, "<id>", A::Value, "attach to a tunnel you already created (dashboard or MCP)"},
      {{"--api"}, "<url>", A::Value, "API base (default " + std::string(build::kDefaultAPI) + ")"},
      {{"--quiet"}, "", A::Flag, "no per-request log lines"},
      {{"--log"}, "json", A::Value, "per-request log as JSON lines", K::Choice, {"json", "text"}},
      {{"--save"}, "", A::Flag, "save the API key to ~/.config/burrowgate/config.json"},
      {{"--inspect"}, "<addr>", A::Attached, "request inspector on 127.0.0.1:4040 or <[ip:]port>"},
      {{"--inspect-body"},
       "<size>",
       A::Value,
       "body bytes the inspector keeps (default 64k, at most 1m)"},
      {{"--wait-local"},
       "<duration>",
       A::Value,
       "retry a refused local connection this long (default 0)"},
      {{"--upstream"},
       "<scheme>",
       A::Value,
       "http (default) or https to the local server",
       K::Choice,
       {"http", "https"}},
      {{"--upstream-ca"},
       "<file>",
       A::Value,
       "also trust this CA for the https local server",
       K::File},
      {{"--upstream-sni"},
       "<name>",
       A::Value,
       "name to send and verify for https (default --host)"},
      {{"--upstream-insecure"}, "", A::Flag, "do not verify the https local server's certificate"},
      {{"--proxy"},
       "<url|env>",
       A::Value,
       "reach the service through this HTTP proxy, or the environment's",
       K::Choice,
       {"env"}},
      {{"--basic-auth"},
       "<user:pass>",
       A::Value,
       "ask visitors for this login (or set BGT_BASIC_AUTH)"},
      {{"--color"},
       "<when>",
       A::Value,
       "auto (default), always or never: colour on a terminal",
       K::Choice,
       {"auto", "always", "never"}},
      {{"-h", "--help"}, "", A::Flag, "show this help"},
      {{"-v", "--version"}, "", A::Flag, "print the version"},
  };
  return table;
}

const std::string& usageText() {
  static const std::string text = [] {
    std::string t = std::string() +
                    "Usage: burrowgate http <port> [options]\n"
                    "\n"
                    "Expose http://localhost:<port> at a public https://tn-\u2026." +
                    build::kPublicTunnelDomain +
                    " URL.\n"
                    "\n"
                    "Options:\n";
    // The lines come out in table order, so moving an entry in optionTable moves it here too.
    for (const OptionInfo& o : optionTable()) t += usageLine(o) + "\n";
    t += "\n"
         "The API key comes from BGT_API_KEY, the saved config, or a prompt on the terminal.\n"
         "It is never accepted as a command-line argument.";
    return t;
  }();
  return text;
}

// The last recognised mode wins. An unrecognised value leaves the mode found before it, so
// "--color=never --color=x" gives Never.
ColorMode colorModeOf(const std::vector<std::string>& args) {
  ColorMode mode = ColorMode::Auto;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    size_t eq = arg.find('=');
    std::string_view name = arg.substr(0, eq);
    if (!isValueOption(name)) continue;
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // The value of any option is consumed, not only that of --color, so in "--name
      // --color=never" the second argument counts as the name, just as in parseArgs.
      value = args[++i];
    }
    if (name != "--color") continue;
    if (std::optional<ColorMode> m = parseColorMode(value)) mode = *m;
  }
  return mode;
}

Result<CliArgs> parseArgs(const std::vector<std::string>& argsIn, const std::string& defaultAPI) {
  CliArgs a;
  a.API = defaultAPI;
  // One "-" in front of everything is skipped; anywhere else it counts as a positional.
  size_t start = (!argsIn.empty() && argsIn[0] == "-") ? 1 : 0;
  std::vector<std::string> positionals;
  bool inspectBodyGiven = false;

  for (size_t i = start; i < argsIn.size(); i++) {
    const std::string& arg = argsIn[i];
    // Comes before any other handling, so a key is refused even where a positional would be
    // accepted.
    if (matches(Pattern::KeyArg, arg)) return usageErr(kKeyArgMsg);
    if (arg.empty() || arg[0] != '-' || arg == "-") {
      positionals.push_back(arg);
      continue;
    }
    // Without "=", eq is npos and the name is the whole argument. The messages for unknown options
    // and for flags given a value show this name only, not the text after "=".
    size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    bool hasInline = eq != std::string::npos;

    // --inspect is a flag that may carry an address after "=".
    if (name == "--inspect") {
      a.Inspect = true;
      // An address counts only after "=": in "--inspect 4040" the number becomes a positional. A
      // later bare --inspect keeps the address set by an earlier one.
      if (hasInline) {
        std::string value = arg.substr(eq + 1);
        if (value.empty()) return usageErr(name + " needs a value");
        if (Status st = parseInspectAddr(value, a); !st.ok()) return st.error();
      }
      continue;
    }

    if (isFlagOption(name)) {
      if (hasInline) return usageErr(name + " takes no value");
      if (name == "-h" || name == "--help") {
        // Parsing goes on after help or version, so a bad option further along still gives an
        // error, and the later of the two wins.
        a.Command = "help";
      } else if (name == "-v" || name == "--version") {
        a.Command = "version";
      } else if (name == "--save") {
        a.Save = true;
      } else if (name == "--upstream-insecure") {
        a.UpstreamInsecure = true;
      } else {
        // Stands for --quiet, the only flag left; a new flag in the table without its own branch
        // above would end up here.
        a.Quiet = true;
      }
      continue;
    }
    if (!isValueOption(name)) return usageErr("Unknown option " + name);

    std::string value;
    if (hasInline) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < argsIn.size()) {
      // The next argument is taken even if it starts with "-". If there is none, the value stays
      // empty and is refused below, like "--name=".
      value = argsIn[++i];
    }
    if (value.empty()) return usageErr(name + " needs a value");
    // Catches what the check at the top of the loop cannot: a key after "=" and one in the
    // argument just consumed.
    if (matches(Pattern::KeyArg, value)) return usageErr(kKeyValueMsg);

    if (name == "--api") {
      while (!value.empty() && value.back() == '/') value.pop_back();
      // Only stored here. apiOrigin checks it after the loop, so a later --api replaces an earlier
      // bad one.
      a.API = value;
    } else if (name == "--log") {
      if (value == "json") {
        a.LogJSON = true;
      } else if (value == "text") {
        a.LogJSON = false;
      } else {
        return usageErr("--log must be json or text");
      }
    } else if (name == "--host") {
      a.Host = value;
    } else if (name == "--inspect-body") {
      std::optional<int64_t> size = parseBodySize(value);
      if (!size) return usageErr(kInspectBodyMsg);
      a.InspectBody = *size;
      // Remembered apart from the size, because an explicit 65536 looks the same as the default.
      inspectBodyGiven = true;
    } else if (name == "--wait-local") {
      std::optional<int64_t> ms = parseDuration(value);
      if (!ms) return usageErr(kWaitLocalMsg);
      a.WaitLocalMs = *ms;
    } else if (name == "--upstream") {
      if (value != "http" && value != "https") return usageErr("--upstream must be http or https");
      a.Upstream = value;
    } else if (name == "--proxy") {
      a.Proxy = value;
    } else if (name == "--basic-auth") {
      if (Status st = checkBasicAuth(value, name); !st.ok()) return st.error();
      a.BasicAuth = value;
    } else if (name == "--color") {
      std::optional<ColorMode> mode = parseColorMode(value);
      if (!mode) return usageErr("--color must be auto, always or never");
      a.Color = *mode;
    } else if (name == "--upstream-ca") {
      a.UpstreamCA = value;
    } else if (name == "--upstream-sni") {
      // The host pattern also admits a bracketed address, which is no name to send, so a leading
      // "[" is refused. The value is not empty by now, so value[0] exists.
      if (!matches(Pattern::Host, value) || value[0] == '[') {
        return usageErr("Bad --upstream-sni " + value);
      }
      a.UpstreamSNI = value;
    } else if (name == "--name") {
      if (!matches(Pattern::Name, value)) return usageErr("--name must be 1-32 of [a-z0-9-]");
      a.Name = value;
    } else if (name == "--tunnel") {
      if (!matches(Pattern::TunnelID, value)) {
        return usageErr("--tunnel must be a tunnel id like tn-abc123xyz0");
      }
      a.TunnelID = value;
    } else {  // --host-header
      if (value != "rewrite" && value != "preserve") {
        return usageErr("--host-header must be rewrite or preserve");
      }
      a.HostHeader = value;
    }
  }

  // Help and version need no port, so they return before the checks below; their API value has not
  // been through apiOrigin.
  if (a.Command != "http") return a;
  if (!a.Name.empty() && !a.TunnelID.empty()) {
    return usageErr("Use either --name or --tunnel, not both");
  }
  if (positionals.empty()) return usageErr("Missing command");
  if (positionals[0] != "http") {
    return usageErr("Unknown command " + positionals[0] + " (only \"http\" is supported)");
  }
  // Covers both a missing port and extra positionals.
  if (positionals.size() != 2) return usageErr("Usage: burrowgate http <port>");
  const std::string& port = positionals[1];
  std::optional<int> value = matches(Pattern::Port, port) ? parsePort(port) : std::nullopt;
  // Unlike the inspector's port, 0 is refused here, since it names no server to forward to.
  if (!value || *value < 1) return usageErr("Bad port " + port);
  a.Port = *value;

  Result<std::string> origin = apiOrigin(a.API);
  if (!origin) return origin.error();
  a.API = *origin;

  if (!matches(Pattern::Host, a.Host)) return usageErr("Bad --host " + a.Host);
  if (isTunnelDomain(a.Host)) {
    return usageErr("--host must be your local server, not a tunnel domain");
  }
  if (inspectBodyGiven && !a.Inspect) return usageErr("--inspect-body needs --inspect");
  // Looks at the final value of --upstream, so the order of the options does not matter, and the
  // first of the three given is the one named.
  if (a.Upstream != "https") {
    for (auto [given, name] : {std::pair{!a.UpstreamCA.empty(), "--upstream-ca"},
                               std::pair{!a.UpstreamSNI.empty(), "--upstream-sni"},
                               std::pair{a.UpstreamInsecure, "--upstream-insecure"}}) {
      if (given) return usageErr(std::string(name) + " needs --upstream https");
    }
  }
  return a;
}

Status checkBasicAuth(std::string_view value, std::string_view source) {
  const std::string name(source);
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return usageErr(name + " must be USER:PASSWORD");
  // Later colons belong to the password: "ana:pass:word" has the password "pass:word".
  std::string_view password = value.substr(colon + 1);
  if (colon == 0) return usageErr(name + " needs a user before the colon");
  if (password.empty()) return usageErr(name + " needs a password after the colon");
  for (char c : value) {
    // The cast keeps bytes from 0x80 up from being negative where char is signed; without it,
    // UTF-8 letters would count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return usageErr(name + " must not contain control characters");
    }
  }
  // Characters, not bytes: continuation bytes of UTF-8 do not count.
  size_t chars = 0;
  // A continuation byte has the top bits 10. "pässwört" is 10 bytes, two of them continuation
  // bytes, so it counts as 8 and just passes.
  for (char c : password) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (chars < 8) return usageErr(name + " password must be at least 8 characters");
  return {};
}

Result<std::string> apiOrigin(std::string_view value) {
  const std::string bad = "Bad --api URL " + std::string(value);
  Result<ParsedURL> parsed = parseURL(value);
  if (!parsed) return usageErr(bad);
  ParsedURL& u = *parsed;
  if (u.scheme != "http" && u.scheme != "https") return usageErr("--api must be http(s)");
  if (!u.hasAuthority || u.host.empty()) return usageErr(bad);

  std::string port;
  if (!u.port.empty()) {
    // The splitter let digits only through; leading zeros are dropped.
    std::optional<int> number = parsePort(u.port);
    if (!number) return usageErr(bad);
    bool isDefault =
        (u.scheme == "https" && *number == 443) || (u.scheme == "http" && *number == 80);
    if (!isDefault) port = std::to_string(*number);
  }

  // An empty user, a path of "/" and an empty query carry nothing and are let through, then left
  // out of the result.
  if ((u.user && !u.user->empty()) || u.password || (!u.path.empty() && u.path != "/") ||
      (u.query && !u.query->empty())) {
    return usageErr("--api must be an origin");
  }

  std::string host = ascii::lower(u.host);
  // A colon can only come from an IPv6 address at this point, which needs brackets to keep it
  // apart from the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string out = u.scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out;
}

bool isTunnelDomain(std::string_view hostIn, const std::vector<std::string>& extra) {
  std::string host = ascii::lower(hostIn);
  if (!host.empty() && host.back() == '.') host.pop_back();
  // A name under the domain must have a dot right before the matching end: with "example.com",
  // "a.example.com" matches but "myexample.com" does not. The size test comes first, so the index
  // of that dot is never negative.
  auto under = [&host](std::string_view domain) {
    if (host == domain) return true;
    return host.size() > domain.size() &&
           host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
  };
  for (const std::string& d : tunnelDomains()) {
    if (under(d)) return true;
  }
  for (const std::string& d : extra) {
    if (under(d)) return true;
  }
  return false;
}

}  // namespace bgt
