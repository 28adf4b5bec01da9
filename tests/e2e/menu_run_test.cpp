// The menu of the real program on a real pseudo-terminal against the real
// development service: the program's console and its standard streams are
// the terminal, as in a shell. The tests type answers one at a time, each
// after the question it answers has been shown, and wait on what the
// terminal shows or on the service's status; every wait has a bound.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "e2e/e2e_util.h"
#include "e2e/forward_util.h"
#include "support/pty.h"
#include "support/refused_port.h"
#include "support/subprocess.h"

namespace bgt::e2e {
namespace {

// The title is kept apart from the options because the key's status line is printed between them,
// so a test joins title, status and options into one expected text.
const std::string kTitle = "BurrowGate tunnels\n";
// Starts with the blank line that separates the menu from what came before and ends at the
// question without a line end. Matching it therefore means that the menu has finished printing and
// is waiting for an answer.
const std::string kOptions =
    "\n"
    "  1) Expose a local port\n"
    "  2) List my tunnels\n"
    "  3) Attach to an existing tunnel\n"
    "  4) Delete a tunnel\n"
    "  5) Save or change API key\n"
    "  q) Quit\n"
    "Choose [1-5, q]: ";
const std::string kStoppingLine = "burrowgate: stopping (Ctrl-C again to force)\u2026";
// Keys typed at the hidden prompt; their tails must never show.
const std::string kTyped = "bgt_typedSecretTail_4Rt8Yu2Io6";
// Differs from the first key right after "bgt_", so the shortened forms in the status line,
// "bgt_ty…" and "bgt_ot…", tell which of the two is in use.
const std::string kTyped2 = "bgt_otherSecretTail_9Qw3Er5Ty7";

std::string keyPrompt(const std::string& api) {
  return "API key (bgt_\u2026, create one at " + api + "/tunnels): ";
}

// Cuts off the four characters "bgt_", which prompts and status lines may show. Searching for the
// remainder lets a shortened form such as "bgt_ty…" pass while a fully shown key is found. A key
// shorter than four characters would make substr throw.
std::string secretOf(const std::string& key) { return key.substr(4); }

// `burrowgate <args>` with a fresh pseudo-terminal as its controlling
// terminal, standard input, output and error; a home folder of its own, the
// UTC time zone, no proxy settings, no colour whatever the test's TERM, and
// BGT_API_KEY only when given.
//
// Thread safety: unsafe; one test thread.
class MenuTerm {
 public:
  // Starts the program at once. A failure to get a terminal or to fork is recorded as a test
  // failure and leaves the object without a child, which started() reports. Passing a home lets a
  // test prepare the config file before the program runs.
  MenuTerm(const std::vector<std::string>& args, std::optional<std::string> envKey,
           const std::string& home = "") {
    home_ = home.empty() ? ownHome_.path() : home;
    // An entry with no value stands for a variable the program must not have, so that settings of
    // the shell running the tests cannot change the service address, the config folder or the
    // route of requests.
    std::map<std::string, std::optional<std::string>> env{{"BGT_API_KEY", std::move(envKey)},
                                                          {"HOME", home_},
                                                          {"TZ", "UTC"},
                                                          {"NO_COLOR", "1"},
                                                          {"BGT_API", std::nullopt},
                                                          {"XDG_CONFIG_HOME", std::nullopt},
                                                          {"http_proxy", std::nullopt},
                                                          {"https_proxy", std::nullopt},
                                                          {"HTTP_PROXY", std::nullopt},
                                                          {"HTTPS_PROXY", std::nullopt},
                                                          {"ALL_PROXY", std::nullopt},
                                                          {"all_proxy", std::nullopt}};
    start(args, env);
  }

  // Ends a child that wait() has not collected, so a test that returns early leaves no process
  // behind. It then searches everything read from the terminal for the three keys, which gives
  // each test using this class the secrecy check without asking for it.
  ~MenuTerm() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    for (const std::string& key : {std::string(kKey), kTyped, kTyped2}) {
      EXPECT_EQ(shown_.find(secretOf(key)), std::string::npos) << "a key showed:\n" << shown_;
    }
  }

  // True once the fork worked. A program that could not be executed still counts as started and is
  // seen later as exit code 127 from wait().
  bool started() const { return pid_ > 0; }
  const std::string& home() const { return home_; }
  std::string configFile() const { return home_ + "/.config/burrowgate/config.json"; }

