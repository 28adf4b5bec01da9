// Helpers for the protocol tests: raw message builders that do not go through
// the encoders under test, and a field-by-field comparison of frames.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/frame.h"

namespace bgt::test {

// The type byte, the big-endian stream id and the payload, assembled by hand.
std::string raw(uint8_t type, uint32_t sid, std::string_view payload = {});

// Expects every field of `got` to equal the one of `want` (Data by content,
// Limits by value).
void expectFrameEq(const Frame& got, const Frame& want);

}  // namespace bgt::test
