#include "base/openssl.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdlib>

namespace bgt {

void initOpenSSL() {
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
