/*
 * Turns core dumps off; zeroing the hard limit too keeps an unprivileged process from raising it
 * again.
 */
#include <sys/resource.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "platform/process.h"

namespace bgt::platform {

void disableCoreDumps() {
  struct rlimit none = {0, 0};
  (void)setrlimit(RLIMIT_CORE, &none);
#ifdef __linux__
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace bgt::platform