  // Waits until `text` has been shown after everything an earlier expect
  // matched, and moves past it. Line ends read as "\n".
  bool expect(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    // One deadline covers the whole call, so output that trickles in without the wanted text
    // cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The search runs over the collected text again after each read, so a text that arrives
      // split over two reads is still found. It also comes before the time check, so text already
      // collected matches without waiting.
      size_t at = shown_.find(text, cursor_);
      if (at != std::string::npos) {
        // Moving the cursor keeps a repeated prompt from being matched twice: after "Pick 1-5 or
        // q." the next expect needs a newly printed menu, not the old one.
        cursor_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) {
        ADD_FAILURE() << "not shown: " << text << "\n--- after ---\n" << shown_.substr(cursor_);
        return false;
      }
    }
  }

  // What was shown after the last match, once nothing more comes for a
  // moment (for checking that nothing else appeared).
  std::string rest(int quietMs = 200) {
    // Each piece of output starts the quiet period afresh, so the call lasts until a full
    // `quietMs` passes with nothing read. The cursor stays where it is, so a later expect can
    // still match the returned text.
    while (readSome(quietMs)) {
    }
    return shown_.substr(cursor_);
  }

  // Sends raw bytes as a keyboard would: "\x03" is Ctrl-C and "\x04" is Ctrl-D. The loop continues
  // after a partial write and retries one that a signal interrupted.
  void type(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = write(master_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ADD_FAILURE() << "write to the terminal: " << strerror(errno);
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Types one answer and Enter.
  void answer(const std::string& text) { type(text + "\r"); }

  // The exit code (128 + the signal for a signal), or nothing after
  // `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // Remembered so that the destructor does not signal or wait for a process number that the
        // system may have given to another process, and so that a second wait() returns the stored
        // code.
        reaped_ = true;
        // Folds both endings into one number as a shell does: death by SIGTERM (15) gives 143. An
        // exit with code 143 gives the same result, so callers cannot tell the two apart.
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      // Keep reading, so that a child writing much never blocks on a full
      // terminal.
      readSome(10);
    }
    return code_;
  }

  pid_t pid() const { return pid_; }
  // The terminal's settings now, and as they were before the program ran.
  struct termios settings() const {
    // Reads through the test's own slave descriptor, which stays open for the object's lifetime,
    // so the settings can still be compared after the program has ended.
    struct termios t = {};
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return t;
  }
  const struct termios& initialSettings() const { return before_; }
  const std::string& shown() const { return shown_; }

 private:
  void start(const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << strerror(errno);
      return;
    }
    // Both descriptors close when the child executes the program, leaving it the terminal only as
    // its standard streams. The copies that dup2 makes do not inherit this flag and stay open.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // Built before the fork: after it only async-signal-safe calls.
    const std::string path = std::string(BGT_BIN_DIR) + "/burrowgate";
    test::ExecArgs exec(path, args, env);
    // Taken before the fork, so the program has had no chance to change the settings that later
    // comparisons use as the reference.
    before_ = settings();

    pid_t pid = fork();
    if (pid == 0) {
      // A process can take a controlling terminal only as the leader of a session that has none,
      // so setsid comes first. Without this step a typed Ctrl-C would not become an interrupt for
      // the program. Codes 120, 121 and 127 tell which setup step failed.
      if (setsid() < 0 || ioctl(slave_, TIOCSCTTY, 0) != 0) _exit(120);
      sigset_t none;
      sigemptyset(&none);
      // The signal mask and ignored signals survive execve. Both are reset, or a test runner that
      // blocks or ignores SIGINT or SIGHUP would change how the program reacts.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
      if (dup2(slave_, 0) < 0 || dup2(slave_, 1) < 0 || dup2(slave_, 2) < 0) _exit(121);
      execve(path.c_str(), exec.argv(), exec.envp());
      // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
      // from the test process, which must not run twice.
      _exit(127);
    }
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << strerror(errno);
      return;
    }
    pid_ = pid;
  }

  // Reads what is there within `timeoutMs`; false when nothing came.
  bool readSome(int timeoutMs) {
    struct pollfd p = {master_, POLLIN, 0};
    int rc;
    do {
      // An interrupted poll starts again with the full timeout, so a signal can lengthen this wait
      // a little.
      rc = poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    // The terminal turns each "\n" the program writes into "\r\n". Dropping the carriage returns
    // lets expected texts be written with plain line ends.
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] != '\r') shown_.push_back(buf[i]);
    }
    return true;
  }

  TempDir ownHome_;
  std::string home_;
  int master_ = -1;
  // Kept open in the test process after the fork: it serves settings(), and it keeps reads on the
  // master from failing with a hang-up once the child is gone, so the last output can still be
  // collected.
  int slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int code_ = -1;
  struct termios before_ = {};
  std::string shown_;  // everything shown, without carriage returns
  size_t cursor_ = 0;  // where the next expect starts looking
};

