// Runs programs as child processes for black-box tests: to the end (arguments,
// extra environment, standard input; standard output, standard error and the
// exit code, with a deadline after which the child is killed), or beside the
// test, which talks to them while they run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/line_sink.h"

namespace bgt::test {

struct ProcessResult {
  int exitCode = -1;  // exit status, or 128 + signal number
  std::string out;    // standard output
  std::string err;    // standard error
  bool timedOut = false;
};

struct ProcessOptions {
  // Variables to set (a value) or remove (nullopt) in the child's environment,
  // which is otherwise the test's own.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdinData;                     // runProcess only
  std::chrono::milliseconds timeout{20000};  // runProcess only
  // Start the child in a new session, so it has no controlling terminal.
  bool newSession = true;

  // RunningProcess only. Standard input is a pipe the test writes to
  // (write()); when false it is /dev/null.
  bool stdinPipe = true;
  // Standard error goes into the stream of standard output; when false it
  // has its own (err()).
  bool mergeErr = true;
  // Standard output is read from the start; when false nothing reads it
  // until out() is first called, so the child's writes to it block once the
  // pipe is full.
  bool readOut = true;
};

// The argument and environment vectors of a child, built before forking:
// only async-signal-safe calls are allowed between fork and exec. `env`
// sets (a value) or removes (nullopt) variables of the test's own
// environment. Not copied or moved: the vectors point into its strings.
class ExecArgs {
 public:
  ExecArgs(const std::string& path, const std::vector<std::string>& args,
           const std::map<std::string, std::optional<std::string>>& env);
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> argStore_, envStore_;
  std::vector<char*> argv_, envp_;
};

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& opts = {});

// Waits up to `timeoutMs` for the child `pid` to change state as waitpid's
// `options` ask (0: to end; WUNTRACED: also to stop). Returns the wait
// status, or nothing when the time ran out or the wait failed.
std::optional<int> waitChild(pid_t pid, int options, int timeoutMs);

// Waits up to `timeoutMs` for the child `pid` to end and reaps it. Returns its
// wait status, or nothing when the time ran out or the wait failed.
std::optional<int> waitExit(pid_t pid, int timeoutMs);

// Writes all of `bytes` to `fd`; fails the test (naming `what`) when it
// cannot.
void writeAll(int fd, std::string_view bytes, const char* what);

// Reads `fd` into `into` until `want` appears in it, the input ends or
// `timeoutMs` passes.
void readUntil(int fd, std::string& into, std::string_view want, int timeoutMs);

// Reads `fd` until end of file or `timeoutMs`; true on end of file.
bool readToEnd(int fd, std::string& out, int timeoutMs);

// The path of a program built next to the tests (build/<config>/bin/<name>).
std::string binPath(const std::string& name);

// The path of the running test program, for tests that start it again as a
// child in a mode chosen through the environment.
std::string selfPath();

// A program running beside the test, for tests that talk to it while it runs:
// the test writes to its standard input, reads its output as it comes
// (standard output and error in one stream, or each in its own: see
// ProcessOptions), sends it signals and waits for it. The child starts with
// no signal blocked and SIGPIPE at its default action. `timeout` and
// `stdinData` of the options are not used; every wait takes its own bound.
//
// Thread safety: unsafe; one test thread.
class RunningProcess {
 public:
  RunningProcess() = default;
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  // Kills a child that is still running, reaps it and ends the readers.
  ~RunningProcess();

  // Starts the program; false (with a gtest failure) when that fails.
  bool start(const std::string& path, const std::vector<std::string>& args,
             const ProcessOptions& opts = {});
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes `bytes` to the child's standard input (with `stdinPipe`).
  void write(std::string_view bytes);
  // Reads standard output until `want` appears or `timeout` passes; returns
  // everything read so far.
  std::string readUntil(std::string_view want, std::chrono::milliseconds timeout);
  // Everything read from standard output so far.
  std::string output() { return out().text(); }
  // Standard output; the first call starts reading it if it was left unread.
  LineSink& out();
  // Standard error; standard output's sink when they share a stream.
  LineSink& err() { return err_ ? *err_ : out(); }

  // Sends `sig` to the child; false when it has been reaped already.
  bool signal(int sig);
  // Waits up to `timeout` for the child to end; its exit code (128 + signal
  // number for a signal), or nothing on time-out. Once it ended, the pipes
  // being read are read to their end.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool exited() const { return reaped_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int code_ = -1;
  int in_ = -1;         // the child's standard input
  int unreadOut_ = -1;  // standard output's read end while nothing reads it
  std::unique_ptr<LineSink> out_, err_;
};

}  // namespace bgt::test
