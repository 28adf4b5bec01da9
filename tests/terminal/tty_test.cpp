// The terminal over the controlling terminal, exercised in a child process
// whose controlling terminal is a pseudo-terminal held by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/io.h"
#include "platform/signals.h"
#include "support/pty.h"
#include "support/subprocess.h"
#include "terminal/terminal.h"

namespace bgt {
namespace {

constexpr int kTimeoutMs = 10000;

// Puts the signals the terminal cares about at their default action, whatever
// the test runner inherited.
void defaultSignals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
}

// Names the mode in which the test program, started again under a
// pseudo-terminal, plays a tunnel run whose terminal was left raw.
constexpr char kRawStopChildVar[] = "BGT_RAW_STOP_CHILD";

// The terminal is raw (as the menu leaves it) when the stop signals start
// going to the watcher, whose forced exit puts the terminal back. Says
// "ready>" and then waits for the signals.
int rawStopChild() {
  defaultSignals();
  auto t = openTerminal();
  if (!t || !t->makeRaw().ok()) return 10;
  Status st = platform::watchStopSignals({
      .onFirst = [] { platform::writeAll(1, "first\n"); },
      .beforeExit = restoreRawTerminals,
  });
  if (!st.ok()) return 11;
  t->write("ready>");
  // poll() returns on every signal; the second one ends the process.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 1000);
  return 12;
}

// In the child, the program never gets to its tests.
[[maybe_unused]] const bool kIsRawStopChild = [] {
  if (std::getenv(kRawStopChildVar) != nullptr) std::_Exit(rawStopChild());
  return false;
}();

TEST(TtyTerminal, RawInputArrivesUnchangedAndSettingsComeBackExactly) {
  test::PtyChild pty;
  ASSERT_TRUE(pty.open());
  const struct termios before = pty.settings();
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // Ctrl-C, Ctrl-D, Ctrl-Z, CR, Delete, Ctrl-\ and a two-byte character.
  const std::string keys = "\x03\x04\x1a\r\x7f\x1c\xc3\xa9";

  ASSERT_TRUE(pty.start([&] {
    close(report[0]);
    defaultSignals();
    auto t = openTerminal();
    if (!t) return 10;
    if (!t->makeRaw().ok()) return 11;
    t->write("ready>");
    std::string got, chunk;
    while (got.size() < keys.size()) {
      if (!t->read(chunk).ok()) return 12;
      got += chunk;
    }
    if (write(report[1], got.data(), got.size()) != ssize_t(got.size())) return 13;
    t->restore();
    t->write("\ndone\n");
    t->close();
    return 0;
  }));
  close(report[1]);

  EXPECT_NE(pty.readUntil("ready>", kTimeoutMs).find("ready>"), std::string::npos);
  const struct termios during = pty.settings();
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(during.c_iflag & (ICRNL | IGNCR | INLCR | IXON), 0u);
  EXPECT_NE(during.c_oflag & OPOST, 0u) << "output processing must stay on";

  pty.type(keys);
  std::string got;
  EXPECT_TRUE(test::readToEnd(report[0], got, kTimeoutMs));
  close(report[0]);
  EXPECT_EQ(got, keys);

  std::optional<int> status = pty.wait(kTimeoutMs);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  pty.readUntil("done\r\n", kTimeoutMs);
  pty.drain(100);
  // Nothing typed was echoed, and "\n" returned the carriage.
  EXPECT_EQ(pty.shown(), "ready>\r\ndone\r\n");
  EXPECT_TRUE(test::sameSettings(pty.settings(), before));
}

TEST(TtyTerminal, SignalWhileRawRestoresSettingsAndEndsBySameSignal) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    test::PtyChild pty;
    ASSERT_TRUE(pty.open());
    const struct termios before = pty.settings();
    ASSERT_TRUE(pty.start([] {
      defaultSignals();
      auto t = openTerminal();
      if (!t || !t->makeRaw().ok()) return 10;
      t->write("ready>");
      std::string chunk;
      (void)t->read(chunk);  // the signal ends the process while this blocks
      return 11;
    }));
    EXPECT_NE(pty.readUntil("ready>", kTimeoutMs).find("ready>"), std::string::npos);
    EXPECT_EQ(pty.settings().c_lflag & ECHO, 0u) << "the child should be in raw mode";
    ASSERT_EQ(kill(pty.pid(), sig), 0);
    std::optional<int> status = pty.wait(kTimeoutMs);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << "status " << *status;
    EXPECT_TRUE(test::sameSettings(pty.settings(), before));
  }
}