// The menu of a program with the environment's key, up to the first question.
std::unique_ptr<MenuTerm> menuWithEnvKey(const std::string& api) {
  // The failed expectation does not stop the caller, since this function has to return a value.
  // The test then goes on and fails at its next expect.
  auto term = std::make_unique<MenuTerm>(std::vector<std::string>{"--api", api}, kKey);
  EXPECT_TRUE(term->expect(kTitle + "API key: from BGT_API_KEY\n" + kOptions));
  return term;
}

// The tunnel list as the service gives it to `key`.
json serviceList(DevService& svc, const std::string& key = kKey) {
  return svc.rest("GET", "/api/tunnels", "", key).jsonBody()["tunnels"];
}

// "YYYY-MM-DD HH:MM" in UTC of an instant in milliseconds.
std::string utcMinute(int64_t ms) {
  // Whole-number division drops the milliseconds and the format drops the seconds: 90061000 ms is
  // 90061 s and gives "1970-01-02 01:01". The program runs with TZ set to UTC, so its times can be
  // compared with this text directly.
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// A local server that answers every request with "hello from local".
LocalServer helloServer() {
  // The length of 16 must equal the body "hello from local", which is written as two adjacent
  // literals. Changing the text means changing the number too.
  return LocalServer([](LocalConn& c, const SeenRequest&) {
    c.send(
        "HTTP/1.1 200 OK\r\nContent-Length: 16\r\nContent-Type: text/plain\r\n\r\nhello from "
        "local");
  });
}

// --- Start -------------------------------------------------------------------

TEST(Menu, TitleAndKeyStatusForEachKeySource) {
  // A saved key of a second, easily told apart form.
  const std::string saved = "bgt_savedKeyTail_1234567890";
  struct Case {
    const char* name;
    bool envKey;
    bool savedKey;
    std::string want;
  };
  // The cases end at the first question, before anything is requested, so no service has to listen
  // here. The address matters only as an accepted setting and as part of the key prompt.
  const std::string api = "http://127.0.0.1:9";
  const Case cases[] = {
      {"environment", true, false, "API key: from BGT_API_KEY\n" + kOptions},
      {"environment before the saved key", true, true, "API key: from BGT_API_KEY\n" + kOptions},
      {"saved", false, true, "API key: saved (bgt_sa\u2026)\n" + kOptions},
      {"none", false, false, "API key: not set\n" + keyPrompt(api)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    if (c.savedKey) {
      std::filesystem::create_directories(home.path() + "/.config/burrowgate");
      // The stream is a temporary that closes at the end of this statement, so the file is
      // complete before the program starts and reads it.
      std::ofstream(home.path() + "/.config/burrowgate/config.json")
          << R"({"apiKey":")" << saved << R"("})";
    }
    MenuTerm term({"--api", api}, c.envKey ? std::optional<std::string>(kKey) : std::nullopt,
                  home.path());
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.expect(kTitle + c.want));
    // Leaves by end of input at the key prompt, or by quitting.
    term.type(c.want.ends_with(kOptions) ? "Q\r" : "\x04");
    EXPECT_EQ(term.wait(), 0);
    // The menu answer is echoed, whereas Ctrl-D at the key prompt leaves just the line end.
    // Anything further would mean the program printed something on its way out.
    EXPECT_EQ(term.rest(), c.want.ends_with(kOptions) ? "Q\n" : "\n");
    // The destructor's search does not cover this saved key, so its tail is checked here.
    EXPECT_EQ(term.shown().find(secretOf(saved)), std::string::npos) << term.shown();
  }
}

TEST(Menu, AnswersThatAreNotAnOption) {
  MenuTerm term({"--api", "http://127.0.0.1:9"}, kKey);
  ASSERT_TRUE(term.expect(kOptions));
  // The empty answer is included because the menu has no default: Enter alone gets the same
  // message as a wrong one.
  for (const char* answer : {"6", "", "0", "list"}) {
    SCOPED_TRACE(answer);
    term.answer(answer);
    ASSERT_TRUE(term.expect(std::string(answer) + "\nPick 1-5 or q.\n" + kOptions));
  }
  // The word "exit" is accepted as well as "q", although the menu does not list it.
  term.answer("exit");
  EXPECT_EQ(term.wait(), 0);
}

TEST(Menu, NotShownWhenTheApiSettingIsRejected) {
  MenuTerm term({"--api", "ftp://127.0.0.1"}, kKey);
  ASSERT_TRUE(term.started());
  EXPECT_EQ(term.wait(), 2);
  std::string shown = term.rest();
  // rfind with start position 0 can match only at the beginning, so this is a prefix test: the
  // error must be the first thing shown, followed by the usage text.
  EXPECT_EQ(shown.rfind("burrowgate: Missing command\n\nUsage: ", 0), 0u) << shown;
  EXPECT_EQ(shown.find("BurrowGate tunnels"), std::string::npos) << shown;
}

// --- Ctrl-C, Ctrl-D and signals ------------------------------------------------

TEST(Menu, CtrlCAndCtrlDAtEveryKindOfQuestion) {
  // Each case walks through `before` to reach its question, then types bytes without Enter. The
  // results follow one rule: Ctrl-C ends with 130 (128 + 2 for SIGINT) and Ctrl-D with 0,
  // whichever question is open.
  struct Case {
    const char* name;
    bool envKey;
    std::vector<std::pair<std::string, std::string>> before;  // questions and answers
    std::string question;
    std::string typed;  // at the question
    std::string echo;   // what the line shows after the question
    int want;
  };
  const std::string api = "http://127.0.0.1:9";
  // The echo column shows what the question reveals: "80" typed at the port stays visible, while
  // the partial key at the hidden prompt leaves only the line end.
  const Case cases[] = {
      {"Ctrl-C at the menu", true, {}, kOptions, "\x03", "\n", 130},
      {"Ctrl-D at the menu", true, {}, kOptions, "\x04", "\n", 0},
      {"Ctrl-C in a hidden key", false, {}, keyPrompt(api), "bgt_partialSecret\x03", "\n", 130},
      {"Ctrl-D at the hidden prompt", false, {}, keyPrompt(api), "\x04", "\n", 0},
      {"Ctrl-C at the port", true, {{kOptions, "1"}}, "Local port [3000]: ", "80\x03", "80\n", 130},
      {"Ctrl-D at the host",
       true,
       {{kOptions, "1"}, {"Local port [3000]: ", ""}},
       "Local host [127.0.0.1]: ",
       "\x04",
       "\n",
       0},
      {"Ctrl-C at the save question",
       true,
       {{kOptions, "5"}, {keyPrompt(api), kTyped}},
       "Save it for next time? [Y/n] ",
       "\x03",
       "\n",
       130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MenuTerm term({"--api", api}, c.envKey ? std::optional<std::string>(kKey) : std::nullopt);
    ASSERT_TRUE(term.started());
    for (const auto& [question, answer] : c.before) {
      ASSERT_TRUE(term.expect(question));
      term.answer(answer);
    }
    ASSERT_TRUE(term.expect(c.question));
    term.type(c.typed);
    EXPECT_EQ(term.wait(), c.want);
    // The line editor ends the line; nothing more is shown.
    EXPECT_EQ(term.rest(), c.echo);
    EXPECT_EQ(term.shown().find("partial"), std::string::npos) << term.shown();
    EXPECT_TRUE(test::sameSettings(term.settings(), term.initialSettings()))
        << "the terminal's settings were not put back";
    // Nothing may be written in any case, including the one where a complete key was entered and
    // the save question was then interrupted.
    EXPECT_FALSE(std::filesystem::exists(term.configFile()));
  }
}

TEST(Menu, SignalDuringTheHiddenPromptPutsTheTerminalBack) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string api = "http://127.0.0.1:9";
    MenuTerm term({"--api", api}, std::nullopt);
    // Waiting for the prompt first makes sure that the signal arrives while the key is being asked
    // for, not during startup.
    ASSERT_TRUE(term.expect(keyPrompt(api)));
    term.type("bgt_partial");
    ASSERT_EQ(kill(term.pid(), sig), 0);
    EXPECT_EQ(term.wait(), 128 + sig);
    EXPECT_TRUE(test::sameSettings(term.settings(), term.initialSettings()))
        << "the terminal was left in raw mode";
    EXPECT_EQ(term.shown().find("partial"), std::string::npos);
  }
}

