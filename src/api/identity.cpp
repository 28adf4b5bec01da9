/*
 * Builds both strings afresh per call; userAgent() extends clientName(), so their prefixes match.
 */
#include "api/identity.h"

#include "base/build_config.h"

namespace bgt {

std::string clientName() { return std::string("burrowgate-") + build::kClientTag; }

std::string userAgent() { return clientName() + "/" + kVersion; }

}  // namespace bgt
