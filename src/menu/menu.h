// The interactive menu, shown when the program starts without a command on a
// console.
#pragma once

#include <string>
#include <vector>

#include "base/output.h"

namespace bgt {

// What tryMenu did: whether the menu ran and, if so, the exit code it chose.
struct MenuOutcome {
  bool ran = false;
  int code = 0;
};

// Runs the menu on the console when one can be opened. `args` are the
// remaining arguments (only --api settings), `defaultAPI` the origin in effect.
MenuOutcome tryMenu(const std::vector<std::string>& args, const std::string& defaultAPI,
                    Writer& stdoutW, Writer& stderrW);

}  // namespace bgt
