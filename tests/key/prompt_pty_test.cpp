// The key prompt of the real program on a real pseudo-terminal: standard
// input, output and error are redirected, so the prompt must use the
// controlling terminal, show nothing of what is typed, and leave the
// terminal's settings as it found them on every way out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "key/key.h"
#include "support/pty.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

extern char** environ;

namespace bgt {
namespace {

constexpr int kTimeoutMs = 15000;
const std::string kBinary = std::string(BGT_BIN_DIR) + "/burrowgate";
const std::string kPrompt = "burrowgate API key (bgt_\xe2\x80\xa6, from your account page): ";

// The environment of the program under test: this process's, with HOME at an
// empty folder and neither BGT_API_KEY nor BGT_API.
class ProgramEnv {
 public:
  explicit ProgramEnv(const std::string& home, const std::string& apiKey = "") {
    for (char** e = environ; *e != nullptr; e++) {
      std::string_view v(*e);
      if (v.rfind("HOME=", 0) == 0 || v.rfind("BGT_API_KEY=", 0) == 0 ||
          v.rfind("BGT_API=", 0) == 0) {
        continue;
      }
      vars_.emplace_back(v);
    }
    vars_.push_back("HOME=" + home);
    if (!apiKey.empty()) vars_.push_back("BGT_API_KEY=" + apiKey);
    for (std::string& s : vars_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  char** envp() { return ptrs_.data(); }

 private:
  std::vector<std::string> vars_;
  std::vector<char*> ptrs_;
};

// One run of "burrowgate http 3000" with the terminal as its controlling
// terminal and the standard streams elsewhere: stdin from /dev/null, stdout
// and stderr into pipes.
struct ProgramRun {
  test::PtyChild pty;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  std::string out, err;

  // Starts the program; the terminal must be open already.
  bool start(ProgramEnv& env) {
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return false;
    char* argv[] = {const_cast<char*>(kBinary.c_str()), const_cast<char*>("http"),
                    const_cast<char*>("3000"), nullptr};
    char** envp = env.envp();
    bool ok = pty.start([&] {
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
      int devNull = open("/dev/null", O_RDONLY);
      if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(outPipe[1], 1) < 0 ||
          dup2(errPipe[1], 2) < 0) {
        return 121;
      }
      execve(argv[0], argv, envp);
      return 122;
    });
    close(outPipe[1]);
    close(errPipe[1]);
    return ok;
  }

  // Waits for the end; collects the standard streams. The wait status, or
  // nothing on time-out.
  std::optional<int> finish() {
    std::optional<int> status = pty.wait(kTimeoutMs);
    EXPECT_TRUE(test::readToEnd(outPipe[0], out, kTimeoutMs));
    EXPECT_TRUE(test::readToEnd(errPipe[0], err, kTimeoutMs));
    pty.drain(100);
    return status;
  }

  ~ProgramRun() {
    for (int fd : {outPipe[0], errPipe[0]}) {
      if (fd >= 0) close(fd);
    }
  }
};

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The next line a program reading the terminal would get (the terminal is
// back in line mode), or "" when none comes in time.
std::string nextLine(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, kTimeoutMs) != 1) return "";
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

TEST(KeyPrompt, TypedKeysOnTheTerminal) {
  setProgramPath(kBinary);
  const std::string noKey = noKeyHelp(build::kDefaultAPI) + "\n";
  struct Case {
    const char* name;
    std::string typed;
    int wantExit;
    std::string wantErr;
  };
  const Case cases[] = {
      {"malformed key", "bgt_tooshort\r", 2,
       "burrowgate: the API key from prompt does not look like bgt_\xe2\x80\xa6\n"},
      {"malformed key with Backspace", "bgt_0123456789abcdefX\x7f!\r", 2,
       "burrowgate: the API key from prompt does not look like bgt_\xe2\x80\xa6\n"},
      {"Ctrl-C", "bgt_secretsecretsecret\x03", 130, ""},
      {"empty line", "\r", 2, noKey},
      {"Ctrl-D", "\x04", 2, noKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    ProgramEnv env(home.path());
    ProgramRun run;
    ASSERT_TRUE(run.pty.open());
    const struct termios before = run.pty.settings();
    ASSERT_TRUE(run.start(env));

    ASSERT_EQ(run.pty.readUntil(kPrompt, kTimeoutMs), kPrompt);
    const struct termios during = run.pty.settings();
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u) << "the prompt is not in raw mode";
    run.pty.type(c.typed);

    std::optional<int> status = run.finish();
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_EQ(exitText(*status), "exit " + std::to_string(c.wantExit));
    EXPECT_EQ(run.err, c.wantErr);
    EXPECT_EQ(run.out, "");
    // Nothing typed is shown: the prompt, then the line break alone.
    EXPECT_EQ(run.pty.shown(), kPrompt + "\r\n");
    EXPECT_TRUE(test::sameSettings(run.pty.settings(), before))
        << "the terminal's settings changed";
    EXPECT_EQ(std::filesystem::directory_iterator(home.path()),
              std::filesystem::directory_iterator())
        << "nothing is saved without --save";
  }
}

TEST(KeyPrompt, EndedBySignalWhilePromptingRestoresTheTerminal) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    test::TempDir home;
    ProgramEnv env(home.path());
    ProgramRun run;
    ASSERT_TRUE(run.pty.open());
    const struct termios before = run.pty.settings();
    ASSERT_TRUE(run.start(env));
    ASSERT_EQ(run.pty.readUntil(kPrompt, kTimeoutMs), kPrompt);
    // Typed while the program is stopped, so the signal comes before the
    // program has read any of it.
    ASSERT_EQ(kill(run.pty.pid(), SIGSTOP), 0);
    std::optional<int> stopped = test::waitChild(run.pty.pid(), WUNTRACED, kTimeoutMs);
    ASSERT_TRUE(stopped.has_value()) << "the program did not stop";
    ASSERT_TRUE(WIFSTOPPED(*stopped));
    run.pty.type("bgt_partial");
    ASSERT_EQ(kill(run.pty.pid(), sig), 0);
    ASSERT_EQ(kill(run.pty.pid(), SIGCONT), 0);
    std::optional<int> status = run.finish();
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_EQ(exitText(*status), std::string("signal ") + strsignal(sig));
    EXPECT_TRUE(test::sameSettings(run.pty.settings(), before))
        << "the terminal was left in raw mode";
    EXPECT_EQ(run.pty.shown().find("partial"), std::string::npos);
    // The unread start of the key does not become the start of the next
    // line the shell reads.
    run.pty.type("\r");
    EXPECT_EQ(nextLine(run.pty.slave()), "\n");
  }
}

TEST(KeyPrompt, MalformedKeyFromEnvironmentIsNamedAndNotPrompted) {
  test::TempDir home;
  ProgramEnv env(home.path(), "  not-a-key  ");
  ProgramRun run;
  ASSERT_TRUE(run.pty.open());
  ASSERT_TRUE(run.start(env));
  std::optional<int> status = run.finish();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitText(*status), "exit 2");
  EXPECT_EQ(run.err, "burrowgate: the API key from env does not look like bgt_\xe2\x80\xa6\n");
  EXPECT_EQ(run.pty.shown(), "") << "no prompt when the environment has a key";
}

