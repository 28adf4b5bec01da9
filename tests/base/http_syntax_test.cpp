// The header name and value checks that guard what is written into a request
// or a response.
#include "base/http_syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace bgt {
namespace {

TEST(ValidHeaderName, TokenCharactersOnly) {
  EXPECT_TRUE(validHeaderName("!#$%&'*+-.^_|~`09azAZ"));
  EXPECT_TRUE(validHeaderName("x"));
  EXPECT_FALSE(validHeaderName(""));
  for (char c : std::string("\"(),/:;<=>?@[\\]{} \t\r\n\x7f\x80\xff")) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c)));
    EXPECT_FALSE(validHeaderName(std::string("a") + c));
  }
  EXPECT_FALSE(validHeaderName(std::string("a\0", 2)));
}

TEST(ValidHeaderValue, NoControlBytesButTab) {
  struct Case {
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"a\tb c", true},
      {"\x80\xff caf\xc3\xa9", true},  // bytes from 0x80 up pass, valid UTF-8 or not
      {" !~", true},
      {"a\rb", false},
      {"a\nb", false},
      {"\x1f", false},
      {"\x7f", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(validHeaderValue(c.value), c.want);
  }
}

}  // namespace
}  // namespace bgt
