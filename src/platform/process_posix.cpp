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

bool coreDumpsDisabled() {
  struct rlimit r {};
  if (getrlimit(RLIMIT_CORE, &r) != 0 || r.rlim_cur != 0 || r.rlim_max != 0) return false;
#ifdef __linux__
  if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
#endif
  return true;
}

}  // namespace bgt::platform
