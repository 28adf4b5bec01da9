/*
 * Checks header names and values byte by byte, stopping at the first one refused; an empty name
 * fails, an empty value passes.
 */
#include "base/http_syntax.h"

#include "base/ascii.h"

namespace bgt {

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = ascii::isAlpha(c) || ascii::isDigit(c) ||
              std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (char ch : value) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be refused.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != 0x09) || c == 0x7f) return false;
  }
  return true;
}

}  // namespace bgt
