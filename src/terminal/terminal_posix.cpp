// The terminal on POSIX systems: the controlling terminal /dev/tty, switched
// to raw input through termios.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <string>

#include "base/format.h"
#include "platform/io.h"
#include "terminal/console_decode.h"
#include "terminal/terminal.h"

namespace bgt {

namespace {

// The settings to put back when the process is ended by a signal while a
// terminal is raw. gRawFd is -1 unless some terminal is raw; gSaved is written
// before gRawFd is set and not touched while it is set, so a handler that sees
// a descriptor also sees complete settings. Only one terminal is raw at a time.
struct termios gSaved;
std::atomic<int> gRawFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads gRawFd");

// The signals whose default action ends the process. While a terminal is raw
// each of them, when left at its default action, runs a handler that restores
// the terminal and then ends the process by the same signal.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Puts back the saved settings on the way out of the process. Input typed at
// the raw terminal but not read yet is thrown away first: it may be the start
// of a hidden entry such as an API key, and with the saved settings back the
// terminal would echo it and hand it to the shell as its next command line.
// Both calls are async-signal-safe.
void putBackSavedSettings() {
  int fd = gRawFd.load();
  if (fd >= 0) {
    while (tcflush(fd, TCIFLUSH) != 0 && errno == EINTR) {
    }
    while (tcsetattr(fd, TCSANOW, &gSaved) != 0 && errno == EINTR) {
    }
  }
}

extern "C" void onEndingSignal(int sig) {
  int savedErrno = errno;
  putBackSavedSettings();
  // Back to the default action and deliver the signal again: it is blocked
  // while this handler runs, so it ends the process as soon as the handler
  // returns, with the status a shell expects from that signal.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  errno = savedErrno;
}

// The controlling terminal.
//
// Thread safety: unsafe; one task at a time.
class ttyTerminal : public terminal {
 public:
  explicit ttyTerminal(int fd) : fd_(fd) {}
  ~ttyTerminal() override { close(); }

  void close() override {
    if (fd_ < 0) return;
    if (raw_) restore();
    ::close(fd_);
    fd_ = -1;
  }

  Status makeRaw() override {
    if (raw_) return {};
    struct termios saved;
    if (tcgetattr(fd_, &saved) != 0) {
      return Error(fmt("tcgetattr /dev/tty: %s", platform::errnoText(errno)));
    }
    struct termios raw = saved;
    // Bytes arrive untranslated: Enter as 13, no start/stop keys, no break
    // turned into an interrupt, no stripping of the eighth bit.
    raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    // No line buffering, no echo, no signals from Ctrl-C, Ctrl-\ or Ctrl-Z and
    // no literal-next key. Output processing stays on, so "\n" still returns
    // the carriage.
    raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;

    bool track = gRawFd.load() < 0;
    if (track) {
      gSaved = saved;
      gRawFd.store(fd_);
      installHandlers();
    }
    if (setAttr(raw) != 0) {
      int err = errno;
      if (track) untrack();
      return Error(fmt("tcsetattr /dev/tty: %s", platform::errnoText(err)));
    }
    saved_ = saved;
    raw_ = true;
    tracked_ = track;
    return {};
  }

  Status read(std::string& chunk) override {
    chunk.clear();
    char buf[256];
    ssize_t n;
    do {
      n = ::read(fd_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      int err = errno;
      // Whatever was held back is passed on; it cannot be completed now.
      chunk = std::move(carry_);
      carry_.clear();
      if (n == 0) return errEOF();
      return Error(fmt("read /dev/tty: %s", platform::errnoText(err)));
    }
    // A character split between two reads is kept back until it is whole.
    chunk = std::move(carry_);
    carry_.clear();
    chunk.append(buf, size_t(n));
    size_t whole = completeUtf8Prefix(chunk);
    carry_.assign(chunk, whole);
    chunk.resize(whole);
    return {};
  }

  void restore() override {
    if (!raw_) return;
    setAttr(saved_);
    raw_ = false;
    if (tracked_) untrack();
    tracked_ = false;
  }

  void write(std::string_view text) override { platform::writeAll(fd_, text); }

 private:
  int setAttr(const struct termios& t) {
    int rc;
    do {
      rc = tcsetattr(fd_, TCSANOW, &t);
    } while (rc != 0 && errno == EINTR);
    return rc;
  }

  void installHandlers() {
    for (size_t i = 0; i < std::size(kEndingSignals); i++) {
      installed_[i] = false;
      struct sigaction old = {};
      if (sigaction(kEndingSignals[i], nullptr, &old) != 0) continue;
      // An ignored signal or one with a handler of its own is left alone.
      if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction act = {};
      act.sa_handler = onEndingSignal;
      sigemptyset(&act.sa_mask);
      // No SA_RESTART: the handler ends the process, so there is nothing to
      // restart into, and a read interrupted by the signal must return.
      // Where the handler does not run at the moment of delivery (a runtime
      // that defers signals to its next call into the program, such as the
      // thread sanitizer's), a restarted read of the terminal would keep the
      // signal from ever being handled while nobody types.
      act.sa_flags = 0;
      installed_[i] = sigaction(kEndingSignals[i], &act, nullptr) == 0;
    }
  }

  void untrack() {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); i++) {
      // A handler installed while the terminal was raw (the stop-signal
      // watcher of a tunnel run started from the menu) replaced ours and
      // stays.
      struct sigaction now = {};
      if (installed_[i] && sigaction(kEndingSignals[i], nullptr, &now) == 0 &&
          (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == onEndingSignal) {
        sigaction(kEndingSignals[i], &dfl, nullptr);
      }
      installed_[i] = false;
    }
    gRawFd.store(-1);
  }

  int fd_;
  bool raw_ = false;
  bool tracked_ = false;  // this terminal's settings are the ones a signal puts back
  bool installed_[std::size(kEndingSignals)] = {};
  struct termios saved_ = {};
  std::string carry_;  // the start of a character whose remaining bytes have not come yet
};

}  // namespace

std::unique_ptr<terminal> openTerminal() {
  int fd;
  do {
    fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  if (!isatty(fd)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<ttyTerminal>(fd);
}

void restoreRawTerminals() { putBackSavedSettings(); }

}  // namespace bgt
