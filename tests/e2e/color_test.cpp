// Colour in the real program's output: the request log's status and the
// "warning:" of warnings, shown on a terminal or when asked for, and not one
// escape byte when colour is off (NO_COLOR, TERM=dumb, a pipe, --color=never)
// or on JSON lines. The local server is down throughout, so every run has a
// warning at its start and a 502 in its request log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "e2e/e2e_util.h"
#include "e2e/forward_util.h"
#include "support/pty.h"
#include "support/refused_port.h"

namespace bgt::e2e {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

constexpr char kEsc = '\x1b';
const std::string kRed502 = "\x1b[31m502\x1b[0m";
const std::string kPaintedWarning = "burrowgate: \x1b[33mwarning:\x1b[0m nothing listens on ";
const std::string kPlainWarning = "burrowgate: warning: nothing listens on ";
const std::string kPath = "/colour";

// The tunnel's URL once the service has it ready; empty (and the test has
// failed) when that does not happen.
std::string readyURL(DevService& svc) {
  auto st = svc.waitStatus([](const json& s) { return DevService::readyTunnel(s).has_value(); });
  if (!st) {
    ADD_FAILURE() << "no tunnel came online";
    return "";
  }
  return (*DevService::readyTunnel(*st))["url"];
}

TEST(ColorOutput, ThroughPipes) {
  test::RefusedPort down;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    Env env;
    bool outColor;  // the request log's status
    bool errColor;  // the warning
  };
  const Case cases[] = {
      {"always", {"--color=always"}, {}, true, true},
      {"always, JSON lines", {"--color", "always", "--log", "json"}, {}, false, true},
      {"auto into pipes", {}, {{"TERM", "xterm"}, {"NO_COLOR", std::nullopt}}, false, false},
      {"never", {"--color=never"}, {{"TERM", "xterm"}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevService svc;
    ASSERT_TRUE(svc.ok());
    std::vector<std::string> args = {"http", down.str(), "--api", svc.api()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ClientProc client(args, c.env);
    const std::string url = readyURL(svc);
    ASSERT_FALSE(url.empty()) << client.transcript();
    ASSERT_TRUE(client.waitErrLine("nothing listens on ")) << client.transcript();

    VisitPlan plan;
    plan.path = kPath;
    EXPECT_EQ(visit(url, plan).status, 502);
    std::optional<std::string> line = client.waitOutLine(kPath);
    ASSERT_TRUE(line) << client.transcript();
    const bool json = std::find(c.extra.begin(), c.extra.end(), "json") != c.extra.end();
    if (c.outColor) {
      EXPECT_NE(line->find(" GET " + kPath + " " + kRed502 + " "), std::string::npos) << *line;
    } else if (json) {
      EXPECT_NE(line->find("\"status\":502"), std::string::npos) << *line;
    } else {
      EXPECT_NE(line->find(" GET " + kPath + " 502 "), std::string::npos) << *line;
    }

    // Everything the run writes, the lines of its stop included.
    ASSERT_TRUE(client.signal(SIGINT));
    EXPECT_EQ(client.wait(15s), 0) << client.transcript();
    std::string out, err;
    for (const std::string& l : client.outLines()) out += l + "\n";
    for (const std::string& l : client.errLines()) err += l + "\n";
    EXPECT_NE(err.find(c.errColor ? kPaintedWarning : kPlainWarning), std::string::npos) << err;
    if (!c.outColor) {
      EXPECT_EQ(out.find(kEsc), std::string::npos) << out;
    }
    if (!c.errColor) {
      EXPECT_EQ(err.find(kEsc), std::string::npos) << err;
    }
  }
}

// The program with standard output and error on a pseudo-terminal, as a
// person runs it; standard input is /dev/null.
TEST(ColorOutput, OnATerminal) {
  test::RefusedPort down;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    Env env;
    bool color;
  };
  const Case cases[] = {
      {"auto", {}, {{"TERM", "xterm-256color"}, {"NO_COLOR", std::nullopt}}, true},
      {"NO_COLOR", {}, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, false},
      {"TERM=dumb", {}, {{"TERM", "dumb"}, {"NO_COLOR", std::nullopt}}, false},
      {"never", {"--color=never"}, {{"TERM", "xterm"}, {"NO_COLOR", std::nullopt}}, false},
  };
  const std::string binary = std::string(BGT_BIN_DIR) + "/burrowgate";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevService svc;
    ASSERT_TRUE(svc.ok());
    TempDir home;
    Env env = c.env;
    for (const char* v : {"BGT_API", "XDG_CONFIG_HOME", "http_proxy", "https_proxy", "HTTP_PROXY",
                          "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      env[v] = std::nullopt;
    }
    env["BGT_API_KEY"] = kKey;
    env["HOME"] = home.path();
    std::vector<std::string> args = {"http", down.str(), "--api", svc.api()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    test::ExecArgs exec(binary, args, env);

    test::PtyChild pty;
    ASSERT_TRUE(pty.open());
    const int slave = pty.slave();
    ASSERT_TRUE(pty.start([&] {
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int devNull = open("/dev/null", O_RDONLY);
      if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0) {
        return 121;
      }
      execve(exec.argv()[0], exec.argv(), exec.envp());
      return 122;
    }));
    const std::string url = readyURL(svc);
    ASSERT_FALSE(url.empty()) << pty.shown();
    const std::string warning = c.color ? kPaintedWarning : kPlainWarning;
    ASSERT_NE(pty.readUntil(warning, 10000).find(warning), std::string::npos) << pty.shown();

    VisitPlan plan;
    plan.path = kPath;
    EXPECT_EQ(visit(url, plan).status, 502);
    const std::string status = " GET " + kPath + " " + (c.color ? kRed502 : "502") + " ";
    EXPECT_NE(pty.readUntil(status, 10000).find(status), std::string::npos) << pty.shown();

    ASSERT_EQ(kill(pty.pid(), SIGINT), 0);
    std::optional<int> ended = pty.wait(15000);
    EXPECT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << pty.shown();
    pty.drain(100);
    if (!c.color) {
      EXPECT_EQ(pty.shown().find(kEsc), std::string::npos) << pty.shown();
    }
    EXPECT_EQ(pty.shown().find(std::string(kKey).substr(4)), std::string::npos) << "key leaked";
  }
}

}  // namespace
}  // namespace bgt::e2e
