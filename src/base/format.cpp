/*
 * Expands printf-style format texts over a list of typed arguments, and quotes strings for
 * display. formatArgs walks the format once, copies plain text and, for a verb, picks an argument
 * by running position or explicit index. appendValue then chooses the output by the argument's
 * stored type first and the verb second, so a verb that doesn't suit the type falls back to a
 * plain form instead of misreading the value. quote does the work of the q verb on text.
 */
#include "base/format.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"

namespace bgt {
namespace {

void appendHex(std::string& out, uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRIx64, v);
  out += buf;
}

void appendValue(std::string& out, char verb, int precision, const FmtArg& a) {
  char buf[64];
  switch (a.type()) {
    case FmtArg::Type::Str:
      if (verb == 'q') {
        out += quote(a.str());
      } else if (verb == 'x') {
        // Read as unsigned, since a negative char would print sign-extended; two digits a byte, so
        // a newline gives 0a.
        for (unsigned char c : a.str()) {
          std::snprintf(buf, sizeof buf, "%02x", c);
          out += buf;
        }
      } else {
        out += a.str();
      }
      return;
    case FmtArg::Type::Bool:
      out += a.u() ? "true" : "false";
      return;
    case FmtArg::Type::Int:
      if (verb == 'x') {
        // Sign and magnitude, not two's complement: -255 prints as -ff. Subtracting as unsigned
        // also works for the smallest int64_t, whose signed negation would overflow.
        if (a.i() < 0) {
          out += '-';
          appendHex(out, uint64_t(0) - uint64_t(a.i()));
        } else {
          appendHex(out, uint64_t(a.i()));
        }
      } else if (verb == 'f') {
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, double(a.i()));
        out += buf;
      } else {
        std::snprintf(buf, sizeof buf, "%" PRId64, a.i());
        out += buf;
      }
      return;
    case FmtArg::Type::Uint:
      if (verb == 'x') {
        appendHex(out, a.u());
      } else if (verb == 'f') {
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, double(a.u()));
        out += buf;
      } else {
        std::snprintf(buf, sizeof buf, "%" PRIu64, a.u());
        out += buf;
      }
      return;
    case FmtArg::Type::Double:
      if (verb == 'f') {
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, a.d());
      } else if (verb == 'd') {
        // Rounds rather than cuts off: 2.7 prints as 3.
        std::snprintf(buf, sizeof buf, "%.0f", a.d());
      } else {
        // Seventeen digits are enough for any double, so this stands when no shorter form matches,
        // as with NaN, which equals nothing. For 0.1 the loop ends at its first step.
        std::snprintf(buf, sizeof buf, "%.17g", a.d());
        // Shortest form that reads back the same value.
        for (int p = 1; p <= 17; p++) {
          char shorter[64];
          std::snprintf(shorter, sizeof shorter, "%.*g", p, a.d());
          if (std::strtod(shorter, nullptr) == a.d()) {
            std::snprintf(buf, sizeof buf, "%s", shorter);
            break;
          }
        }
      }
      out += buf;
      return;
  }
}

}  // namespace

std::string formatArgs(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < f.size(); i++) {
    char c = f[i];
    // A percent sign at the very end is plain text.
    if (c != '%' || i + 1 >= f.size()) {
      out += c;
      continue;
    }
    size_t j = i + 1;
    if (f[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    size_t index = next;
    if (f[j] == '[') {
      size_t k = j + 1;
      size_t n = 0;
      while (k < f.size() && f[k] >= '0' && f[k] <= '9') n = n * 10 + size_t(f[k++] - '0');
      // Needs the closing bracket and a number from 1 up: %[2]s gives index 1. Otherwise `j` stays
      // on the opening bracket, which is then taken as the verb.
      if (k < f.size() && f[k] == ']' && n >= 1) {
        index = n - 1;
        j = k + 1;
      }
    }
    int precision = -1;
    if (j < f.size() && f[j] == '.') {
      // A dot without digits means precision 0; without a dot it stays -1, which prints six
      // decimals.
      precision = 0;
      j++;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') precision = precision * 10 + (f[j++] - '0');
    }
    // The format ended before its verb, so the unfinished piece is copied as it stands.
    if (j >= f.size()) {
      out.append(f.substr(i));
      break;
    }
    char verb = f[j];
    if (index < args.size()) {
      appendValue(out, verb, precision, args[index]);
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
    // An explicit index moves the running position too: after %[1]s, a plain %s takes the second
    // argument.
    next = index + 1;
    i = j;
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  char buf[16];
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else if (c == 0x7f) {
            out += "\\x7f";
          } else {
            out += char(c);
          }
      }
      i++;
      continue;
    }
    utf8::Decoded d = utf8::decode(s.substr(i));
    // Escapes this one byte and decodes again from the next, so valid text after a stray byte is
    // kept.
    if (!d.valid) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      i++;
      continue;
    }
    uint32_t cp = d.codePoint;
    // Non-printing here are the C1 controls, the soft hyphen, the line and paragraph separators,
    // the byte order mark and the private use range up to U+F8FF.
    bool printable = !(cp >= 0x80 && cp < 0xa0) && cp != 0xad && !(cp >= 0x2028 && cp <= 0x2029) &&
                     cp != 0xfeff && !(cp >= 0xe000 && cp <= 0xf8ff);
    if (printable) {
      out.append(s.substr(i, d.length));
    } else if (cp <= 0xffff) {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", cp);
      out += buf;
    }
    i += d.length;
  }
  out += '"';
  return out;
}

}  // namespace bgt
