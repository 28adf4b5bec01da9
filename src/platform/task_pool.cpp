#include "platform/task_pool.h"

#include <cassert>
#include <cstdlib>
#include <utility>

#include "base/format.h"
#include "platform/io.h"

namespace bgt {

// A thread of the pool. Its fields are guarded by the pool's mu_.
struct TaskPool::Worker {
  platform::Thread thread;     // set by the starter just after the thread started
  std::function<void()> task;  // the next task, handed over by run()
  CondVar wake;                // signalled when a task arrives or the pool stops
  bool idle = false;           // waiting in idle_ at idlePos
  std::list<Worker*>::iterator idlePos;
  std::list<Worker>::iterator self;
};

TaskPool::TaskPool(Options opts) : opts_(std::move(opts)) {}

TaskPool::~TaskPool() {
  platform::Thread last;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.signal();
    while (live_ > 0 || starting_ > 0) changed_.wait(mu_);
    assert(workers_.empty() && queue_.empty());
    last = std::move(lastEnded_);
  }
  // Every thread has left work(); the one that ended last has joined the one
  // before it, and so on back to the first.
  if (last.joinable()) last.join();
}

TaskPool& TaskPool::shared() {
  // Deliberately leaked: a static destructor would wait for tasks that may
  // still run when the process ends.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

void TaskPool::run(std::function<void()> task) {
  Worker* fresh = nullptr;
  {
    MutexLock lock(mu_);
    if (!idle_.empty() || stopping_ || live_ >= opts_.maxThreads) {
      dispatchLocked(std::move(task));
      return;
    }
    Worker& w = workers_.emplace_back();
    w.self = std::prev(workers_.end());
    w.task = std::move(task);
    live_++;
    starting_++;
    started_++;
    changed_.broadcast();
    fresh = &w;
  }
  startWorker(fresh);
}

void TaskPool::startWorker(Worker* w) {
  // The thread is started without the lock, so that other run() calls and
  // the threads of the pool do not wait for the system.
  Result<platform::Thread> t = platform::Thread::start([this, w] { work(w); }, opts_.stackBytes);
  MutexLock lock(mu_);
  starting_--;
  if (t.ok()) {
    w->thread = std::move(*t);
    w->wake.signal();  // a thread that is already ending waits for its handle
  } else {
    live_--;
    started_--;
    changed_.broadcast();
    std::function<void()> task = std::move(w->task);
    workers_.erase(w->self);
    if (live_ == 0) {
      platform::writeAll(2, fmt("burrowgate: no thread for a task: %s\n", t.error().message()));
      std::abort();
    }
    // A running thread takes it once it is free.
    dispatchLocked(std::move(task));
  }
  changed_.broadcast();  // the destructor waits for starting_ to reach 0
}

void TaskPool::dispatchLocked(std::function<void()> task) {
  if (idle_.empty()) {
    queue_.push_back(std::move(task));
    return;
  }
  Worker* w = idle_.front();
  idle_.pop_front();
  idleCount_--;
  changed_.broadcast();
  w->idle = false;
  w->task = std::move(task);
  w->wake.signal();
}

platform::Thread TaskPool::retireLocked(Worker* w) {
  platform::Thread previous = std::move(lastEnded_);
  lastEnded_ = std::move(w->thread);
  workers_.erase(w->self);
  return previous;
}

void TaskPool::work(Worker* w) {
  mu_.lock();
  std::function<void()> task = std::move(w->task);
  for (;;) {
    if (task) {
      mu_.unlock();
      task();
      // Whatever the task captured goes before the lock is taken again.
      task = nullptr;
      mu_.lock();
      continue;
    }
    if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
      continue;
    }
    if (stopping_) break;
    // Idle at the front of the list: run() hands new tasks to the thread idle
    // last, so that under light load the same few threads serve and the
    // others reach their time-out.
    idle_.push_front(w);
    w->idlePos = idle_.begin();
    w->idle = true;
    idleCount_++;
    changed_.broadcast();
    const SteadyTime deadline = Clock::real().now() + opts_.idleTimeout;
    while (w->idle && !stopping_) {
      if (!Clock::real().waitUntil(w->wake, mu_, deadline)) break;
    }
    if (w->idle) {
      // Timed out, or the pool is stopping, with no task handed over.
      idle_.erase(w->idlePos);
      idleCount_--;
      w->idle = false;
      break;
    }
    task = std::move(w->task);
  }

  // A thread that ends at once (a quick task and a short idle time) may get
  // here before run() has stored its handle.
  while (!w->thread.joinable()) w->wake.wait(mu_);
  live_--;
  changed_.broadcast();
  platform::Thread previous = retireLocked(w);
  mu_.unlock();
  if (previous.joinable()) previous.join();
}

TaskPool::Stats TaskPool::stats() const {
  MutexLock lock(mu_);
  return Stats{live_, idleCount_, started_};
}

bool TaskPool::waitStats(const std::function<bool(const Stats&)>& pred,
                         SteadyDuration timeout) const {
  MutexLock lock(mu_);
  const SteadyTime deadline = Clock::real().now() + timeout;
  for (;;) {
    if (pred(Stats{live_, idleCount_, started_})) return true;
    if (!Clock::real().waitUntil(changed_, mu_, deadline)) {
      return pred(Stats{live_, idleCount_, started_});
    }
  }
}

}  // namespace bgt
