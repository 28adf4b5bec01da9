#include "base/output.h"

#include <string>

namespace bgt {

LineWriters::LineWriters(Writer& out, Writer& err)
    : shared_(std::make_shared<Shared>()) {
  shared_->out = &out;
  shared_->err = &err;
}

void LineWriters::writeLine(Shared& s, Writer* w, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  MutexLock lock(s.mu);
  w->write(buf);
}

void LineWriters::out(std::string_view line) { writeLine(*shared_, shared_->out, line); }
void LineWriters::err(std::string_view line) { writeLine(*shared_, shared_->err, line); }

LineFn LineWriters::outFn() {
  auto s = shared_;
  return [s](std::string_view line) { writeLine(*s, s->out, line); };
}
LineFn LineWriters::errFn() {
  auto s = shared_;
  return [s](std::string_view line) { writeLine(*s, s->err, line); };
}

}  // namespace bgt
