// Runs a program as a child process for black-box tests: arguments, extra
// environment, standard input; collects standard output, standard error and
// the exit code, with a deadline after which the child is killed.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bgt::test {

struct ProcessResult {
  int exitCode = -1;     // exit status, or 128 + signal number
  std::string out;       // standard output
  std::string err;       // standard error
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

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& opts = {});

// The path of a program built next to the tests (build/<config>/bin/<name>).
std::string binPath(const std::string& name);

}  // namespace bgt::test
