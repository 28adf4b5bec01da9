#include "terminal/console_decode.h"

#include "base/utf8.h"

namespace bgt {

namespace {

bool isHighSurrogate(char16_t u) { return u >= 0xd800 && u <= 0xdbff; }

// The number of bytes a character that starts with `b` has, or 0 when `b`
// cannot start one.
size_t sequenceLength(unsigned char b) {
  if (b >= 0xc2 && b <= 0xdf) return 2;
  if (b >= 0xe0 && b <= 0xef) return 3;
  if (b >= 0xf0 && b <= 0xf4) return 4;
  return 0;
}

// Whether `second` may follow the lead byte `lead` in a valid sequence (the
// ranges that exclude overlong forms, surrogates and values past U+10FFFF).
bool validSecond(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xe0:
      return second >= 0xa0 && second <= 0xbf;
    case 0xed:
      return second >= 0x80 && second <= 0x9f;
    case 0xf0:
      return second >= 0x90 && second <= 0xbf;
    case 0xf4:
      return second >= 0x80 && second <= 0x8f;
    default:
      return second >= 0x80 && second <= 0xbf;
  }
}

}  // namespace

std::string decodeConsoleUnits(std::u16string& pending, std::u16string_view units) {
  std::u16string all;
  all.reserve(pending.size() + units.size());
  all += pending;
  all += units;
  pending.clear();
  if (!all.empty() && isHighSurrogate(all.back())) {
    pending.push_back(all.back());
    all.pop_back();
  }
  return utf8::fromUtf16(all);
}

size_t completeUtf8Prefix(std::string_view bytes) {
  size_t n = bytes.size();
  // The lead byte of an incomplete character is at most three bytes back.
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xc0) == 0x80) continue;  // a continuation byte: look further back
    size_t want = sequenceLength(b);
    if (want <= back) return n;  // complete, or not a lead byte at all
    // The bytes after the lead are continuation bytes (skipped above); only the
    // second one has a narrower range for some leads.
    if (back >= 2 && !validSecond(b, static_cast<unsigned char>(bytes[n - back + 1]))) return n;
    return n - back;
  }
  return n;
}

}  // namespace bgt
