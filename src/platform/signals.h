// The signals that ask a running tunnel to stop: interrupt (Ctrl-C),
// termination and hang-up; on Windows the console's control events (Ctrl-C,
// Ctrl-Break, closing the window, log-off, shut-down). A watcher thread takes
// them one at a time: the first asks for a clean stop, the second ends the
// process at once.
#pragma once

#include <functional>

#include "base/error.h"

namespace bgt::platform {

// The exit code of a process ended by a second stop signal: 128 + SIGINT, as
// shells report a program ended by Ctrl-C.
inline constexpr int kExitInterrupted = 130;

// What the watcher does with the signals.
struct StopSignalActions {
  // The first signal. Runs on a thread of its own, so the watcher still
  // takes a second signal while this runs or blocks (for example on output
  // that nobody reads). Long work such as a stop belongs on yet another
  // thread all the same, since this runs once.
  std::function<void()> onFirst;
  // The second signal, on the watcher thread, just before the process ends
  // with kExitInterrupted: the place to put back a terminal left in raw mode.
  // Must not block or take locks that other threads may hold.
  std::function<void()> beforeExit;
};

// Starts taking the stop signals, from now until the process ends. Until
// this is called they keep whatever action they had (the key prompt installs
// handlers of its own while it reads a hidden entry); afterwards a terminal
// put in raw mode leaves them to the watcher. Call once per process: a
// second call is an error and changes nothing. An error also when the
// system refuses the handlers or the thread; nothing is left changed then.
//
// Thread safety: safe to call from any thread.
Status watchStopSignals(StopSignalActions actions);

}  // namespace bgt::platform
