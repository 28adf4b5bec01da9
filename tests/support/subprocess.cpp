/*
 * Starts child processes with chosen arguments, environment and standard streams, and collects
 * their output and exit code. runProcess does a whole run in one call and polls the child's pipes
 * itself, while RunningProcess keeps the child going and gives its outputs to LineSink readers, so
 * a test can converse with it. Both prepare an ExecArgs first, fork through spawn() and translate
 * the wait status with exitCodeOf(). The descriptor and wait helpers work on plain descriptors and
 * pids, so other test helpers can use them too.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

extern char** environ;

namespace bgt::test {

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at 0 because a negative time-out makes poll wait without limit.
  return left.count() < 0 ? 0 : int(left.count());
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a child killed by SIGKILL (9) gives 137, while one that exits
  // with 3 gives 3.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Forks and runs `path` with `in`, `out` and `err` as its standard streams.
// The child starts with no signal blocked and SIGPIPE at its default action,
// whatever the test program ignores or blocks. Its pid, or -1 with errno set.
pid_t spawn(const std::string& path, const ExecArgs& exec, int in, int out, int err,
            bool newSession) {
  pid_t pid = fork();
  if (pid == 0) {
    if (newSession) setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // The copies on 0, 1 and 2 survive the exec, while descriptors opened with O_CLOEXEC close.
    // The program therefore keeps no spare write end that would hold back end of file.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(path.c_str(), exec.argv(), exec.envp());
    // The parent learns of a failed exec only through exit code 127; spawn() has already returned
    // a valid pid.
    _exit(127);
  }
  return pid;
}

}  // namespace

std::optional<int> waitChild(pid_t pid, int options, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, options | WNOHANG);
    // The child is checked before the clock, so a time-out of 0 still reaps one that has already
    // ended.
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // poll interval
  }
}

ExecArgs::ExecArgs(const std::string& path, const std::vector<std::string>& args,
                   const std::map<std::string, std::optional<std::string>>& env) {
  argStore_.push_back(path);
  argStore_.insert(argStore_.end(), args.begin(), args.end());
  // Pointers are taken only once the store is complete: a growing vector moves its strings, and
  // short strings keep their characters inside the object. The same holds for envStore_ below.
  for (auto& a : argStore_) argv_.push_back(a.data());
  argv_.push_back(nullptr);

  for (char** e = environ; *e != nullptr; e++) {
    std::string kv(*e);
    std::string name = kv.substr(0, kv.find('='));
    // Inherited variables that `env` names are dropped here, and those with a value are added back
    // below. With A set to "1" and B to nothing, the child gets A=1 and no B.
    if (env.count(name) == 0) envStore_.push_back(kv);
  }
  for (const auto& [name, value] : env) {
    if (value) envStore_.push_back(name + "=" + *value);
  }
  for (auto& e : envStore_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

std::string binPath(const std::string& name) { return std::string(BGT_TEST_BIN_DIR) + "/" + name; }

std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the length comes from its result.
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& opts) {
  ProcessResult r;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    r.err = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  ExecArgs exec(path, args, opts.env);

  pid_t pid = spawn(path, exec, in[0], out[1], err[1], opts.newSession);
  // The parent must drop its copies of the child's ends, or the outputs would never reach end of
  // file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    r.err = std::string("fork: ") + std::strerror(errno);
    return r;
  }

  // Feed standard input and drain both outputs together, so no pipe fills up.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int inFd = in[1];
  if (opts.stdinData.empty()) {
    // Closing at once gives a child without input an immediate end of file.
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write of more than the pipe can hold would stall here while the child might
    // itself be stuck on a full output pipe.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    int rc = poll(fds, nfds_t(n), int(left.count()));
    // An interrupted poll leaves each revents at 0, so the scan below does nothing and the loop
    // polls again.
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < n; i++) {
      // A hang-up or error also sets revents without being asked for, and the read or write below
      // then finds out which it is.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, opts.stdinData.data() + written, opts.stdinData.size() - written);
        if (w > 0) written += size_t(w);
        // A lasting error, such as EPIPE from a child that closed its input, counts as everything
        // written, so the rest is dropped and the descriptor closed.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = opts.stdinData.size();
        if (written == opts.stdinData.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == out[0] ? r.out : r.err).append(buf, size_t(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (fds[i].fd == out[0] ? outOpen : errOpen) = false;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exitCode = exitCodeOf(status);
  return r;
}

std::optional<int> waitExit(pid_t pid, int timeoutMs) {
  if (pid <= 0) return std::nullopt;
  // A pidfd becomes readable when the process ends, so poll wakes right then. On kernels without
  // the call the result is negative and waitChild() polls for the full time-out instead.
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int rc;
    do {
      rc = poll(&p, 1, msLeft(deadline));
    } while (rc < 0 && errno == EINTR);
    close(pidfd);
    // The child is left unreaped on a time-out, so a later call can wait for it again.
    if (rc <= 0) return std::nullopt;
  }
  // Without a pidfd the wait itself is bounded.
  return waitChild(pid, 0, pidfd >= 0 ? 1000 : timeoutMs);
}

void writeAll(int fd, std::string_view bytes, const char* what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "write to " << what << ": " << std::strerror(errno);
      return;
    }
    bytes.remove_prefix(size_t(n));
  }
}

void readUntil(int fd, std::string& into, std::string_view want, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Text left in `into` by an earlier call counts, and searching the whole string finds a match
  // split over two reads. The caller must look for `want` itself, since a time-out or end of file
  // returns in the same way.
  while (into.find(want) == std::string::npos) {
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, msLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    into.append(buf, size_t(n));
  }
}

bool readToEnd(int fd, std::string& out, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, msLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Only end of file counts as success; after a time-out or read error, `out` still holds what
    // came before it.
    if (n <= 0) return n == 0;
    out.append(buf, size_t(n));
  }
}

RunningProcess::~RunningProcess() {
  if (pid_ > 0 && !reaped_) {
    // The child goes first: destroying a LineSink joins its reader, which would wait as long as a
    // living child held the pipe open.
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (in_ >= 0) close(in_);
  out_.reset();
  err_.reset();
  if (unreadOut_ >= 0) close(unreadOut_);
}

bool RunningProcess::start(const std::string& path, const std::vector<std::string>& args,
                           const ProcessOptions& opts) {
  // A value of -1 marks an end that was not opened, which closeAll and the checks further down
  // rely on.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) close(fd);
    }
  };
  // Without stdinPipe the child reads /dev/null and in[1] stays -1, so in_ does too.
  bool ok = opts.stdinPipe ? pipe2(in, O_CLOEXEC) == 0
                           : (in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;
  ok = ok && pipe2(out, O_CLOEXEC) == 0 && (opts.mergeErr || pipe2(err, O_CLOEXEC) == 0);
  if (!ok) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    closeAll();
    return false;
  }
  // Built before the fork: the test may have threads, and only
  // async-signal-safe calls are allowed between fork and exec.
  ExecArgs exec(path, args, opts.env);
  // With mergeErr both streams share one pipe, which keeps their writes in order; err[0] stays -1
  // and no err_ sink is made.
  pid_t pid = spawn(path, exec, in[0], out[1], opts.mergeErr ? out[1] : err[1], opts.newSession);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    closeAll();
    return false;
  }
  close(in[0]);
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  pid_ = pid;
  in_ = in[1];
  if (opts.readOut) {
    out_ = std::make_unique<LineSink>(out[0]);
  } else {
    // Nothing reads this pipe until out() is called, so a child that fills it blocks in its write.
    unreadOut_ = out[0];
  }
  if (err[0] >= 0) err_ = std::make_unique<LineSink>(err[0]);
  // A child that ends early must not end the test through SIGPIPE.
  if (in_ >= 0) ::signal(SIGPIPE, SIG_IGN);
  return true;
}

void RunningProcess::write(std::string_view bytes) { writeAll(in_, bytes, "the child"); }

std::string RunningProcess::readUntil(std::string_view want, std::chrono::milliseconds timeout) {
  // The verdict is dropped; on a time-out the caller gets the output so far and checks it.
  out().waitFor(want, timeout);
  return output();
}

LineSink& RunningProcess::out() {
  if (!out_) {
    out_ = std::make_unique<LineSink>(unreadOut_);
    // The sink owns the descriptor now; clearing the field keeps the destructor from closing it
    // twice.
    unreadOut_ = -1;
    // A child that has ended has written all it will: read it to the end.
    if (reaped_) out_->waitClosed(std::chrono::seconds(2));
  }
  return *out_;
}

bool RunningProcess::signal(int sig) { return pid_ > 0 && !reaped_ && kill(pid_, sig) == 0; }

std::optional<int> RunningProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  // Once the child is reaped, later calls return the stored code, since its status can be
  // collected only once.
  if (!reaped_) {
    std::optional<int> status = waitExit(pid_, int(timeout.count()));
    if (!status) return std::nullopt;
    reaped_ = true;
    code_ = exitCodeOf(*status);
  }
  // The pipes close with the process, so this only waits for the readers.
  if (out_) out_->waitClosed(std::chrono::seconds(2));
  // The bound matters when a process started by the child inherited the pipe and still holds it
  // open.
  if (err_) err_->waitClosed(std::chrono::seconds(2));
  return code_;
}

}  // namespace bgt::test