// --- The key -------------------------------------------------------------------

TEST(Menu, KeyEntryWithSaveAndWithout) {
  DevService svc;
  ASSERT_TRUE(svc.ok());
  MenuTerm term({"--api", svc.api()}, std::nullopt);
  ASSERT_TRUE(term.expect(kTitle + "API key: not set\n" + keyPrompt(svc.api())));
  // Five characters after "bgt_" is below the minimum of 16, so the entry is refused before the
  // save question.
  term.answer("bgt_short");
  ASSERT_TRUE(term.expect(
      "\nThat does not look like an API key (bgt_ followed by 16-128 letters, digits, _ or -).\n" +
      keyPrompt(svc.api())));
  term.answer("");  // asked again without a message
  ASSERT_TRUE(term.expect("\n" + keyPrompt(svc.api())));
  term.answer(kTyped);
  ASSERT_TRUE(term.expect("\nSave it for next time? [Y/n] "));
  term.answer("maybe");  // asked again without a message
  ASSERT_TRUE(term.expect("maybe\nSave it for next time? [Y/n] "));
  // Enter takes the capital letter of [Y/n], so the key is saved.
  term.answer("");
  ASSERT_TRUE(term.expect("\nKey saved to " + term.configFile() + "\n" + kOptions));

  struct stat st {};
  ASSERT_EQ(stat(term.configFile().c_str(), &st), 0);
  // The mask 0777 removes the file type from st_mode and leaves the permissions. They must be
  // exactly 0600, readable and writable by the owner alone, because the file holds the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(term.configFile());
  EXPECT_EQ(json::parse(in, nullptr, false).value("apiKey", ""), kTyped);

  // The entered key is the one in use: the service lists nothing for it yet.
  term.answer("2");
  ASSERT_TRUE(term.expect("2\nNo tunnels. Option 1 creates one.\n" + kOptions));

  // Option 5 with "n": in use, not saved; the saved file keeps the first key.
  term.answer("5");
  ASSERT_TRUE(term.expect(keyPrompt(svc.api())));
  term.answer(kTyped2);
  ASSERT_TRUE(term.expect("Save it for next time? [Y/n] "));
  term.answer("N");
  ASSERT_TRUE(term.expect("N\nAPI key: entered (bgt_ot\u2026, not saved)\n" + kOptions));
  term.answer("q");
  EXPECT_EQ(term.wait(), 0);
  // A new stream is needed, since the first one has been read to its end. The check comes after
  // the program has exited, so a late write would be noticed too.
  std::ifstream again(term.configFile());
  EXPECT_EQ(json::parse(again, nullptr, false).value("apiKey", ""), kTyped);
  // The rejected entry is not among the keys the destructor looks for, so it gets its own check.
  EXPECT_EQ(term.shown().find("bgt_short"), std::string::npos) << "hidden entry was shown";
}

