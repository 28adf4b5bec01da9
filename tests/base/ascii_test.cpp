// The ASCII helpers: only A-Z fold, every other byte (UTF-8 included) is left
// as it is, and the trim takes the six ASCII spaces and nothing else.
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace bgt {
namespace {

TEST(Ascii, LowerAndEquals) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"HTTPS", "https"},
      {"Sec-WebSocket-Key", "sec-websocket-key"},
      {"@[`{", "@[`{"},                            // the neighbours of A-Z and a-z
      {"\xc3\x89T\xc3\xa9", "\xc3\x89t\xc3\xa9"},  // UTF-8 letters stay as they are
      {"\xe2\x84\xaa", "\xe2\x84\xaa"},            // the Kelvin sign is not "k"
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ascii::lower(c.in), c.want);
    EXPECT_TRUE(ascii::iequals(c.in, c.want));
    EXPECT_TRUE(ascii::iequals(c.want, c.in));
  }
  EXPECT_FALSE(ascii::iequals("abc", "abcd"));
  EXPECT_FALSE(ascii::iequals("\xc3\x89", "\xc3\xa9"));
  EXPECT_FALSE(ascii::iequals("@", "`"));
  EXPECT_FALSE(ascii::iequals("[", "{"));
}

TEST(Ascii, TrimAsciiSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" \t a b \r\n", "a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII space
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ascii::trimAsciiSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace bgt
