#include "key/line_editor.h"

#include <cstdint>
#include <vector>

#include "base/utf8.h"

namespace bgt {

namespace {

bool isSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

std::string trimmedText(const std::vector<uint32_t>& chars) {
  size_t begin = 0;
  size_t end = chars.size();
  while (begin < end && isSpace(chars[begin])) begin++;
  while (end > begin && isSpace(chars[end - 1])) end--;
  std::string out;
  for (size_t i = begin; i < end; i++) utf8::append(out, chars[i]);
  return out;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  // Leading: decode forwards.
  while (!s.empty()) {
    utf8::Decoded d = utf8::decode(s);
    if (!d.valid || !isSpace(d.codePoint)) break;
    s.remove_prefix(d.length);
  }
  // Trailing: find the start of the last character (at most four bytes back).
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
      start--;
    }
    utf8::Decoded d = utf8::decode(s.substr(start));
    if (!d.valid || d.length != s.size() - start || !isSpace(d.codePoint)) break;
    s.remove_suffix(d.length);
  }
  return s;
}

Result<std::string> readTerminalLine(terminal& t, std::string_view prompt, bool hide) {
  // Without raw mode the console buffers, echoes and edits the line itself,
  // so the editor writes no echo of its own.
  const bool raw = t.makeRaw().ok();
  const bool echo = raw && !hide;
  t.write(prompt);

  auto finish = [&] {
    if (raw) t.restore();
    t.write("\n");
  };

  std::vector<uint32_t> chars;
  std::string chunk;
  for (;;) {
    Status st = t.read(chunk);
    std::string_view rest = chunk;
    while (!rest.empty()) {
      utf8::Decoded d = utf8::decode(rest);
      rest.remove_prefix(d.length);
      uint32_t cp = d.valid ? d.codePoint : 0xfffd;
      switch (cp) {
        case 3:  // Ctrl-C
          finish();
          return errInterrupted();
        case 13:
        case 10:
        case 4:  // Ctrl-D: end of input on an empty line, Enter otherwise
          // Whatever followed in the same chunk is dropped.
          finish();
          if (cp == 4 && chars.empty()) return errEOF();
          return trimmedText(chars);
        case 8:
        case 127:
          if (!chars.empty()) {
            if (echo) t.write("\b \b");
            chars.pop_back();
          }
          break;
        default:
          if (cp < 32) break;  // tab, escape and the other control keys
          chars.push_back(cp);
          if (echo) {
            std::string one;
            utf8::append(one, cp);
            t.write(one);
          }
      }
    }
    if (!st.ok()) {
      // The read error is not passed on: the line ends as at end of input.
      finish();
      if (chars.empty()) return errEOF();
      return trimmedText(chars);
    }
  }
}

}  // namespace bgt