TEST(Menu, EnvironmentKeyReplacedAndNotSavable) {
  DevService svc;
  ASSERT_TRUE(svc.ok());
  const std::string id = svc.createTunnel();  // owned by the environment's key
  ASSERT_FALSE(id.empty());
  TempDir home;
  // A folder where the file should be: saving fails.
  std::filesystem::create_directories(home.path() + "/.config/burrowgate/config.json");
  MenuTerm term({"--api", svc.api()}, kKey, home.path());
  ASSERT_TRUE(term.expect(kOptions));
  term.answer("2");
  // Listing the tunnel under the environment's key first gives the later empty list its meaning:
  // the tunnel still exists, so the list can only be empty because the key in use has changed.
  ASSERT_TRUE(term.expect("  1) " + id + "  "));
  ASSERT_TRUE(term.expect(kOptions));

  term.answer("5");
  ASSERT_TRUE(term.expect(keyPrompt(svc.api())));
  term.answer(kTyped);
  ASSERT_TRUE(term.expect("Save it for next time? [Y/n] "));
  term.answer("yes");
  // The reason that follows comes from the system and is not fixed here. The next expect skips
  // over it to the status line, which must say that the key is in use although saving failed.
  ASSERT_TRUE(term.expect("yes\nCould not save the key: "));
  ASSERT_TRUE(term.expect("\nAPI key: entered (bgt_ty\u2026, not saved)\n" + kOptions));
  // The service now sees the entered key, which owns no tunnel.
  term.answer("2");
  ASSERT_TRUE(term.expect("2\nNo tunnels. Option 1 creates one.\n" + kOptions));
  term.answer("q");
  EXPECT_EQ(term.wait(), 0);
}

// --- Listing, attaching, deleting ------------------------------------------------

