#include "platform/process.h"

namespace bgt::platform {

// Windows writes no core files of its own; crash reports are the system's
// error reporting, which the user controls.
void disableCoreDumps() {}

}  // namespace bgt::platform
