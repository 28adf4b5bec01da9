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

// True when `host` is a host name as the splitter accepts it outside
// brackets: letters, digits, "-._~!$&'()*+,;=", bytes from 0x80 up, and
// percent escapes. The empty name passes; callers decide whether they need one.
bool validHostName(std::string_view host);

// The number of a decimal port: an optional sign and digits whose value is
// 0 to 65535, any number of leading zeros allowed; "-" only before a value of
// 0. Nothing for anything else. Callers that want a narrower form (no sign, a
// digit limit, no port 0) check it themselves.
std::optional<int> parsePort(std::string_view text);

// `segment` escaped for use as one path segment: every byte other than the
// unreserved letters, digits and "-._~" becomes "%XX" (upper-case hex), so
// that "/", "?", "#", "%" and spaces in a name or id cannot change the path.
std::string escapePathSegment(std::string_view segment);

}  // namespace bgt
