// The stop-signal watcher, in child processes that are this test program
// started again in a mode named by the environment: the first signal runs the
// first action and the process lives on; the second ends it with 130.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/mutex.h"
#include "platform/io.h"
#include "support/subprocess.h"

namespace bgt {
namespace {

constexpr char kChildVar[] = "BGT_STOP_SIGNALS_CHILD";
constexpr std::chrono::milliseconds kTimeout{10000};

// The child: watches the stop signals, says "ready", then answers each line
// on standard input with "alive" until the input ends. The first action says
// "first" (and in mode "stuck" then blocks for good); the action before the
// forced exit says "forced". Text left in the standard output buffer shows
// that the forced exit flushes it.
int stopSignalsChild(const std::string& mode) {
  Status st = platform::watchStopSignals({
      .onFirst =
          [mode] {
            platform::writeAll(1, "first\n");
            if (mode == "stuck") {
              Mutex mu;
              CondVar never;
              MutexLock lock(mu);
              for (;;) never.wait(mu);
            }
          },
      .beforeExit = [] { platform::writeAll(1, "forced\n"); },
  });
  if (!st.ok()) {
    platform::writeAll(1, "watch: " + st.error().message() + "\n");
    return 3;
  }
  if (platform::watchStopSignals({}).ok()) {
    platform::writeAll(1, "a second watcher was accepted\n");
    return 4;
  }
  std::fputs("buffered\n", stdout);  // a pipe: fully buffered, not written yet
  // The thread sanitizer sets up a thread's signal state on the thread's first
  // blocking call, and a signal that arrives while it does so is lost. One
  // poll before "ready" has it done before the test sends any signal.
  struct pollfd first = {0, POLLIN, 0};
  (void)poll(&first, 1, 0);
  platform::writeAll(1, "ready\n");
  for (;;) {
    // Waits in poll(): a call that signals interrupt on every system and that
    // the thread sanitizer handles signals in at once.
    struct pollfd p = {0, POLLIN, 0};
    int rc = poll(&p, 1, 60000);
    if (rc < 0) continue;
    if (rc == 0) return 5;  // the test gave up long ago
    char buf[256];
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0) continue;
    if (n == 0) return 0;
    platform::writeAll(1, "alive\n");
  }
}

// In the child, the program never gets to its tests.
[[maybe_unused]] const bool kIsChild = [] {
  const char* mode = std::getenv(kChildVar);
  if (mode != nullptr) std::_Exit(stopSignalsChild(mode));
  return false;
}();

TEST(StopSignals, FirstSignalActsAndSecondEndsWith130) {
  struct Case {
    const char* name;
    int first, second;
    const char* mode;
  };
  const Case cases[] = {
      {"interrupt, then termination", SIGINT, SIGTERM, "plain"},
      {"termination, then hang-up", SIGTERM, SIGHUP, "plain"},
      {"hang-up, then interrupt", SIGHUP, SIGINT, "plain"},
      {"interrupt twice", SIGINT, SIGINT, "plain"},
      {"second signal while the first action blocks", SIGTERM, SIGINT, "stuck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RunningProcess child;
    test::ProcessOptions opts;
    opts.env[kChildVar] = c.mode;
    ASSERT_TRUE(child.start(test::selfPath(), {}, opts));
    ASSERT_NE(child.readUntil("ready\n", kTimeout).find("ready\n"), std::string::npos)
        << child.output();

    ASSERT_TRUE(child.signal(c.first));
    EXPECT_NE(child.readUntil("first\n", kTimeout).find("first\n"), std::string::npos);
    // Still running, and still reading its input.
    child.write("ping\n");
    EXPECT_NE(child.readUntil("alive\n", kTimeout).find("alive\n"), std::string::npos);

    ASSERT_TRUE(child.signal(c.second));
    std::optional<int> code = child.wait(kTimeout);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 130);
    child.readUntil("buffered\n", kTimeout);
    const std::string& out = child.output();
    EXPECT_EQ(out.find("first\n"), out.rfind("first\n")) << "first action twice:\n" << out;
    EXPECT_NE(out.find("forced\n"), std::string::npos) << out;
    EXPECT_NE(out.find("buffered\n"), std::string::npos) << "standard output not flushed:\n" << out;
  }
}

}  // namespace
}  // namespace bgt
