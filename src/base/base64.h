// Base64 in the standard alphabet with padding, as HTTP's Basic scheme and
// JSON bodies use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bgt {

// `bytes` in base64, padded with "=" to a multiple of four characters.
std::string base64Encode(std::string_view bytes);

// The bytes that `text` encodes, or nullopt when it is not canonical padded
// base64: a length that is not a multiple of four, a character outside the
// alphabet, padding anywhere but at the end, or bits set under the padding.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace bgt
