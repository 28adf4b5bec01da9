// Process start-up: turns the command line into help, version, a usage error,
// the menu or a tunnel run, and returns the exit code.
#pragma once

#include <string>
#include <vector>

#include "base/output.h"

namespace bgt {

// Runs the program with `args` (the arguments after the program name) and the
// two standard streams. Returns the exit code (130 for Ctrl-C at a prompt);
// the caller ends the process with it.
int realMain(const std::vector<std::string>& args, Writer& stdoutW, Writer& stderrW);

}  // namespace bgt
