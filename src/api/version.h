// Comparison of version texts such as "0.1.0", used to check the client
// against the oldest version the service still accepts.
#pragma once

#include <string_view>

namespace bgt {

// True when version `a` is older than `b`. Both are split at "."; the first
// three components are compared as decimal numbers (surrounding white space
// ignored), a missing component or one that is not a number counting as 0.
// Later components are ignored, so "0.1" equals "0.1.0" and "1.2.3.9" equals
// "1.2.3".
bool versionLess(std::string_view a, std::string_view b);

}  // namespace bgt
