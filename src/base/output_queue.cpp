#include "base/output_queue.h"

#include <system_error>
#include <utility>

#include "base/format.h"

namespace bgt {

namespace {

// The line that reports `n` dropped lines, with its line feed.
std::string droppedNote(uint64_t n) {
  return fmt("burrowgate: %d output line%s dropped (the output is not being read)\n", n,
             n == 1 ? "" : "s");
}

}  // namespace

OutputQueue::OutputQueue(Writer& out, Writer& err, Limits limits, const Clock& clock)
    : state_(std::make_shared<State>(out, err, limits)), clock_(clock) {
  // The thread holds the state, not this object: it may have to be left
  // behind in a write that never returns.
  try {
    thread_ = std::thread([s = state_] { run(*s); });
  } catch (const std::system_error&) {
    // The system refuses another thread: the lines are written by their
    // callers, as plain line writers do, rather than not at all.
    MutexLock lock(state_->mu);
    state_->direct = true;
  }
}

OutputQueue::~OutputQueue() {
  if (!stopCalled_) (void)stop(SteadyDuration::zero());
}

void OutputQueue::out(std::string_view line) { add(*state_, false, line); }
void OutputQueue::err(std::string_view line) { add(*state_, true, line); }

LineFn OutputQueue::outFn() {
  return [s = state_](std::string_view line) { add(*s, false, line); };
}
LineFn OutputQueue::errFn() {
  return [s = state_](std::string_view line) { add(*s, true, line); };
}

void OutputQueue::add(State& s, bool toErr, std::string_view line) {
  // The copy is made before the lock, which the writer thread also takes.
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';

  MutexLock lock(s.mu);
  if (s.stopped) return;
  if (s.direct) {
    (toErr ? s.err : s.out).write(text);
    return;
  }
  // The note on earlier drops goes in with the line or not at all, so that
  // it always comes right before the next line written. It is counted at its
  // longest, so that a line that does not fit costs no formatting.
  static const size_t kMaxNoteBytes = droppedNote(UINT64_MAX).size();
  size_t lines = s.dropped > 0 ? 2 : 1;
  size_t bytes = text.size() + (s.dropped > 0 ? kMaxNoteBytes : 0);
  bool fits = s.queue.empty() ||
              (s.queue.size() + lines <= s.limits.maxLines && s.bytes + bytes <= s.limits.maxBytes);
  if (!fits) {
    s.dropped++;
    return;
  }
  if (s.dropped > 0) pushNoteLocked(s);
  s.bytes += text.size();
  s.queue.push_back(Entry{toErr, std::move(text)});
  s.wake.signal();
}

void OutputQueue::pushNoteLocked(State& s) {
  std::string note = droppedNote(s.dropped);
  s.bytes += note.size();
  s.queue.push_back(Entry{true, std::move(note)});
  s.dropped = 0;
  s.wake.signal();
}

void OutputQueue::run(State& s) {
  Entry e;
  for (;;) {
    {
      MutexLock lock(s.mu);
      s.writing = false;
      if (s.queue.empty()) s.drained.broadcast();
      while (s.queue.empty() && !s.stopped) s.wake.wait(s.mu);
      if (s.stopped) return;
      e = std::move(s.queue.front());
      s.queue.pop_front();
      s.bytes -= e.text.size();
      s.writing = true;
    }
    // Outside the lock: this is the call that may block for good.
    (e.toErr ? s.err : s.out).write(e.text);
  }
}

bool OutputQueue::stop(SteadyDuration timeout) {
  if (stopCalled_) return stopResult_;
  stopCalled_ = true;
  State& s = *state_;
  bool busy;
  {
    MutexLock lock(s.mu);
    // Drops at the end of the run are reported too, after the last line.
    if (s.dropped > 0) pushNoteLocked(s);
    SteadyTime now = clock_.now();
    SteadyTime deadline = timeout >= SteadyTime::max() - now ? SteadyTime::max() : now + timeout;
    while (!s.queue.empty() || s.writing) {
      if (!clock_.waitUntil(s.drained, s.mu, deadline)) break;
    }
    busy = s.writing;
    stopResult_ = s.queue.empty() && !busy;
    s.queue.clear();
    s.bytes = 0;
    s.stopped = true;
    s.wake.signal();
  }
  // A thread that is not writing sees `stopped` at its next look and ends at
  // once; one blocked in a write is left to end when the write returns.
  if (busy) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
  return stopResult_;
}

}  // namespace bgt
