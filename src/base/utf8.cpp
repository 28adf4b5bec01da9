/*
 * Converts between UTF-8 and UTF-16 and measures, cuts or repairs UTF-8 text. The scanning loops
 * call decode, which judges one sequence at the front of a view, and each decides what malformed
 * input costs: a refusal, a U+FFFD or one counted unit. The slicing functions return views into
 * the caller's text, so that text must outlive them.
 */
#include "base/utf8.h"

namespace bgt {
namespace utf8 {

Decoded decode(std::string_view s) {
  Decoded d;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  if (n == 0) return d;
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1, true};
  size_t need;
  uint32_t cp;
  uint32_t min;
  // C0 and C1 could only start overlong forms, and F5 and up would exceed U+10FFFF, so none of
  // them is accepted as a lead byte.
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1, cp = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2, cp = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return d;
  }
  if (n < need + 1) return d;
  for (size_t i = 1; i <= need; i++) {
    if ((p[i] & 0xc0) != 0x80) return d;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  // Rejects what the lead byte could not rule out: E0 80 80 is overlong, ED A0 80 is a surrogate
  // and F4 90 80 80 is U+110000.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return d;
  return {cp, need + 1, true};
}

bool valid(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      // The mask holds the top bit of each byte, so a single non-ASCII byte sends the block to the
      // byte-wise path below.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    Decoded d = decode(s.substr(i));
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

// Does not check cp: for valid UTF-8 the caller must pass no surrogate and nothing above U+10FFFF.
void append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3f));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
}

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode(s.substr(i));
    uint32_t cp = d.valid ? d.codePoint : 0xfffd;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the top ten bits give D83D, the low ten DE00.
      cp -= 0x10000;
      out += char16_t(0xd800 | (cp >> 10));
      out += char16_t(0xdc00 | (cp & 0x3ff));
    } else {
      out += char16_t(cp);
    }
    i += d.length;
  }
  return out;
}

std::string fromUtf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    uint32_t u = s[i];
    // Only a high half directly followed by a low half forms a pair; a lone half becomes U+FFFD.
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 &&
        s[i + 1] <= 0xdfff) {
      uint32_t cp = 0x10000 + ((u - 0xd800) << 10) + (uint32_t(s[i + 1]) - 0xdc00);
      append(out, cp);
      i++;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      append(out, 0xfffd);
    } else {
      append(out, u);
    }
  }
  return out;
}

}  // namespace utf8

size_t jsLen(std::string_view text) {
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      units++;
      i++;
      continue;
    }
    utf8::Decoded d = utf8::decode(text.substr(i));
    units += (d.valid && d.codePoint > 0xffff) ? 2 : 1;
    i += d.length;
  }
  return units;
}

std::string_view jsSlice(std::string_view text, size_t limit) {
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 1;
    size_t add = 1;
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      utf8::Decoded d = utf8::decode(text.substr(i));
      len = d.length;
      if (d.valid && d.codePoint > 0xffff) add = 2;
    }
    // Stops before a pair that would cross the limit: "a" and U+1F600 with limit 2 give just "a".
    if (units + add > limit) return text.substr(0, i);
    units += add;
    i += len;
  }
  return text;
}

std::string_view byteSlice(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte cut off; while it continues a character, the cut moves back. C3 A9
  // with limit 1 gives an empty view.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::optional<std::string_view> fatalUTF8(std::string_view bytes) {
  if (!utf8::valid(bytes)) return std::nullopt;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return bytes;
}

// The returned view points into bytes or scratch, so both must outlive it, and bytes must not lie
// in scratch, which is cleared first.
std::string_view lossyUTF8(std::string_view bytes, std::string& scratch) {
  if (utf8::valid(bytes)) return bytes;
  scratch.clear();
  scratch.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    utf8::Decoded d = utf8::decode(bytes.substr(i));
    if (d.valid) {
      scratch.append(bytes.substr(i, d.length));
      i += d.length;
    } else {
      scratch += "\xEF\xBF\xBD";
      // Advances one byte per replacement, so a cut-off E2 82 gives two U+FFFD.
      i++;
    }
  }
  return scratch;
}

std::string lossyUTF8(std::string_view bytes) {
  std::string scratch;
  std::string_view v = lossyUTF8(bytes, scratch);
  // Equal pointers mean the input was valid and scratch was left unused.
  if (v.data() == bytes.data()) return std::string(bytes);
  return scratch;
}

}  // namespace bgt
