// Stop signals on POSIX systems.
//
// A handler installed with sigaction writes the signal's number to a pipe,
// and the watcher thread reads the pipe. The handler does nothing but one
// write(2), which is async-signal-safe, so it does not matter which thread
// it interrupts. Blocking the signals and taking them with sigwait would be
// simpler, but only works if every thread of the process blocks them, and
// threads started before the tunnel run (the timer queue, the resolver
// threads of the REST client, the menu's threads) have the mask they were
// born with: a signal the kernel hands to one of them would take its default
// action and end the process without a stop. A handler applies to every
// thread, whenever it was started.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <utility>

#include "base/format.h"
#include "platform/io.h"
#include "platform/signals.h"
#include "platform/signals_internal.h"
#include "platform/thread.h"

namespace bgt::platform {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the pipe, set once before any handler is installed.
std::atomic<int> gSignalPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads gSignalPipe");

std::atomic<bool> gWatching{false};

extern "C" void onStopSignal(int sig) {
  int savedErrno = errno;
  // The pipe never fills up in practice (the watcher reads every byte and
  // acts on the second); if it did, this signal would add nothing.
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(gSignalPipe.load(), &b, 1);
  (void)n;
  errno = savedErrno;
}

void watch(int fd, const StopSignalActions& actions) {
  int seen = 0;
  for (;;) {
    unsigned char b;
    ssize_t n = ::read(fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // cannot happen: the write end stays open for good
    actOnStopSignal(++seen, actions);
  }
}

}  // namespace

Status watchStopSignals(StopSignalActions actions) {
  if (gWatching.exchange(true)) return Error("stop signals are watched already");
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    int err = errno;
    gWatching.store(false);
    return Error(fmt("pipe: %s", errnoText(err)));
  }
  // A handler never waits for the watcher.
  fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
  gSignalPipe.store(p[1]);

  // The watcher blocks the signals itself, so that the handler never runs on
  // the thread that waits for its byte. (Where handlers are deferred to the
  // interrupted thread's next call into the program, as under the thread
  // sanitizer, a handler due on the watcher would wait behind its own
  // restarted read.) The mask is inherited from the thread that starts it.
  sigset_t stop, old;
  sigemptyset(&stop);
  for (int sig : kStopSignals) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  Result<Thread> watcher = Thread::start(
      [fd = p[0], actions = std::move(actions)] { watch(fd, actions); }, kWatcherStack);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!watcher.ok()) {
    gSignalPipe.store(-1);
    close(p[0]);
    close(p[1]);
    gWatching.store(false);
    return watcher.error();
  }
  watcher->detach();

  struct sigaction act = {};
  act.sa_handler = onStopSignal;
  // While one stop signal's handler runs the others wait, so bytes go to the
  // pipe one at a time. Calls interrupted on other threads go on: the
  // program carries on after the first signal.
  act.sa_mask = stop;
  act.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) {
    if (sigaction(sig, &act, nullptr) != 0) {
      // Only an invalid signal number fails, which these are not; the
      // watcher is running, so the signals set so far stay with it.
      return Error(fmt("sigaction %d: %s", sig, errnoText(errno)));
    }
  }
  return {};
}

}  // namespace bgt::platform
