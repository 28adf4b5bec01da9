// Helpers for the protocol tests: raw message builders that do not go through
// the encoders under test, and a field-by-field comparison of frames.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/frame.h"

namespace bgt::testing {

// The type byte, the big-endian stream id and the payload, assembled by hand.
std::string raw(uint8_t type, uint32_t sid, std::string_view payload = {});

// `n` copies of `s`.
std::string rep(std::string_view s, size_t n);

// A character above U+FFFF (two UTF-16 units, four UTF-8 bytes).
inline constexpr std::string_view kAstral = "\xF0\x9F\x98\x80";

// Expects every field of `got` to equal the one of `want` (Data by content,
// Limits by value).
void expectFrameEq(const Frame& got, const Frame& want);

}  // namespace bgt::testing
