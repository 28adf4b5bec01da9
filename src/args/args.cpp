#include "args/args.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/build_config.h"
#include "base/url.h"

namespace bgt {
namespace {

constexpr std::array<const char*, 5> kPatternTexts = {
    R"(^(?:--key|--api-key|--token)(?:=|$)|^bgt_)",
    R"(^[a-z0-9](?:[a-z0-9-]{0,30}[a-z0-9])?$)",
    R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$)",
    R"(^\d{1,5}$)",
    R"(^[A-Za-z0-9.-]+$|^\[[0-9A-Fa-f:.]+\]$)",
};

// RE2 matches in linear time, so a huge argument costs time in proportion to
// its length and never exhausts the stack.
const std::array<std::unique_ptr<RE2>, kPatternTexts.size()>& compiled() {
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

constexpr const char* kKeyArgMsg =
    "Never pass the API key as an argument (it leaks into shell history and ps). Use BGT_API_KEY.";
constexpr const char* kKeyValueMsg = "Never pass the API key as an argument. Use BGT_API_KEY.";

bool isFlagOption(std::string_view n) {
  return n == "--quiet" || n == "--save" || n == "--help" || n == "-h" || n == "--version" ||
         n == "-v";
}

bool isValueOption(std::string_view n) {
  return n == "--host" || n == "--host-header" || n == "--name" || n == "--tunnel" ||
         n == "--api" || n == "--log";
}

// A UsageError: an Error of kind Usage with the message unchanged.
Error usageErr(std::string msg) { return Error::usage(std::move(msg)); }

// The tunnel domains, public first, then the local development domain.
const std::vector<std::string>& tunnelDomains() {
  static const std::vector<std::string> domains = {ascii::lower(build::kPublicTunnelDomain),
                                                   ascii::lower(build::kDevTunnelDomain)};
  return domains;
}

}  // namespace

bool matches(Pattern p, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()),
                           *compiled()[static_cast<size_t>(p)]);
}

const std::string& usageText() {
  static const std::string text = std::string() +
      "Usage: burrowgate http <port> [options]\n"
      "\n"
      "Expose http://localhost:<port> at a public https://tn-\u2026." +
      build::kPublicTunnelDomain + " URL.\n"
      "\n"
      "Options:\n"
      "  --host <host>               local host to forward to (default 127.0.0.1)\n"
      "  --host-header <mode>        rewrite (default: Host: localhost:<port>) or preserve\n"
      "  --name <name>               reserved tunnel name (Summit / Zenith)\n"
      "  --tunnel <id>               attach to a tunnel you already created (dashboard or MCP)\n"
      "  --api <url>                 API base (default " +
      build::kDefaultAPI + ")\n"
      "  --quiet                     no per-request log lines\n"
      "  --log json                  per-request log as JSON lines\n"
      "  --save                      save the API key to ~/.config/burrowgate/config.json\n"
      "  -h, --help                  show this help\n"
      "  -v, --version               print the version\n"
      "\n"
      "The API key comes from BGT_API_KEY, the saved config, or a prompt on the terminal.\n"
      "It is never accepted as a command-line argument.";
  return text;
}

Result<CliArgs> parseArgs(const std::vector<std::string>& argsIn, const std::string& defaultAPI) {
  CliArgs a;
  a.API = defaultAPI;
  size_t start = (!argsIn.empty() && argsIn[0] == "-") ? 1 : 0;
  std::vector<std::string> positionals;

  for (size_t i = start; i < argsIn.size(); i++) {
    const std::string& arg = argsIn[i];
    if (matches(Pattern::KeyArg, arg)) return usageErr(kKeyArgMsg);
    if (arg.empty() || arg[0] != '-' || arg == "-") {
      positionals.push_back(arg);
      continue;
    }
    size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    bool hasInline = eq != std::string::npos;

    if (isFlagOption(name)) {
      if (hasInline) return usageErr(name + " takes no value");
      if (name == "-h" || name == "--help") {
        a.Command = "help";
      } else if (name == "-v" || name == "--version") {
        a.Command = "version";
      } else if (name == "--save") {
        a.Save = true;
      } else {
        a.Quiet = true;
      }
      continue;
    }
    if (!isValueOption(name)) return usageErr("Unknown option " + name);

    std::string value;
    if (hasInline) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < argsIn.size()) {
      value = argsIn[++i];
    }
    if (value.empty()) return usageErr(name + " needs a value");
    if (matches(Pattern::KeyArg, value)) return usageErr(kKeyValueMsg);

    if (name == "--api") {
      while (!value.empty() && value.back() == '/') value.pop_back();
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

  if (a.Command != "http") return a;
  if (!a.Name.empty() && !a.TunnelID.empty()) {
    return usageErr("Use either --name or --tunnel, not both");
  }
  if (positionals.empty()) return usageErr("Missing command");
  if (positionals[0] != "http") {
    return usageErr("Unknown command " + positionals[0] + " (only \"http\" is supported)");
  }
  if (positionals.size() != 2) return usageErr("Usage: burrowgate http <port>");
  const std::string& port = positionals[1];
  std::optional<int> value = matches(Pattern::Port, port) ? parsePort(port) : std::nullopt;
  if (!value || *value < 1) return usageErr("Bad port " + port);
  a.Port = *value;

  Result<std::string> origin = apiOrigin(a.API);
  if (!origin) return origin.error();
  a.API = *origin;

  if (!matches(Pattern::Host, a.Host)) return usageErr("Bad --host " + a.Host);
  if (isTunnelDomain(a.Host)) {
    return usageErr("--host must be your local server, not a tunnel domain");
  }
  return a;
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

  if ((u.user && !u.user->empty()) || u.password || (!u.path.empty() && u.path != "/") ||
      (u.query && !u.query->empty())) {
    return usageErr("--api must be an origin");
  }

  std::string host = ascii::lower(u.host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string out = u.scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out;
}

bool isTunnelDomain(std::string_view hostIn, const std::vector<std::string>& extra) {
  std::string host = ascii::lower(hostIn);
  if (!host.empty() && host.back() == '.') host.pop_back();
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
