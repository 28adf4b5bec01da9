// ASCII-only text helpers for the syntax of protocols (schemes, host names,
// header names and values): character classes, case folding and comparison
// that ignore the locale and leave every byte from 0x80 up unchanged, and the
// ASCII white-space trim.
#pragma once

#include <string>
#include <string_view>

namespace bgt::ascii {

inline bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of the hex digit `c` (either case), or -1 for any other byte.
inline int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Space, tab, line feed, carriage return, vertical tab and form feed.
inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `c` with A-Z mapped to a-z; every other byte unchanged.
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with A-Z mapped to a-z; every other byte unchanged.
std::string lower(std::string_view s);

// True when `a` and `b` are equal once A-Z are mapped to a-z.
bool iequals(std::string_view a, std::string_view b);

// `s` without leading and trailing isSpace characters.
std::string_view trimAsciiSpace(std::string_view s);

}  // namespace bgt::ascii
