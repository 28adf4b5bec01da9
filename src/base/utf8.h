// UTF-8 and UTF-16 helpers: validation, decoding, lengths in UTF-16 code units
// (the unit in which the control protocol counts string lengths), the strict
// and the repairing conversion of outside bytes to text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bgt {

namespace utf8 {

// One decoded character. For an invalid sequence `valid` is false and
// `length` is 1 (the byte that cannot start a character).
struct Decoded {
  uint32_t codePoint = 0;
  size_t length = 1;
  bool valid = false;
};

// Decodes the character at the start of `s` (which must not be empty) by the
// standard rules: no overlong forms, no surrogates, nothing above U+10FFFF.
Decoded decode(std::string_view s);

// True when the whole of `s` is valid UTF-8.
bool valid(std::string_view s);

// Appends the UTF-8 form of `cp` (which must be a scalar value) to `out`.
void append(std::string& out, uint32_t cp);

// UTF-16 conversions for the console. Unpaired surrogates become U+FFFD.
std::u16string toUtf16(std::string_view s);
std::string fromUtf16(std::u16string_view s);

}  // namespace utf8

// The length of `text` in UTF-16 code units: 2 for a character above U+FFFF,
// 1 for any other character; a byte that does not start a valid sequence
// counts as one character of one unit.
size_t jsLen(std::string_view text);

// The longest beginning of `text` whose jsLen is at most `limit` and that ends
// on a character boundary. A view into `text`.
std::string_view jsSlice(std::string_view text, size_t limit);

// The longest beginning of `text` of at most `limit` bytes that does not end
// inside a character: a cut backs up over continuation bytes. A view into
// `text`. For fields with a limit in bytes, such as a close frame's reason.
std::string_view byteSlice(std::string_view text, size_t limit);

// Strict: the text without one leading byte-order mark when `bytes` are valid
// UTF-8, or nothing. The result views `bytes`.
std::optional<std::string_view> fatalUTF8(std::string_view bytes);

// Repairing: `bytes` unchanged (no copy) when they are valid UTF-8; otherwise
// `scratch` is filled with a copy in which every byte that cannot start a
// valid character is replaced by U+FFFD, and a view of `scratch` is returned.
std::string_view lossyUTF8(std::string_view bytes, std::string& scratch);

// Owning convenience form of lossyUTF8.
std::string lossyUTF8(std::string_view bytes);

}  // namespace bgt
