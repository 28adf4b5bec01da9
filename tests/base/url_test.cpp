// The URL splitter: how text is cut into parts, what it refuses, and the
// IPv6 literal check that bracketed hosts go through; the port reader and
// percent-encoding and -decoding.
#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bgt {
namespace {

TEST(ParseURL, Parts) {
  struct Case {
    std::string url, scheme, host, port, path;
    // Rows without brackets leave this out, and the default then demands false.
    bool ipv6 = false;
  };
  // The scheme comes back in lower case, while the host keeps its case. Query and fragment are not
  // part of the path, so /v1?x#f gives /v1. User info ends at the @, however many colons it holds.
  // A colon with nothing behind it gives an empty port, the same as no colon. Without // there is
  // no host, and all that follows the scheme is the path.
  const Case cases[] = {
      {"HTTPS://Api.Example:8443/v1?x#f", "https", "Api.Example", "8443", "/v1"},
      {"http://u:p:q@h/", "http", "h", "", "/"},
      {"http://h:", "http", "h", "", ""},
      {"http://[::1]:80", "http", "::1", "80", "", true},
      {"http://[::ffff:192.0.2.1]/", "http", "::ffff:192.0.2.1", "", "/", true},
      {"http://[1:2:3:4:5:6:7::]", "http", "1:2:3:4:5:6:7::", "", "", true},
      {"mailto:a@b", "mailto", "", "", "a@b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<ParsedURL> u = parseURL(c.url);
    // Has to be an ASSERT, since the lines below read through u and need a value. It leaves the
    // whole test, so the rows after a failing one do not run.
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->ipv6, c.ipv6);
  }
}

TEST(ParseURL, Errors) {
  struct Case {
    std::string url, want;
  };
  // The exact message is compared because it tells which rule refused the text: a space is
  // reported against the URL as a whole, a < in the host against the host name.
  const Case cases[] = {
      {"//h/", "missing protocol scheme"},
      {"http://h /", "invalid character in URL"},
      {"http://h/%zz", "invalid URL escape"},
      {"http://h<x>/", "invalid character in host name"},
      {"http://h:8o/", "invalid port"},
      {"http://[::1/", "missing ']' in host"},
      {"http://[::1]x/", "invalid character after host"},
      // Brackets hold an IPv6 address and nothing else.
      {"http://[beef]/", "invalid IPv6 host"},
      {"http://[]/", "invalid IPv6 host"},
      {"http://[1.2.3.4]/", "invalid IPv6 host"},
      {"http://[:::]/", "invalid IPv6 host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<ParsedURL> u = parseURL(c.url);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message(), c.want);
  }
}

TEST(IsIPv6Address, Cases) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7::", true},
      {"::2:3:4:5:6:7:8", true},
      {"FFFF::abcd", true},
      {"::ffff:1.2.3.4", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"beef", false},
      {"", false},
      {"1:2:3:4:5:6:7", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1::2::3", false},
      {"1:2:3:4:5:6:7::8", false},
      {":1::", false},
      {"1:", false},
      {"12345::", false},
      {"::g", false},
      {"1.2.3.4", false},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"::1.2.3", false},
      {"::256.1.1.1", false},
      {"::1.2.3.04", false},
      {"::1.2.3.4:5", false},
      {"::1%25eth0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isIPv6Address(c.text), c.want);
  }
}

TEST(ParsePort, Values) {
  struct Case {
    std::string text;
    // Zero is a valid port here, so a refusal needs nullopt to be told apart from it.
    std::optional<int> want;
  };
  // One sign may come first, and the range 0 to 65535 applies to the signed value: -0 is 0, -1 is
  // refused. Spaces are not trimmed.
  const Case cases[] = {
      {"0", 0},
      {"80", 80},
      {"65535", 65535},
      {"0000000000080", 80},  // leading zeros do not count towards the limit
      {"+443", 443},
      {"-0", 0},
      {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt},  // no overflow on the way
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8o", std::nullopt},
      {"0x50", std::nullopt},
      {"\xd9\xa8", std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePort(c.text), c.want);
  }
}

TEST(PercentEncode, LettersDigitsAndTheKeptBytesStay) {
  struct Case {
    std::string in;
    std::string_view kept;
    std::string want;
  };
  constexpr std::string_view kUnreserved = "-._~";
  // Escaping works on bytes, not characters: the two bytes C3 A9 of one letter become %C3%A9, with
  // upper-case hex digits. The % itself is escaped too, so that decoding gives back the same text.
  const Case cases[] = {
      {"tn-abc_1.x~", kUnreserved, "tn-abc_1.x~"},
      {"a/b", kUnreserved, "a%2Fb"},
      {"../x", kUnreserved, "..%2Fx"},
      {"a?b#c%d", kUnreserved, "a%3Fb%23c%25d"},
      {"sp ace", kUnreserved, "sp%20ace"},
      {"caf\xC3\xA9", kUnreserved, "caf%C3%A9"},
      {std::string("nul\0", 4), kUnreserved, "nul%00"},
      {"", kUnreserved, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentEncode(c.in, c.kept), c.want);
  }
}

TEST(PercentDecode, EscapesBecomeBytesAndABadOneFails) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Hex digits of either case are read, and + stays a plus instead of turning into a space. One
  // bad escape fails the whole text: in %%41 the first % is followed by %4, which is not two hex
  // digits.
  const Case cases[] = {
      {"tn-abc", "tn-abc"},
      {"a%2Fb", "a/b"},
      {"%2f%2F", "//"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"nul%00", std::string("nul\0", 4)},
      {"a+b c", "a+b c"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"a%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%%41", std::nullopt},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Comparing optionals keeps the empty string, a good result for empty input, apart from a
    // failure.
    EXPECT_EQ(percentDecode(c.in), c.want);
  }
}

}  // namespace
}  // namespace bgt
