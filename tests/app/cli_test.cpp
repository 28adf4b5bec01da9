// Black-box runs of the built program: exit codes and the exact bytes on both
// standard streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/build_config.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace bgt {
namespace {

using test::binPath;
using test::ProcessOptions;
using test::runProcess;

// The usage text, line by line; the public tunnel domain and the default
// API origin are build settings.
const std::string kUsage =
    std::string() +
    "Usage: burrowgate http <port> [options]\n"
    "\n"
    "Expose http://localhost:<port> at a public https://tn-\u2026." +
    build::kPublicTunnelDomain +
    " URL.\n"
    "\n"
    "Options:\n"
    "  --host <host>               local host to forward to (default 127.0.0.1)\n"
    "  --host-header <mode>        rewrite (default: Host: localhost:<port>) or preserve\n"
    "  --name <name>               reserved tunnel name (Summit / Zenith)\n"
    "  --tunnel <id>               attach to a tunnel you already created (dashboard or MCP)\n"
    "  --api <url>                 API base (default " +
    build::kDefaultAPI +
    ")\n"
    "  --quiet                     no per-request log lines\n"
    "  --log json                  per-request log as JSON lines\n"
    "  --save                      save the API key to ~/.config/burrowgate/config.json\n"
    "  --inspect[=<addr>]          request inspector on 127.0.0.1:4040 or <[ip:]port>\n"
    "  --inspect-body <size>       body bytes the inspector keeps (default 64k, at most 1m)\n"
    "  --wait-local <duration>     retry a refused local connection this long (default 0)\n"
    "  --upstream <scheme>         http (default) or https to the local server\n"
    "  --upstream-ca <file>        also trust this CA for the https local server\n"
    "  --upstream-sni <name>       name to send and verify for https (default --host)\n"
    "  --upstream-insecure         do not verify the https local server's certificate\n"
    "  --proxy <url|env>           reach the service through this HTTP proxy, or the environment's\n"
    "  --basic-auth <user:pass>    ask visitors for this login (or set BGT_BASIC_AUTH)\n"
    "  --color <when>              auto (default), always or never: colour on a terminal\n"
    "  -h, --help                  show this help\n"
    "  -v, --version               print the version\n"
    "\n"
    "The API key comes from BGT_API_KEY, the saved config, or a prompt on the terminal.\n"
    "It is never accepted as a command-line argument.";

// The lines of `text`, so that a difference is reported line by line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  out.push_back(text.substr(start));
  return out;
}

ProcessOptions cleanEnv() {
  ProcessOptions o;
  o.env["BGT_API"] = std::nullopt;
  o.env["BGT_API_KEY"] = std::nullopt;
  return o;
}

TEST(Cli, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--help"}, kUsage + "\n"},
      {{"-h", "http", "nonsense"}, kUsage + "\n"},
      {{"-v"}, "0.1.0\n"},
      {{"--version"}, "0.1.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = runProcess(binPath("burrowgate"), c.args, cleanEnv());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(lines(r.out), lines(c.out));
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, UsageErrorsGoToStandardErrorWithTheUsageText) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  const Case cases[] = {
      // No console (the child runs in a session of its own): the menu cannot
      // run, so a bare command line is a usage error.
      {{}, "Missing command"},
      {{"-"}, "Missing command"},
      {{"--api", "https://api.example.test"}, "Missing command"},
      {{"--api=ftp://x"}, "Missing command"},
      {{"--quiet"}, "Missing command"},
      {{"http", "99999"}, "Bad port 99999"},
      {{"bgt_0123456789abcdef"},
       "Never pass the API key as an argument (it leaks into shell history and ps). Use "
       "BGT_API_KEY."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    auto r = runProcess(binPath("burrowgate"), c.args, cleanEnv());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err), lines("burrowgate: " + c.msg + "\n\n" + kUsage + "\n"));
  }
}

// With colour, the program's name on a line that ends the program is red;
// the rest of the text is as without colour. The mode of a refused command
// line is read from it all the same.
TEST(Cli, FatalLinesInColour) {
  const std::string kRed = "\x1b[31mburrowgate:\x1b[0m";
  test::TempDir home;
  struct Case {
    std::vector<std::string> args;
    bool key;  // a well-formed key in the environment
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"--color=always", "http", "0"}, false, 2, kRed + " Bad port 0\n\n" + kUsage + "\n"},
      {{"http", "80", "--color", "always", "--color=sometimes"},
       false,
       2,
       kRed + " --color must be auto, always or never\n\n" + kUsage + "\n"},
      {{"--color=never", "http", "0"}, false, 2, "burrowgate: Bad port 0\n\n" + kUsage + "\n"},
      // Past the command line: a refused --proxy ends the start of the run.
      {{"http", "80", "--color=always", "--proxy", "socks5://p:1"},
       true,
       2,
       kRed + " Bad --proxy: "},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "] ";
    SCOPED_TRACE(label);
    ProcessOptions o = cleanEnv();
    o.env["HOME"] = home.path();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    if (c.key) o.env["BGT_API_KEY"] = "bgt_0123456789abcdef0123";
    auto r = runProcess(binPath("burrowgate"), c.args, o);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, "");
    if (c.key) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\x1b', c.err.size()), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(lines(r.err), lines(c.err));
    }
  }
}

}  // namespace
}  // namespace bgt
