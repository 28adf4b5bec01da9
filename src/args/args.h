// The command line: the parsed record CliArgs, parseArgs, the --api origin
// normaliser, the tunnel-domain test, the fixed patterns, and the option
// table that the usage text, the parser and the shell completions are made
// from. Everything here is pure; the constants are built on first use and
// shared read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/color.h"
#include "base/error.h"

namespace bgt {

// The parsed command line.
struct CliArgs {
  std::string Command = "http";  // "http", "help" or "version"
  int Port = 0;
  std::string Host = "127.0.0.1";
  std::string HostHeader = "rewrite";  // "rewrite" or "preserve"
  std::string Name;
  std::string TunnelID;
  std::string API;
  bool Quiet = false;
  bool LogJSON = false;
  bool Save = false;
  // The request inspector: off unless --inspect was given; then it listens
  // on InspectHost (a loopback address, IPv6 without brackets) and
  // InspectPort (0: any free port), and keeps the first InspectBody bytes of
  // each body.
  bool Inspect = false;
  std::string InspectHost = "127.0.0.1";
  int InspectPort = 4040;
  int64_t InspectBody = 65536;
  // How long a refused connection to the local server is retried before the
  // request gets the failure page; 0: not at all.
  int64_t WaitLocalMs = 0;
  // How the local server is reached: "http" or "https". For https,
  // UpstreamCA is a CA file trusted besides the system's store, UpstreamSNI
  // the name sent and verified (empty: the host), and UpstreamInsecure turns
  // verification off.
  std::string Upstream = "http";
  std::string UpstreamCA;
  std::string UpstreamSNI;
  bool UpstreamInsecure = false;
  // The HTTP proxy for the service: empty (none given), "env" (from the
  // environment) or a URL, checked where it is used.
  std::string Proxy;
  // The login visitors must give, as USER:PASSWORD (checked by
  // checkBasicAuth); empty: none asked.
  std::string BasicAuth;
  // Colour on the standard streams (--color).
  ColorMode Color = ColorMode::Auto;
};

// The most body bytes the inspector keeps per body.
inline constexpr int64_t kMaxInspectBody = 1 << 20;

// The longest --wait-local.
inline constexpr int64_t kMaxWaitLocalMs = 10 * 60 * 1000;

// Parses `args` (the arguments after the program name). `defaultAPI` is the
// origin used when --api is not given. Every failure is a UsageError with one
// message; the checks run in a fixed order so the first problem wins.
Result<CliArgs> parseArgs(const std::vector<std::string>& args, const std::string& defaultAPI);

// Reduces an --api value to a normalised bare origin: lower-case scheme and
// host, default port dropped, IPv6 in brackets. A UsageError otherwise.
Result<std::string> apiOrigin(std::string_view value);

// True when `host` (any case, one trailing dot allowed) is one of the built-in
// tunnel domains or an entry of `extra` (compared unchanged), or a name under one.
bool isTunnelDomain(std::string_view host, const std::vector<std::string>& extra = {});

// Checks a visitor login given as USER:PASSWORD by `source` (the option or
// the environment variable, which the message names): split at the first
// colon, both parts non-empty, no control characters, and a password of at
// least 8 characters. A UsageError otherwise; its message never holds the
// value.
Status checkBasicAuth(std::string_view value, std::string_view source);

// The usage text: 28 lines, no line feed after the last. Its option lines
// are the option table's.
const std::string& usageText();

// How an option takes its value.
enum class OptionArity {
  Flag,      // none
  Value,     // "--opt value" or "--opt=value"
  Attached,  // an optional one, only as "--opt=value"
};

// What a shell can offer for an option's value.
enum class ValueKind {
  None,    // nothing: a flag, or a value no list holds (a name, a size, a URL)
  Choice,  // the option's `choices`
  File,    // a file name
};

// One option of the command line as the usage text shows it and the shell
// completions offer it.
struct OptionInfo {
  std::vector<std::string_view> names;  // short before long: {"-h", "--help"}
  std::string_view value;               // the value's placeholder ("<port>"); "" for a flag
  OptionArity arity = OptionArity::Flag;
  std::string help;  // the usage text's description
  ValueKind completes = ValueKind::None;
  std::vector<std::string_view> choices = {};  // what a shell offers for a Choice
};

// Every option, in the usage text's order. No entry takes the API key.
const std::vector<OptionInfo>& optionTable();

// The --color mode that `args` (as for parseArgs) ask for, read the way
// parseArgs reads options but without checking anything else; Auto when none
// is given or its value is not a mode. For the message of a command line that
// parseArgs refused.
ColorMode colorModeOf(const std::vector<std::string>& args);

// The fixed patterns of the command line.
enum class Pattern {
  KeyArg,    // key-like arguments and option values
  Name,      // --name
  TunnelID,  // --tunnel
  Port,      // the port positional and the menu's port prompt
  Host,      // --host
};

// True when `p` matches `text` (anchored patterns must match all of it).
bool matches(Pattern p, std::string_view text);

}  // namespace bgt
