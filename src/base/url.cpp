/*
 * Splits a URL by peeling parts off one view in a fixed order: scheme, fragment, query, then
 * authority and path, with user information, host and port cut from the authority last. Each cut
 * relies on the earlier ones, since a delimiter may be plain text in a later part. A host name
 * checked alone and one inside a URL go through the same character and escape tests. The parsed
 * parts stay percent-encoded; decoding is a separate step.
 */
#include "base/url.h"

#include <cstdint>

#include "base/ascii.h"

namespace bgt {
namespace {

using ascii::isAlpha;
using ascii::isDigit;
using ascii::isHexDigit;

// Checks percent escapes: every "%" must be followed by two hex digits.
bool escapesOk(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // The last digit sits at i + 2, so "%4" (size 2) fails before s[2] is read, while "%41"
      // passes.
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
      i += 2;
    }
  }
  return true;
}

// Characters of a host name outside brackets; international names pass
// through as their bytes.
bool hostCharOk(char c) { return isHostNameChar(c) || static_cast<unsigned char>(c) >= 0x80; }

// A dotted IPv4 address: four decimal numbers up to 255 without leading zeros.
bool isIPv4Address(std::string_view s) {
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int value = 0;
    while (n < s.size() && n < 3 && isDigit(s[n])) value = value * 10 + (s[n++] - '0');
    // "0" passes, "01" and "256" fail; the fourth digit of "1234" is left over and fails the dot
    // or end check.
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

}  // namespace

bool isHostNameChar(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Counts 16-bit groups and remembers a "::" in gap. "1::2" gives two groups with a gap and passes;
// "1:2" gives two without one and fails.
bool isIPv6Address(std::string_view s) {
  int groups = 0;
  bool gap = false;
  if (s.substr(0, 2) == "::") {
    gap = true;
    s.remove_prefix(2);
  } else if (s.empty() || s[0] == ':') {
    return false;
  }
  while (!s.empty()) {
    size_t colon = s.find(':');
    std::string_view group = s.substr(0, colon);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      if (!isIPv4Address(group)) return false;
      groups += 2;
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    for (char c : group) {
      if (!isHexDigit(c)) return false;
    }
    groups++;
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    if (!s.empty() && s[0] == ':') {
      if (gap) return false;
      gap = true;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a single trailing colon
    }
  }
  // The "::" has to stand for at least one group, hence at most seven written ones beside it.
  return gap ? groups <= 7 : groups == 8;
}

bool validHostName(std::string_view host) {
  for (char c : host) {
    if (!hostCharOk(c)) return false;
  }
  return escapesOk(host);
}

Result<ParsedURL> parseURL(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return Error("invalid character in URL");
  }
  ParsedURL u;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(s[0])) {
    return Error("missing protocol scheme");
  }
  for (size_t i = 1; i < colon; i++) {
    char c = s[i];
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) {
      return Error("missing protocol scheme");
    }
  }
  u.scheme = ascii::lower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);

  // The fragment is cut before the query: in "/a#c?d" the "?" belongs to the fragment and must not
  // start a query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!escapesOk(rest) || (u.query && !escapesOk(*u.query))) {
    return Error("invalid URL escape");
  }

  if (rest.substr(0, 2) == "//") {
    u.hasAuthority = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));

    // The last "@" ends the user information and the first ":" inside it starts the password, so
    // "a:b:c@d@h" gives user "a", password "b:c@d" and host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (size_t c = userinfo.find(':'); c != std::string_view::npos) {
        u.user = std::string(userinfo.substr(0, c));
        u.password = std::string(userinfo.substr(c + 1));
      } else {
        u.user = std::string(userinfo);
      }
    }

    std::string_view portPart;
    bool hasPort = false;
    // Brackets are tested first because the colons of an IPv6 address would otherwise be read as
    // the start of a port.
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return Error("missing ']' in host");
      std::string_view literal = authority.substr(1, close - 1);
      if (!isIPv6Address(literal)) return Error("invalid IPv6 host");
      u.host = std::string(literal);
      u.ipv6 = true;
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return Error("invalid character after host");
        portPart = after.substr(1);
        hasPort = true;
      }
    } else {
      // Splitting at the first colon leaves any further one in the port, where the digit test
      // rejects it; "h:" passes with an empty port.
      size_t c = authority.find(':');
      std::string_view host = authority.substr(0, c);
      if (c != std::string_view::npos) {
        portPart = authority.substr(c + 1);
        hasPort = true;
      }
      for (char ch : host) {
        if (!hostCharOk(ch)) return Error("invalid character in host name");
      }
      if (!escapesOk(host)) return Error("invalid URL escape in host");
      u.host = std::string(host);
    }
    if (hasPort) {
      for (char ch : portPart) {
        if (!isDigit(ch)) return Error("invalid port");
      }
      u.port = std::string(portPart);
    }
  } else {
    u.path = std::string(rest);
  }
  return u;
}

std::optional<int> parsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    // Tested after each digit, so v never exceeds 655359 and a long input cannot overflow; leading
    // zeros just leave v at 0.
    if (v > 65535) return std::nullopt;
  }
  if (negative && v != 0) return std::nullopt;
  return static_cast<int>(v);
}

// Decodes once, left to right: "%2F" gives 2 * 16 + 15 = 47, a "/", and "%2541" gives "%41", not
// "A". The result may hold any byte, zero included.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = ascii::hexValue(text[i + 1]);
    const int lo = ascii::hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string percentEncode(std::string_view bytes, std::string_view kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    if (isAlpha(ch) || isDigit(ch) || kept.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      // The unsigned value keeps the table index within 0 to 15 for bytes from 0x80 up: 0xE9 gives
      // 14 and 9, hence "%E9".
      auto c = static_cast<unsigned char>(ch);
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace bgt