TEST(Menu, ListShowsStatesAndExpiry) {
  DevService svc({"--random-ttl", "2h"});
  ASSERT_TRUE(svc.ok());
  // The named tunnel and the unnamed ones give the list both kinds of expiry: a null expiresAt
  // reads "never expires", and the others carry a time.
  const std::string reserved = svc.createTunnel(json{{"name", "menu-reserved"}});
  const std::string offline = svc.createTunnel();
  const std::string expired = svc.createTunnel();
  const std::string suspended = svc.createTunnel();
  const std::string online = svc.createTunnel();
  svc.admin("tunnels/" + expired + "/expire");
  svc.admin("tunnels/" + suspended + "/suspend", json{{"on", true}});
  auto runner = std::make_unique<ClientProc>(
      std::vector<std::string>{"http", "3917", "--api", svc.api(), "--tunnel", online});
  // The list must not be requested until the service reports this tunnel ready, or it could still
  // show as offline.
  ASSERT_TRUE(svc.waitStatus([&](const json& s) {
    auto t = DevService::tunnelOf(s, online);
    return t && t->value("ready", false);
  })) << runner->transcript();

  // The expired tunnel also counts as offline, so its expiry text alone sets it apart from an
  // ordinary offline one.
  const std::map<std::string, std::string> states{{reserved, "offline"},
                                                  {offline, "offline"},
                                                  {expired, "offline"},
                                                  {suspended, "suspended"},
                                                  {online, "online"}};
  std::string want;
  int n = 0;
  // The expected lines are built in the order of the service's own answer, because the menu
  // numbers the tunnels in that order. Names and addresses made by the service are taken from the
  // answer as well.
  for (const json& t : serviceList(svc)) {
    const std::string id = t["id"].get<std::string>();
    std::string expiry = "never expires";
    // Tested before expiresAt, because an expired tunnel must read "expired" and not show its time
    // with "(in 2h)".
    if (id == expired) {
      expiry = "expired";
    } else if (!t["expiresAt"].is_null()) {
      expiry = "expires " + utcMinute(t["expiresAt"].get<int64_t>()) + " (in 2h)";
    }
    want += "  " + std::to_string(++n) + ") " + id + "  " + t["url"].get<std::string>() + "  " +
            states.at(id) + ", " + expiry + "\n";
  }
  ASSERT_EQ(n, 5);

  auto term = menuWithEnvKey(svc.api());
  term->answer("2");
  // The list is matched as one text from the echoed "2" to the menu, so an extra, missing or
  // reordered line fails.
  ASSERT_TRUE(term->expect("2\n" + want + kOptions));
  term->answer("q");
  EXPECT_EQ(term->wait(), 0);
}