TEST(TtyTerminal, RestoreAlsoTakesBackTheSignalHandlers) {
  // After restore a signal must act as before the prompt (here: end the
  // process without touching the terminal a second time).
  test::PtyChild pty;
  ASSERT_TRUE(pty.open());
  ASSERT_TRUE(pty.start([] {
    defaultSignals();
    auto t = openTerminal();
    if (!t || !t->makeRaw().ok()) return 10;
    t->restore();
    struct sigaction act = {};
    if (sigaction(SIGTERM, nullptr, &act) != 0 || act.sa_handler != SIG_DFL) return 11;
    return 0;
  }));
  std::optional<int> status = pty.wait(kTimeoutMs);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

TEST(TtyTerminal, HandlerInstalledWhileRawStaysAfterRestore) {
  // A stop-signal watcher started while the menu's terminal is raw must keep
  // its handlers when the terminal is put back.
  test::PtyChild pty;
  ASSERT_TRUE(pty.open());
  ASSERT_TRUE(pty.start([] {
    defaultSignals();
    auto t = openTerminal();
    if (!t || !t->makeRaw().ok()) return 10;
    struct sigaction own = {};
    own.sa_handler = [](int) {};
    sigemptyset(&own.sa_mask);
    if (sigaction(SIGTERM, &own, nullptr) != 0) return 11;
    t->restore();
    struct sigaction act = {};
    if (sigaction(SIGTERM, nullptr, &act) != 0 || act.sa_handler != own.sa_handler) return 12;
    if (sigaction(SIGQUIT, nullptr, &act) != 0 || act.sa_handler != SIG_DFL) return 13;
    return 0;
  }));
  std::optional<int> status = pty.wait(kTimeoutMs);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

TEST(TtyTerminal, ForcedExitBySecondStopSignalPutsBackARawTerminal) {
  test::PtyChild pty;
  ASSERT_TRUE(pty.open());
  const struct termios before = pty.settings();
  // The child runs this program again (exec after fork), so that it starts
  // its watcher thread in a fresh process.
  const std::string self = test::selfPath();
  std::string mode = std::string(kRawStopChildVar) + "=1";
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), nullptr};
  std::vector<char*> envp = {mode.data(), nullptr};
  ASSERT_TRUE(pty.start([&] {
    // Standard output goes to the terminal too.
    dup2(pty.slave(), 1);
    execve(self.c_str(), argv.data(), envp.data());
    return 127;
  }));
  ASSERT_NE(pty.readUntil("ready>", kTimeoutMs).find("ready>"), std::string::npos);
  EXPECT_EQ(pty.settings().c_lflag & ECHO, 0u) << "the child should be in raw mode";
  pty.type("secret");  // typed, never read

  ASSERT_EQ(kill(pty.pid(), SIGTERM), 0);
  EXPECT_NE(pty.readUntil("first", kTimeoutMs).find("first"), std::string::npos);
  EXPECT_EQ(pty.settings().c_lflag & ECHO, 0u) << "the first signal must not touch the terminal";

  ASSERT_EQ(kill(pty.pid(), SIGINT), 0);
  std::optional<int> status = pty.wait(kTimeoutMs);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == platform::kExitInterrupted)
      << "status " << *status;
  EXPECT_TRUE(test::sameSettings(pty.settings(), before));
  int unread = -1;
  ASSERT_EQ(ioctl(pty.slave(), FIONREAD, &unread), 0);
  EXPECT_EQ(unread, 0) << "typed input must not reach the next program";
}

TEST(TtyTerminal, IgnoredSignalStaysIgnored) {
  test::PtyChild pty;
  ASSERT_TRUE(pty.open());
  ASSERT_TRUE(pty.start([] {
    defaultSignals();
    signal(SIGHUP, SIG_IGN);
    auto t = openTerminal();
    if (!t || !t->makeRaw().ok()) return 10;
    struct sigaction act = {};
    if (sigaction(SIGHUP, nullptr, &act) != 0 || act.sa_handler != SIG_IGN) return 11;
    t->restore();
    return 0;
  }));
  std::optional<int> status = pty.wait(kTimeoutMs);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

TEST(TtyTerminal, NoControllingTerminalGivesNone) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();  // a new session has no controlling terminal
    _exit(openTerminal() == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(TtyTerminal, CtrlDInLineModeIsEndOfInput) {
  // In line mode (raw mode never set) Ctrl-D at the start of a line is end of
  // input for read.
  test::PtyChild pty;
  ASSERT_TRUE(pty.open());
  ASSERT_TRUE(pty.start([] {
    auto t = openTerminal();
    if (!t) return 10;
    t->write("ready>");
    std::string chunk;
    Status st = t->read(chunk);
    return (!st.ok() && st.error().is(ErrorKind::Eof) && chunk.empty()) ? 0 : 11;
  }));
  pty.readUntil("ready>", kTimeoutMs);
  pty.type("\x04");
  std::optional<int> status = pty.wait(kTimeoutMs);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

}  // namespace
}  // namespace bgt
