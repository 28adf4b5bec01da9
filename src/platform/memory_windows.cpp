#include "platform/memory.h"

namespace bgt::platform {

void keepFreedMemory() {}

}  // namespace bgt::platform
