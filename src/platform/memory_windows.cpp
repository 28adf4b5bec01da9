/*
 * Both calls do nothing here, so callers need no platform check.
 */
#include "platform/memory.h"

namespace bgt::platform {

void keepFreedMemory() {}

void releaseFreedMemory() {}

}  // namespace bgt::platform
