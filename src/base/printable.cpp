/*
 * Copies text from outside into a new string in one left-to-right pass, replacing control
 * characters and malformed bytes or masking key runs. peerText chains the two passes, masking
 * first.
 */
#include "base/printable.h"

#include "base/utf8.h"

namespace bgt {

namespace {

constexpr std::string_view kKeyPrefix = "bgt_";
constexpr std::string_view kRedacted = "bgt_[redacted]";

bool keyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    utf8::Decoded d = utf8::decode(text.substr(i));
    size_t len = d.length > 0 ? d.length : 1;
    uint32_t cp = d.codePoint;
    // The test is on the code point, not the byte: U+009B arrives as the valid pair C2 9B, and
    // both bytes become one U+FFFD.
    if (!d.valid || cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      utf8::append(out, 0xfffd);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string redactKeys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Must come before the prefix test, which would match too: "[" is no key character, so the
    // output would grow to "bgt_[redacted][redacted]".
    if (text.substr(i, kRedacted.size()) == kRedacted) {
      // Already redacted: kept, so that redacting twice changes nothing.
      out.append(kRedacted);
      i += kRedacted.size();
      continue;
    }
    if (text.substr(i, kKeyPrefix.size()) == kKeyPrefix) {
      out.append(kRedacted);
      i += kKeyPrefix.size();
      while (i < text.size() && keyChar(text[i])) i++;
      continue;
    }
    out.push_back(text[i]);
    i++;
  }
  return out;
}

std::string peerText(std::string_view text) { return printableText(redactKeys(text)); }

}  // namespace bgt
