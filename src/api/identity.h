// How the client introduces itself: its version and its name.
#pragma once

#include <string>

#include "base/build_config.h"

namespace bgt {

// The client's version, sent to the service and shown by --version: the
// project's version in CMakeLists.txt.
inline constexpr const char* kVersion = build::kVersion;

// The name the client introduces itself with: "burrowgate-" and the build's
// implementation tag.
std::string clientName();

// The User-Agent of REST requests: clientName(), "/" and the version.
std::string userAgent();

}  // namespace bgt
