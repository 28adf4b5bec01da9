// Runs a program as a child process for black-box tests: arguments, extra
// environment, standard input; collects standard output, standard error and
// the exit code, with a deadline after which the child is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  std::string stdinData;
  std::chrono::milliseconds timeout{20000};
  // Start the child in a new session, so it has no controlling terminal.
  bool newSession = true;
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

// The path of a program built next to the tests (build/<config>/bin/<name>).
std::string binPath(const std::string& name);

// The path of the running test program, for tests that start it again as a
// child in a mode chosen through the environment.
std::string selfPath();

// A program running beside the test, for tests that talk to it while it runs:
// the test writes to its standard input, reads its output (standard output
// and error in one stream) as it comes, sends it signals and waits for it.
// `timeout` of the options is not used; every wait takes its own bound.
//
// Thread safety: unsafe; one test thread.
class RunningProcess {
 public:
  RunningProcess() = default;
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  // Kills a child that is still running and reaps it.
  ~RunningProcess();

  // Starts the program; false (with a gtest failure) when that fails.
  bool start(const std::string& path, const std::vector<std::string>& args,
             const ProcessOptions& opts = {});
  // Writes `bytes` to the child's standard input.
  void write(std::string_view bytes);
  // Reads output until `want` appears or `timeoutMs` passes; returns
  // everything read so far (also kept in output()).
  std::string readUntil(std::string_view want, int timeoutMs);
  const std::string& output() const { return output_; }
  // Sends `sig` to the child; false when it has been reaped already.
  bool signal(int sig);
  // Waits up to `timeoutMs` for the child to end; its exit code as
  // ProcessResult gives it (128 + signal number for a signal), or nothing on
  // time-out.
  std::optional<int> wait(int timeoutMs);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1;   // the child's standard input
  int out_ = -1;  // its standard output and error
  std::string output_;
};

}  // namespace bgt::test
