// Stop signals on Windows: the console's control events. The system calls
// the control handler on a new thread of its own for each event; the handler
// queues the event for the watcher thread, which acts as on POSIX systems.
#include <atomic>
#include <utility>

#include "base/mutex.h"
#include "platform/io.h"
#include "platform/signals.h"
#include "platform/signals_internal.h"
#include "platform/thread.h"
#include "platform/win_error.h"
#include "platform/windows_h.h"

namespace bgt::platform {

namespace {

// Events received and not yet taken by the watcher. Leaked on purpose: the
// handler may run until the process ends.
struct EventQueue {
  Mutex mu;
  CondVar cv;
  int pending GUARDED_BY(mu) = 0;
};
EventQueue* gQueue = nullptr;  // set once before the handler is installed
std::atomic<bool> gWatching{false};

BOOL WINAPI onControlEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  {
    MutexLock lock(gQueue->mu);
    gQueue->pending++;
    gQueue->cv.signal();
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this handler returns; waiting
    // here gives the stop its time, until the system's own limit.
    Sleep(INFINITE);
  }
  return TRUE;
}

void watch(const StopSignalActions& actions) {
  int seen = 0;
  for (;;) {
    {
      MutexLock lock(gQueue->mu);
      while (gQueue->pending == 0) gQueue->cv.wait(gQueue->mu);
      gQueue->pending--;
    }
    actOnStopSignal(++seen, actions);
  }
}

}  // namespace

Status watchStopSignals(StopSignalActions actions) {
  if (gWatching.exchange(true)) return Error("stop signals are watched already");
  gQueue = new EventQueue();
  Result<Thread> watcher =
      Thread::start([actions = std::move(actions)] { watch(actions); }, kWatcherStack);
  if (!watcher.ok()) {
    gWatching.store(false);
    return watcher.error();
  }
  watcher->detach();
  if (SetConsoleCtrlHandler(onControlEvent, TRUE) == 0) {
    return Error("SetConsoleCtrlHandler: " + windowsErrorText(GetLastError()));
  }
  return {};
}

}  // namespace bgt::platform