TEST(KeyPrompt, NoTerminalMeansNoKeyHelp) {
  test::TempDir home;
  ProgramEnv env(home.path());
  int errPipe[2];
  ASSERT_EQ(pipe(errPipe), 0);
  std::string apiOrigin = "http://127.0.0.1:9";
  char* argv[] = {
      const_cast<char*>(kBinary.c_str()), const_cast<char*>("http"), const_cast<char*>("3000"),
      const_cast<char*>("--api"),         apiOrigin.data(),          nullptr};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();  // no controlling terminal
    int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, 0);
    dup2(devNull, 1);
    dup2(errPipe[1], 2);
    execve(argv[0], argv, env.envp());
    _exit(122);
  }
  close(errPipe[1]);
  std::string err;
  EXPECT_TRUE(test::readToEnd(errPipe[0], err, kTimeoutMs));
  close(errPipe[0]);
  std::optional<int> status = test::waitChild(pid, 0, kTimeoutMs);
  if (!status) {
    ::kill(pid, SIGKILL);
    (void)test::waitChild(pid, 0, kTimeoutMs);
    FAIL() << "the program did not end";
  }
  EXPECT_EQ(exitText(*status), "exit 2");
  setProgramPath(kBinary);
  EXPECT_EQ(err, noKeyHelp(apiOrigin) + "\n");
}

}  // namespace
}  // namespace bgt
