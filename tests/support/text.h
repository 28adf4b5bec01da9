// Text for tests of text handling: long repeated strings, and a character
// outside the Basic Multilingual Plane.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bgt::test {

// `n` copies of `s`.
inline std::string rep(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// A character above U+FFFF (two UTF-16 units, four UTF-8 bytes).
inline constexpr std::string_view kAstral = "\xF0\x9F\x98\x80";

}  // namespace bgt::test