TEST(Menu, EmptyListAndUnreadableOrRefusedAnswers) {
  DevService svc;
  ASSERT_TRUE(svc.ok());
  auto term = menuWithEnvKey(svc.api());
  // Nothing to list: options 3 and 4 ask nothing.
  for (const char* option : {"2", "3", "4"}) {
    term->answer(option);
    ASSERT_TRUE(
        term->expect(std::string(option) + "\nNo tunnels. Option 1 creates one.\n" + kOptions));
  }
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // An unusable body counts as a failure even with status 200, including valid JSON whose "online"
  // is a string. An "error" text is shown when the body has one, otherwise the bare status. A 401
  // also points to option 5.
  const Case cases[] = {
      {200, "<html>not a list</html>", "Could not list tunnels: HTTP 200"},
      {200, R"({"tunnels":[{"id":"x","online":"yes"}]})", "Could not list tunnels: HTTP 200"},
      {401, R"({"error":"API key rejected."})",
       "Could not list tunnels: API key rejected (401). Use option 5 to change it."},
      {500, R"({"error":"boom"})", "Could not list tunnels: boom (HTTP 500)"},
      {502, "Bad Gateway", "Could not list tunnels: HTTP 502"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Set up before the option is typed, so the prepared answer is in place for the list request
    // that the option causes.
    svc.next("list", c.status, c.body);
    term->answer("2");
    ASSERT_TRUE(term->expect("2\n" + c.want + "\n" + kOptions));
  }
  term->answer("q");
  EXPECT_EQ(term->wait(), 0);
}

TEST(Menu, ServiceThatCannotBeReached) {
  test::RefusedPort refused;
  const std::string api = "http://127.0.0.1:" + refused.str();
  auto term = menuWithEnvKey(api);
  for (const char* option : {"2", "4"}) {
    term->answer(option);
    ASSERT_TRUE(term->expect(std::string(option) + "\nCannot reach " + api +
                             " (connection refused).\n" + kOptions));
  }
  term->answer("q");
  EXPECT_EQ(term->wait(), 0);
}

TEST(Menu, DeleteWithConfirmationAndTheServiceAnswer) {
  DevService svc;
  ASSERT_TRUE(svc.ok());
  const std::string id = svc.createTunnel(json{{"name", "menu-delete"}});
  auto term = menuWithEnvKey(svc.api());
  const std::string pickPrompt = "Delete tunnel number (Enter to go back): ";
  const std::string confirm = "Delete " + id + "? [y/N] ";

  // Numbers out of range or not numbers are asked again; Enter goes back.
  term->answer("4");
  // With one tunnel the valid range is 1-1, so "0" and "2" test both sides of it and "one" tests
  // text that is no number.
  for (const char* bad : {"0", "2", "one"}) {
    ASSERT_TRUE(term->expect(pickPrompt));
    term->answer(bad);
    ASSERT_TRUE(term->expect(std::string(bad) + "\nPick 1-1, or Enter to go back.\n"));
  }
  ASSERT_TRUE(term->expect(pickPrompt));
  term->answer("");
  ASSERT_TRUE(term->expect(kOptions));

  // Anything but y or yes keeps the tunnel; an injected 204 counts as a
  // failure; a real delete succeeds.
  struct Case {
    std::string confirmation;
    std::optional<int> injected;
    std::string want;
  };
  // The order matters: the first three cases must leave the tunnel in place for the next one, and
  // the last really deletes it.
  const Case cases[] = {
      {"", std::nullopt, "Not deleted."},
      {"nope", std::nullopt, "Not deleted."},
      {"y", 204, "Could not delete " + id + ": HTTP 204"},
      {"YES", std::nullopt, "Deleted " + id + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confirmation);
    if (c.injected) svc.next("delete", *c.injected);
    term->answer("4");
    ASSERT_TRUE(term->expect(pickPrompt));
    // A leading plus sign is accepted, so "+1" picks tunnel 1.
    term->answer("+1");
    ASSERT_TRUE(term->expect(confirm));
    term->answer(c.confirmation);
    ASSERT_TRUE(term->expect(c.confirmation + "\n" + c.want + "\n" + kOptions));
    // Asks the service itself instead of relying on the message: the tunnel must still exist after
    // each case except the one that reports "Deleted". After the injected 204 it exists because no
    // real delete took place.
    EXPECT_EQ(DevService::tunnelOf(svc.status(), id).has_value(), c.want != "Deleted " + id + ".");
  }
  term->answer("q");
  EXPECT_EQ(term->wait(), 0);
}

// --- Tunnel runs ------------------------------------------------------------------

TEST(Menu, ExposeReasksBadPortAndHostThenRunsUntilCtrlC) {
  DevService svc;
  ASSERT_TRUE(svc.ok());
  LocalServer local = helloServer();
  ASSERT_TRUE(local.ok());
  const std::string port = std::to_string(local.port());
  auto term = menuWithEnvKey(svc.api());
  term->answer("1");
  // Covers zero, the first value above 65535, a number with too many digits, and digits followed
  // by a letter. Each must repeat the question instead of ending the menu.
  for (const char* bad : {"0", "65536", "123456", "80a"}) {
    ASSERT_TRUE(term->expect("Local port [3000]: "));
    term->answer(bad);
    ASSERT_TRUE(term->expect(std::string(bad) + "\nBad port " + bad + " (1-65535).\n"));
  }
  ASSERT_TRUE(term->expect("Local port [3000]: "));
  term->answer(port);
  struct HostCase {
    std::string host, message;
  };
  // The second host is well formed but lies under the service's own tunnel domain, which would
  // point the tunnel back at the service.
  const HostCase hosts[] = {
      {"bad host!", "Bad --host bad host!."},
      {"app." + svc.domain(), "--host must be your local server, not a tunnel domain."},
  };
  for (const HostCase& h : hosts) {
    ASSERT_TRUE(term->expect("Local host [127.0.0.1]: "));
    term->answer(h.host);
    ASSERT_TRUE(term->expect(h.host + "\n" + h.message + "\n"));
  }
  ASSERT_TRUE(term->expect("Local host [127.0.0.1]: "));
  term->answer("");

  ASSERT_TRUE(term->expect("\nburrowgate 0.1.0: opening a tunnel to http://localhost:" + port +
                           " via " + svc.api() + "\n"));
  // Matched in two pieces because the public address between them is chosen by the service. The
  // status is read only after this line, when the tunnel is ready.
  ASSERT_TRUE(term->expect("  Tunnel online: "));
  ASSERT_TRUE(term->expect(" -> "));
  std::optional<json> ready = DevService::readyTunnel(svc.status());
  ASSERT_TRUE(ready.has_value());
  const std::string id = (*ready)["id"].get<std::string>();

  // Goes through the tunnel's public address, so the body proves that the request reached the
  // local server on the port typed in the menu.
  Visit v = visit((*ready)["url"].get<std::string>(), VisitPlan{});
  EXPECT_EQ(v.status, 200) << v.error;
  EXPECT_EQ(v.body, "hello from local");

  // Ctrl-C on the terminal reaches the run as an interrupt: it deletes the
  // tunnel and ends with 0.
  term->type("\x03");
  ASSERT_TRUE(term->expect(kStoppingLine));
  // Ctrl-C during a run is the normal way to stop and gives 0, unlike the 130 it gives at a
  // question.
  EXPECT_EQ(term->wait(), 0);
  EXPECT_FALSE(DevService::tunnelOf(svc.status(), id).has_value());
  EXPECT_TRUE(test::sameSettings(term->settings(), term->initialSettings()));
}

// No server is started on port 3000: the tunnel becomes ready without one, and the test sends no
// visit.
TEST(Menu, ExposeWithTheDefaultPortAndHost) {
  DevService svc;
  ASSERT_TRUE(svc.ok());
  auto term = menuWithEnvKey(svc.api());
  term->answer("1");
  ASSERT_TRUE(term->expect("Local port [3000]: "));
  term->answer("");
  ASSERT_TRUE(term->expect("\nLocal host [127.0.0.1]: "));
  term->answer("");
  ASSERT_TRUE(term->expect("\nburrowgate 0.1.0: opening a tunnel to http://localhost:3000 via " +
                           svc.api() + "\n"));
  // Waiting for readiness makes the Ctrl-C stop a running tunnel and not one that is still
  // opening.
  ASSERT_TRUE(svc.waitStatus([](const json& s) { return DevService::readyTunnel(s).has_value(); }));
  term->type("\x03");
  EXPECT_EQ(term->wait(), 0);
}

TEST(Menu, AttachAsksOnlyThePortAndRunsTheListedTunnel) {
  DevService svc;
  ASSERT_TRUE(svc.ok());
  const std::string first = svc.createTunnel(json{{"name", "menu-attach-a"}});
  const std::string second = svc.createTunnel(json{{"name", "menu-attach-b"}});
  LocalServer local = helloServer();
  ASSERT_TRUE(local.ok());
  auto term = menuWithEnvKey(svc.api());
  term->answer("3");
  ASSERT_TRUE(term->expect("  2) " + second + "  "));
  const std::string prompt = "Attach to tunnel number (Enter to go back): ";
  ASSERT_TRUE(term->expect(prompt));
  term->answer("3");
  ASSERT_TRUE(term->expect("3\nPick 1-2, or Enter to go back.\n" + prompt));
  // A leading zero is accepted, so "02" means tunnel 2.
  term->answer("02");
  ASSERT_TRUE(term->expect("02\nLocal port [3000]: "));
  term->answer(std::to_string(local.port()));
  ASSERT_TRUE(term->expect("\nburrowgate 0.1.0: opening a tunnel to http://localhost:" +
                           std::to_string(local.port()) + " via " + svc.api() + "\n"));
  // The run has already printed its opening line here, so the questions are over and a host
  // question would be in the collected text.
  EXPECT_EQ(term->shown().find("Local host"), std::string::npos);
  ASSERT_TRUE(svc.waitStatus([&](const json& s) {
    auto t = DevService::tunnelOf(s, second);
    return t && t->value("ready", false);
  }));
  std::optional<json> listed = DevService::tunnelOf(svc.status(), second);
  ASSERT_TRUE(listed.has_value());
  Visit v = visit((*listed)["url"].get<std::string>(), VisitPlan{});
  EXPECT_EQ(v.body, "hello from local") << v.error;
  term->type("\x03");
  EXPECT_EQ(term->wait(), 0);
  // Stopping deletes the attached tunnel even though it existed before the run. The other one must
  // survive, which shows that the picked number led to the right tunnel.
  EXPECT_TRUE(DevService::tunnelOf(svc.status(), first).has_value());
  EXPECT_FALSE(DevService::tunnelOf(svc.status(), second).has_value());
}

}  // namespace
}  // namespace bgt::e2e
