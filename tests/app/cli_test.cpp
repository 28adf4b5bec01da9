// Black-box runs of the built program: exit codes and the exact bytes on both
// standard streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "args/args.h"
#include "support/subprocess.h"

namespace bgt {
namespace {

using test::binPath;
using test::ProcessOptions;
using test::runProcess;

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
      {{"--help"}, usageText() + "\n"},
      {{"-h", "http", "nonsense"}, usageText() + "\n"},
      {{"-v"}, "0.1.0\n"},
      {{"--version"}, "0.1.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = runProcess(binPath("burrowgate"), c.args, cleanEnv());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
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
    EXPECT_EQ(r.err, "burrowgate: " + c.msg + "\n\n" + usageText() + "\n");
  }
}

}  // namespace
}  // namespace bgt
