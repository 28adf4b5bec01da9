// Threads for the many short tasks of a tunnel run (a round trip, a body
// reader, a WebSocket open, the stop): a task runs on an idle thread or on a
// new one, so that no thread is created per request once the pool is warm,
// and threads nobody needed for a while go away.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>

#include "base/clock.h"
#include "base/mutex.h"
#include "platform/thread.h"

namespace bgt {

// A pool of threads that grows on demand and retires idle threads.
//
// Every task gets a thread of its own as long as fewer than `maxThreads` run,
// so a task may block, also on another task of the same pool, without
// starving it. Beyond `maxThreads` tasks wait in order for a thread.
//
// Thread safety: safe. run() may be called from any thread, tasks included,
// until the destructor starts; tasks may call run() while the destructor
// waits for them.
class TaskPool {
 public:
  struct Options {
    // Threads at most; further tasks queue.
    size_t maxThreads = 4096;
    // A thread that has had no task for this long ends.
    SteadyDuration idleTimeout = std::chrono::seconds(30);
    // Stack of each thread. The tasks are blocking I/O code with little
    // recursion; the system default (8 MiB) would cost address space and
    // memory for nothing with hundreds of threads.
    size_t stackBytes = 256 * 1024;
  };

  // What the pool's threads are doing.
  struct Stats {
    size_t threads = 0;  // threads that have not ended
    size_t idle = 0;     // of those, the ones waiting for a task
    size_t started = 0;  // threads started since the pool was made
  };

  TaskPool() : TaskPool(Options{}) {}
  explicit TaskPool(Options opts);
  // Waits for every task, queued ones included, to end, then joins every
  // thread. Must not run on a thread of this pool.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The process-wide pool. Never destroyed, so tasks may run until the
  // process ends.
  static TaskPool& shared();

  // Runs `task` on a thread of the pool and returns without waiting for it:
  // on the thread that became idle last, else on a new thread, else (at
  // `maxThreads`, or when the system refuses a new thread) after the tasks
  // already queued. If the system refuses a thread while the pool has none,
  // the process ends with a message: nothing could ever run the task. A task
  // must not throw.
  void run(std::function<void()> task) EXCLUDES(mu_);

  Stats stats() const EXCLUDES(mu_);
  // Blocks until `pred` holds for the stats or `timeout` has passed; returns
  // whether it holds. `pred` runs with the pool's lock held. For tests and
  // diagnostics.
  bool waitStats(const std::function<bool(const Stats&)>& pred, SteadyDuration timeout) const
      EXCLUDES(mu_);

 private:
  struct Worker;

  void work(Worker* w) EXCLUDES(mu_);
  // Starts the thread of `w`, made by run() with its first task.
  void startWorker(Worker* w) EXCLUDES(mu_);
  // Hands `task` to the idle thread that became idle last, or queues it.
  void dispatchLocked(std::function<void()> task) REQUIRES(mu_);
  // Takes ending `w` off the books: its thread replaces the one kept for
  // joining, which is returned for the caller to join without the lock.
  platform::Thread retireLocked(Worker* w) REQUIRES(mu_);

  const Options opts_;
  mutable Mutex mu_;
  mutable CondVar changed_;  // broadcast whenever the stats change
  bool stopping_ GUARDED_BY(mu_) = false;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::list<Worker> workers_ GUARDED_BY(mu_);
  std::list<Worker*> idle_ GUARDED_BY(mu_);  // the one idle last at the front
  size_t live_ GUARDED_BY(mu_) = 0;          // workers that have not left work()
  size_t idleCount_ GUARDED_BY(mu_) = 0;     // idle_.size(), which is linear
  size_t starting_ GUARDED_BY(mu_) = 0;      // threads being started by run()
  size_t started_ GUARDED_BY(mu_) = 0;
  // The thread that ended last. Each ending thread joins the one before it,
  // so ended threads do not pile up unjoined; the destructor joins the last.
  platform::Thread lastEnded_ GUARDED_BY(mu_);
};

}  // namespace bgt
