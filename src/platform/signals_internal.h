// What both systems' stop-signal watchers share: the watcher waits for stop
// signals in its own way and hands each one to actOnStopSignal.
#pragma once

#include <cstddef>

#include "platform/signals.h"

namespace bgt::platform {

// A small stack suffices: the watcher takes signals and calls the actions,
// which start work elsewhere or put back a terminal.
inline constexpr size_t kWatcherStack = 256 * 1024;

// Acts on the `count`th stop signal (counting from 1): the first runs
// `onFirst` on a thread of its own (on the watcher itself when no thread can
// be started), so that the watcher is free to see a second; any later one
// runs `beforeExit` and ends the process with kExitInterrupted.
void actOnStopSignal(int count, const StopSignalActions& actions);

}  // namespace bgt::platform
