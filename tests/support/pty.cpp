/*
 * Runs a function in a forked child that has a pseudo-terminal as its controlling terminal, while
 * the test plays the user at the master end. open() must come before start(); typing, reading and
 * wait() follow, and drain() picks up late output. What the child shows gathers in one string
 * across all reads. The parent keeps its slave end open, so the settings can still be read after
 * the child has ended.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/subprocess.h"

namespace bgt::test {

PtyChild::~PtyChild() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

bool PtyChild::open() {
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << strerror(errno);
    return false;
  }
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  // A `body` that execs must first duplicate the slave onto the standard streams; the duplicates
  // do not carry this flag.
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  return true;
}

bool PtyChild::start(const std::function<int()>& body) {
  pid_ = fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    close(master_);
    // setsid() comes first because only a session leader can acquire a controlling terminal. Exit
    // code 120 reports that this setup failed.
    if (setsid() < 0 || ioctl(slave_, TIOCSCTTY, 0) != 0) _exit(120);
    // _exit skips the exit handlers and the buffered output that the child copied from the test
    // program.
    _exit(body());
  }
  return true;
}

void PtyChild::type(std::string_view bytes) { writeAll(master_, bytes, "the terminal"); }

std::string PtyChild::readUntil(std::string_view want, int timeoutMs) {
  // The search covers earlier output too, so a `want` that was already shown returns at once.
  test::readUntil(master_, shown_, want, timeoutMs);
  return shown_;
}

void PtyChild::drain(int quietMs) {
  // The test holds the slave end open, so the master never reports end of
  // file, and output reaches the master shortly after the child wrote it:
  // read until nothing more has come for `quietMs`.
  for (;;) {
    struct pollfd p = {master_, POLLIN, 0};
    int rc = poll(&p, 1, quietMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return;
    shown_.append(buf, size_t(n));
  }
}

std::optional<int> PtyChild::wait(int timeoutMs) {
  std::optional<int> status = waitExit(pid_, timeoutMs);
  // Set only on success, so the destructor still kills a child that outlasted the time-out.
  if (status) reaped_ = true;
  return status;
}

struct termios PtyChild::settings() const {
  struct termios t = {};
  EXPECT_EQ(tcgetattr(slave_, &t), 0) << strerror(errno);
  return t;
}

bool sameSettings(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace bgt::test
