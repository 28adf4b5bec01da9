// Threads on POSIX systems: pthreads with an explicit stack size.
#include <pthread.h>
#include <unistd.h>

#include <cassert>
#include <climits>
#include <memory>
#include <utility>

#include "base/format.h"
#include "platform/io.h"
#include "platform/thread.h"

namespace bgt::platform {

// pthread_t has no portable empty value, so a null Native pointer is what marks a Thread without
// one.
struct Thread::Native {
  pthread_t id;
};

namespace {

extern "C" void* threadMain(void* arg) {
  // Takes over what start() released, so the function and its captures are destroyed on this
  // thread.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Result<Thread> Thread::start(std::function<void()> fn, size_t stackBytes) {
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  if (stackBytes < size_t(PTHREAD_STACK_MIN)) stackBytes = size_t(PTHREAD_STACK_MIN);
  // Rounds up to whole pages, as some systems refuse other sizes: with 4096-byte pages, 20000
  // becomes 24095 / 4096 = 5 pages, or 20480 bytes.
  stackBytes = (stackBytes + page - 1) / page * page;

  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return Error(fmt("pthread_attr_init: %s", errnoText(rc)));
  rc = pthread_attr_setstacksize(&attr, stackBytes);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    return Error(fmt("pthread_attr_setstacksize %d: %s", stackBytes, errnoText(rc)));
  }
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  // Allocated before the thread exists, so that nothing can throw once it runs.
  auto native = std::make_unique<Native>();
  rc = pthread_create(&native->id, &attr, threadMain, arg.get());
  pthread_attr_destroy(&attr);
  // On failure `arg` still owns the function and frees it unrun.
  if (rc != 0) return Error(fmt("pthread_create: %s", errnoText(rc)));
  arg.release();  // the thread owns it now
  Thread t;
  t.native_ = native.release();
  return t;
}

void Thread::join() {
  assert(joinable());
  pthread_join(native_->id, nullptr);
  delete std::exchange(native_, nullptr);
}

void Thread::detach() {
  assert(joinable());
  pthread_detach(native_->id);
  delete std::exchange(native_, nullptr);
}

}  // namespace bgt::platform
