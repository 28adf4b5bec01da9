/*
 * Builds text and line feed into one buffer before locking, keeping the lock short.
 */
#include "base/output.h"

#include <string>

namespace bgt {

void LineWriters::writeLine(Writer* w, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  MutexLock lock(mu_);
  w->write(buf);
}

}  // namespace bgt
