/*
 * Folds, compares and trims ASCII text byte by byte. Folding and comparison both use the header's
 * single-character lower, so bytes from 0x80 up are equal only if identical.
 */
#include "base/ascii.h"

namespace bgt::ascii {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimAsciiSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace bgt::ascii
