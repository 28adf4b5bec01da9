// Output writers and the line writers Out/Err that share one output lock, so
// that every line is written whole and lines from different threads never mix,
// also across standard output and standard error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace bgt {

// A destination for bytes. Errors are ignored: nothing useful can be done when
// the terminal or a pipe is gone. The one for the standard streams,
// FdWriter, is in platform/io.h.
//
// Thread safety: implementations need not be safe; callers serialise.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view bytes) = 0;
  // True when the bytes go to a terminal, which may show colour; false for
  // anything else (a pipe, a file, a buffer in a test).
  virtual bool isTerminal() const { return false; }
};

using LineFn = std::function<void(std::string_view)>;

// The two line writers over `out` and `err` and their shared lock. Each call
// writes the text and one line feed as a single write under the lock.
//
// Thread safety: safe. The writers must outlive this object.
class LineWriters {
 public:
  LineWriters(Writer& out, Writer& err) : out_(&out), err_(&err) {}

  // Writes `line` + "\n" to the output writer.
  void out(std::string_view line) { writeLine(out_, line); }
  // Writes `line` + "\n" to the error writer.
  void err(std::string_view line) { writeLine(err_, line); }

 private:
  void writeLine(Writer* w, std::string_view line) EXCLUDES(mu_);

  Mutex mu_;
  Writer* const out_;
  Writer* const err_;
};

}  // namespace bgt
