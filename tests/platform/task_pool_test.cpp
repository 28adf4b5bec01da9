// The task pool: tasks run, threads are reused and retire, blocked tasks do
// not starve each other, and the destructor waits for what is running.
#include "platform/task_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace bgt {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;

// A count that tests wait on with a bound.
class Counter {
 public:
  void add() {
    MutexLock lock(mu_);
    n_++;
    cv_.broadcast();
  }
  // True when the count reached `n` within `timeout`.
  bool waitFor(int n, SteadyDuration timeout = kBound) {
    MutexLock lock(mu_);
    const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
    while (n_ < n) {
      if (!cv_.waitUntil(mu_, deadline)) return n_ >= n;
    }
    return true;
  }
  int value() {
    MutexLock lock(mu_);
    return n_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int n_ GUARDED_BY(mu_) = 0;
};

TaskPool::Options quickRetire(SteadyDuration idle) {
  TaskPool::Options o;
  o.idleTimeout = idle;
  return o;
}

TEST(TaskPool, RunsEveryTaskOffTheCallersThread) {
  TaskPool pool;
  Counter done;
  Mutex mu;
  std::vector<std::thread::id> ids;
  constexpr int kTasks = 50;
  for (int i = 0; i < kTasks; i++) {
    pool.run([&] {
      {
        MutexLock lock(mu);
        ids.push_back(std::this_thread::get_id());
      }
      done.add();
    });
  }
  ASSERT_TRUE(done.waitFor(kTasks));
  MutexLock lock(mu);
  for (std::thread::id id : ids) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(TaskPool, TasksOneAfterAnotherShareOneThread) {
  TaskPool pool;
  Counter done;
  for (int i = 1; i <= 5; i++) {
    pool.run([&] { done.add(); });
    ASSERT_TRUE(done.waitFor(i));
    // The task has ended once its thread is idle again.
    ASSERT_TRUE(pool.waitStats([](const TaskPool::Stats& s) { return s.idle == 1; }, kBound));
  }
  EXPECT_EQ(pool.stats().started, 1u);
}

TEST(TaskPool, IdleThreadsRetireAndNewOnesStartLater) {
  TaskPool pool(quickRetire(20ms));
  Counter done;
  pool.run([&] { done.add(); });
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_TRUE(pool.waitStats([](const TaskPool::Stats& s) { return s.threads == 0; }, kBound));

  pool.run([&] { done.add(); });
  ASSERT_TRUE(done.waitFor(2));
  EXPECT_EQ(pool.stats().started, 2u);
  EXPECT_TRUE(pool.waitStats([](const TaskPool::Stats& s) { return s.threads == 0; }, kBound));
}

TEST(TaskPool, TasksThatWaitForEachOtherEachGetAThread) {
  // Every task waits until all have started: with fewer threads than tasks
  // (or a queue in front of idle threads) none would finish.
  TaskPool pool;
  constexpr int kTasks = 64;
  Counter arrived, finished;
  for (int i = 0; i < kTasks; i++) {
    pool.run([&] {
      arrived.add();
      if (arrived.waitFor(kTasks)) finished.add();
    });
  }
  EXPECT_TRUE(finished.waitFor(kTasks));
  EXPECT_EQ(pool.stats().started, size_t(kTasks));
}

TEST(TaskPool, TaskStartedFromATaskRunsBesideIt) {
  TaskPool pool;
  Counter inner, outer;
  pool.run([&] {
    pool.run([&] { inner.add(); });
    // The outer task waits for the inner one, which needs a thread of its own.
    if (inner.waitFor(1)) outer.add();
  });
  EXPECT_TRUE(outer.waitFor(1));
}

TEST(TaskPool, BeyondTheCapTasksQueueInOrder) {
  TaskPool::Options o;
  o.maxThreads = 1;
  TaskPool pool(o);
  Counter release, done;
  Mutex mu;
  std::vector<int> order;
  auto task = [&](int n) {
    return [&, n] {
      if (n == 0) release.waitFor(1);
      {
        MutexLock lock(mu);
        order.push_back(n);
      }
      done.add();
    };
  };
  for (int n = 0; n < 4; n++) pool.run(task(n));
  EXPECT_EQ(pool.stats().started, 1u);
  release.add();
  ASSERT_TRUE(done.waitFor(4));
  EXPECT_EQ(pool.stats().started, 1u);
  MutexLock lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(TaskPool, DestructorWaitsForRunningAndQueuedTasks) {
  Counter done;
  {
    // Declared before the pool: the queued task still counts itself while
    // the pool's destructor waits for it.
    Counter started;
    TaskPool::Options o;
    o.maxThreads = 2;
    TaskPool pool(o);
    // Long enough that a destructor that did not wait would return first.
    auto slow = [&] {
      started.add();
      Counter never;
      never.waitFor(1, 50ms);
      done.add();
    };
    pool.run(slow);
    pool.run(slow);
    pool.run(slow);  // queued behind the cap
    pool.run([&] {
      // A task that starts another while the pool is being destroyed.
      Counter never;
      never.waitFor(1, 50ms);
      pool.run([&] { done.add(); });
      done.add();
    });
    ASSERT_TRUE(started.waitFor(2));
  }
  EXPECT_EQ(done.value(), 5);
}

TEST(TaskPool, ThreadsHaveTheStackSizeAskedFor) {
  TaskPool::Options o;
  o.stackBytes = 512 * 1024;
  TaskPool pool(o);
  Counter done;
  size_t stack = 0;
  pool.run([&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    done.add();
  });
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_GE(stack, o.stackBytes);
  EXPECT_LT(stack, 2 * o.stackBytes);
}

TEST(TaskPool, SharedPoolRunsTasks) {
  Counter done;
  TaskPool::shared().run([&] { done.add(); });
  EXPECT_TRUE(done.waitFor(1));
}

}  // namespace
}  // namespace bgt
