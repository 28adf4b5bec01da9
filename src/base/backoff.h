// The delay before a retry (a reconnect, a REST call again): doubling from
// one second up to thirty, with jitter so that many clients cut off at once
// do not all come back at the same moment.
#pragma once

#include <cstdint>

#include "base/random.h"

namespace bgt {

// The delay in whole milliseconds before retry number `attempt` (0 for the
// first; a negative attempt counts as 0). With base = 1000 * 2^attempt capped
// at 30000, the result is base / 2 + random * base / 2 rounded to the nearest
// millisecond: 500 to 1000 for attempt 0, 15000 to 30000 from attempt 5 on.
// Takes one number from `random`; a number outside [0, 1) is pulled back into
// it, so the delay never leaves that range.
int64_t backoffDelay(int64_t attempt, Random& random);

}  // namespace bgt
