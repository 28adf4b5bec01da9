// A strict splitter for absolute URLs (scheme, authority, path, query,
// fragment) by the generic syntax of RFC 3986. It checks the shape and the
// characters, not what a scheme means; callers decide what they accept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bgt {

struct ParsedURL {
  std::string scheme;                   // lower-cased
  bool hasAuthority = false;            // "//" followed the scheme
  std::optional<std::string> user;      // user name when an "@" was present (may be empty)
  std::optional<std::string> password;  // text after ":" inside the user information
  std::string host;                     // as written; IPv6 without the brackets
  bool ipv6 = false;                    // the host was written in square brackets
  std::string port;                     // digits as written; empty when absent or just ":"
  std::string path;
  std::optional<std::string> query;     // text after "?" (may be empty)
  std::optional<std::string> fragment;  // text after "#"
};

// Splits `text` into its parts. Fails (plain error) on: no scheme, a space or
// control character anywhere, a bad percent escape, a character not allowed in
// the host, an unclosed IPv6 literal or one that is not an IPv6 address, or a
// port that is not all digits.
Result<ParsedURL> parseURL(std::string_view text);

// True when `text` is an IPv6 address as written between the brackets of a
// URL: eight groups of one to four hex digits, or fewer with one "::" for the
// rest, the last two groups optionally a dotted IPv4 address. No zone.
bool isIPv6Address(std::string_view text);

// True for the ASCII characters of a host name as a URL writes it: letters,
// digits, the unreserved "-._~", the sub-delimiters "!$&'()*+,;=" and the "%"
// of an escape. Each use adds what its place allows besides: a URL's host
// name bytes from 0x80 up, a Host line ":" and "[]" for a port and an IPv6
// address.
bool isHostNameChar(char c);

// True when `host` is a host name as the splitter accepts it outside
// brackets: isHostNameChar characters, bytes from 0x80 up, and percent
// escapes. The empty name passes; callers decide whether they need one.
bool validHostName(std::string_view host);

// The number of a decimal port: an optional sign and digits whose value is
// 0 to 65535, any number of leading zeros allowed; "-" only before a value of
// 0. Nothing for anything else. Callers that want a narrower form (no sign, a
// digit limit, no port 0) check it themselves.
std::optional<int> parsePort(std::string_view text);

// `bytes` percent-encoded: ASCII letters, ASCII digits and the bytes listed
// in `kept` stay as they are; every other byte becomes "%XX" (upper-case hex).
// With `kept` "-._~" only the unreserved characters stay, so that "/", "?",
// "#", "%" and spaces in a name or id cannot change a path; callers with a
// wider set (a path, a REST id) list its other characters.
std::string percentEncode(std::string_view bytes, std::string_view kept);

// `text` with every "%XX" escape (hex digits in either case) replaced by its
// byte and every other byte as it is; nothing when a "%" is not followed by
// two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace bgt
