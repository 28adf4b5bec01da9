// A process-wide watcher of sockets for readability, so that a connection
// that is waiting for its peer costs no thread of its own: one thread waits
// for all of them and hands a connection that became readable to whoever
// registered it.
#pragma once

#include <cstdint>
#include <functional>

namespace bgt {

// One-shot readability watches on descriptors (Stream::pollHandle()).
//
// Thread safety: safe. Callbacks run on the poller's thread, one at a time,
// without the poller's lock: they must be quick (hand the work to another
// thread) and may call watch() and cancel().
class Poller {
 public:
  using Id = uint64_t;

  // The process-wide poller; its thread starts with the first watch and
  // lives as long as the process.
  static Poller& shared();

  // Calls `ready` once, on the poller's thread, when `fd` becomes readable,
  // hung up or failed (a shut-down socket counts as readable). Returns the
  // watch's id (never 0), or 0 when the descriptor cannot be watched (no
  // poller on this system, or the system refused), in which case `ready` is
  // never called. The descriptor must stay open until `ready` was called or
  // cancel() succeeded; a descriptor has at most one watch at a time.
  Id watch(intptr_t fd, std::function<void()> ready);

  // Ends a watch whose callback has not been taken yet: returns true when it
  // was pending (its callback will never run, and was destroyed), false when
  // the callback has run or is about to.
  bool cancel(Id id);

  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

 private:
  Poller() = default;
  struct Impl;
  Impl* impl_ = nullptr;  // made by the first watch; never destroyed
};

}  // namespace bgt
