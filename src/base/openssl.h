// Process-wide set-up of OpenSSL.
#pragma once

namespace bgt {

// Initialises OpenSSL once for the process, without the clean-up that it
// otherwise runs from atexit. Call before any other OpenSSL function; later
// calls cost one atomic load.
//
// Threads may outlive main: a connection's reader thread is detached when
// the connection is destroyed from one of its own handlers. The exit-time
// clean-up would free OpenSSL's global state under such a thread, and drop the
// per-thread state (random generators, error queue) that the thread would
// otherwise free when it ends. The program ends with _Exit and never needs
// that clean-up; tests end with exit and must not race it.
void initOpenSSL();

}  // namespace bgt
