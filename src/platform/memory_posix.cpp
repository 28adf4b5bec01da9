#include <cstdlib>  // defines __GLIBC__ on glibc systems

#include "platform/memory.h"
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bgt::platform {

void keepFreedMemory() {
#if defined(__GLIBC__)
  // Free memory at the top of a heap is returned only past 8 MiB, and
  // blocks up to 1 MiB come from the heaps rather than mappings of their own
  // (which would be unmapped on every free). Setting either turns off the
  // allocator's own adjustment of both, so both are set.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace bgt::platform
