// The line editor: reads one line from any terminal in raw mode, echoing typed
// characters itself (or nothing, for hidden entry), with Backspace, and with
// Ctrl-C and Ctrl-D as keys.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "terminal/terminal.h"

namespace bgt {

// Shows `prompt` on `t` and reads one line. Returns the line without leading
// and trailing white space; errInterrupted() when Ctrl-C is typed; errEOF()
// when input ends (Ctrl-D, a read failure) before anything was typed. With
// `hide` nothing at all is shown for typed characters. Raw mode, when it could
// be set, is restored before the final line feed on every way out. Blocks.
Result<std::string> readTerminalLine(terminal& t, std::string_view prompt, bool hide);

// `s` without leading and trailing white space (the Unicode White_Space
// characters).
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace bgt
