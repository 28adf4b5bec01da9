// The pure pieces of terminal input: UTF-16 console units and UTF-8 bytes
// that a read may split inside a character. No I/O; the terminals of each
// system use them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bgt {

// Console input arrives in UTF-16 units, and a read may end between the two
// halves of a surrogate pair. Decodes `pending` followed by `units` to UTF-8;
// a high surrogate at the very end is kept back in `pending` for the next read
// (which then starts with it), and every other unpaired surrogate becomes
// U+FFFD.
std::string decodeConsoleUnits(std::u16string& pending, std::u16string_view units);

// Bytes from a terminal may end inside a multi-byte UTF-8 character. Returns
// the length of `bytes` without such an incomplete character at its end (one
// to three bytes that begin a valid sequence), so that the caller can keep
// those bytes for the next read.
size_t completeUtf8Prefix(std::string_view bytes);

}  // namespace bgt
