// Process-wide set-up of OpenSSL. Header-only, so that base itself does not
// link OpenSSL: only the code that includes this header (TLS, WebSocket
// handshakes, the development service, test certificates) links it.
#pragma once

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdlib>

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
inline void initOpenSSL() {
  static const bool done = [] {
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS |
                             OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1) {
      // Without the library there is no TLS and no random source.
      std::abort();
    }
    return true;
  }();
  (void)done;
}

}  // namespace bgt
