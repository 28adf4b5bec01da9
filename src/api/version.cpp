#include "api/version.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/ascii.h"

namespace bgt {

namespace {

// The component at `index` (0-based) of `v` split at ".", or empty.
std::string_view component(std::string_view v, int index) {
  for (int i = 0; i < index; i++) {
    size_t dot = v.find('.');
    if (dot == std::string_view::npos) return {};
    v.remove_prefix(dot + 1);
  }
  return v.substr(0, v.find('.'));
}

// Skips a run of ASCII digits at `pos`; returns how many there were.
size_t skipDigits(std::string_view s, size_t& pos) {
  size_t start = pos;
  while (pos < s.size() && ascii::isDigit(s[pos])) pos++;
  return pos - start;
}

// A component read as a decimal number: an optional sign, digits and an
// optional exponent ("7", "+7", "-1", "1e3"). Anything else, including the
// empty text, infinities and NaN (which would make every comparison false),
// counts as 0. A number beyond the range of a double keeps its order: it
// reads as an infinity, or as 0 when it is too small.
double number(std::string_view text) {
  const std::string_view s = ascii::trimAsciiSpace(text);
  size_t pos = 0;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  const size_t mantissaStart = pos;
  if (skipDigits(s, pos) == 0) return 0;
  const size_t mantissaEnd = pos;
  int64_t exponent = 0;  // saturates far beyond the range of a double
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    pos++;
    bool negativeExponent = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negativeExponent = s[pos++] == '-';
    const size_t exponentStart = pos;
    if (skipDigits(s, pos) == 0) return 0;
    for (size_t i = exponentStart; i < pos; i++) {
      exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (pos != s.size()) return 0;

  const char* first = s.data() + mantissaStart;
  const char* last = s.data() + s.size();
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // The mantissa has a nonzero digit (zero is never out of range); that
    // digit's place and the exponent tell overflow from underflow.
    const size_t firstNonzero = s.find_first_not_of('0', mantissaStart);
    if (firstNonzero >= mantissaEnd) return 0;
    const int64_t magnitude = static_cast<int64_t>(mantissaEnd - firstNonzero) - 1 + exponent;
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != last) {
    return 0;
  }
  return negative ? -value : value;
}

}  // namespace

bool versionLess(std::string_view a, std::string_view b) {
  for (int i = 0; i < 3; i++) {
    double x = number(component(a, i));
    double y = number(component(b, i));
    if (x != y) return x < y;
  }
  return false;
}

}  // namespace bgt
