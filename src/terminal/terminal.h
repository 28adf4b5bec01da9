// The console as the key prompt and the menu see it: five operations behind one
// interface, so that the line editor works with any terminal (a scripted one in
// tests, termios on /dev/tty, the Windows console).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bgt {

// A console opened for the prompt or the menu. Text in and out is UTF-8.
//
// Thread safety: unsafe; one task uses a terminal at a time.
class terminal {
 public:
  virtual ~terminal() = default;

  // Releases whatever the terminal opened. Called once, last.
  virtual void close() = 0;
  // Remembers the current input mode and switches input to raw mode: each key
  // delivered as typed, no echo, Ctrl-C delivered as byte 3 instead of an
  // interrupt. On error nothing has changed.
  virtual Status makeRaw() = 0;
  // Blocks for input and stores the next chunk of typed characters (possibly
  // several, possibly none) in `chunk`, replacing its content. The chunk may
  // hold text even when an error is returned; end of input is an error of kind
  // Eof.
  virtual Status read(std::string& chunk) = 0;
  // Puts back the input mode remembered by makeRaw. Errors are ignored.
  virtual void restore() = 0;
  // Shows `text` on the console. Errors are ignored.
  virtual void write(std::string_view text) = 0;
};

// Opens the console of this process for reading and writing, even when the
// standard streams are redirected. Returns nullptr when there is none.
std::unique_ptr<terminal> openTerminal();

// Puts back the input mode of the terminal that is in raw mode right now, if
// any, throwing away input that was typed but not read yet (it may be part of
// a hidden entry, which the shell would otherwise receive as its next command
// line). For code about to end the process while a prompt or the menu may be
// raw, such as a signal watcher's forced exit. Only async-signal-safe calls,
// and it takes no lock, so it never waits for the task that uses the terminal.
void restoreRawTerminals();

// The error of Ctrl-C at a prompt.
inline Error errInterrupted() { return Error("interrupted", ErrorKind::Interrupted); }
// The error of input that ended (Ctrl-D on an empty line, the console gone).
inline Error errEOF() { return Error("EOF", ErrorKind::Eof); }

}  // namespace bgt
