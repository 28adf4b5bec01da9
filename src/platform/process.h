// Settings of the process that protect what it holds in memory.
#pragma once

namespace bgt::platform {

// Switches core dumps off for this process: the process holds the API key,
// and a dump would write it to disk where others may read it. On Linux the
// process is also made non-dumpable, which keeps other processes of the same
// user from attaching to it or reading its memory. Call once, early in main.
// Best effort: a setting the system refuses is left as it was. A no-op where
// the system has no such settings.
void disableCoreDumps();

}  // namespace bgt::platform
