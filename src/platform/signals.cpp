/*
 * Acts on a stop signal by its count: the call for the first returns, so the watcher can wait on,
 * while later ones end the process.
 */
#include "platform/io.h"
#include "platform/signals_internal.h"
#include "platform/thread.h"

namespace bgt::platform {

void actOnStopSignal(int count, const StopSignalActions& actions) {
  if (count == 1) {
    // Without onFirst the first signal is only counted.
    if (!actions.onFirst) return;
    Result<Thread> t = Thread::start(actions.onFirst, kWatcherStack);
    if (t.ok()) {
      t->detach();
    } else {
      actions.onFirst();  // better late than never
    }
    return;
  }
  if (actions.beforeExit) actions.beforeExit();
  exitNow(kExitInterrupted);
}

}  // namespace bgt::platform
