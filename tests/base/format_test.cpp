/*
 * Checks fmt's verbs by comparing finished strings. The calls run while the table is built, so the
 * loop only compares results and names the row that failed. Too few arguments must leave a visible
 * marker in the text, and a uint8_t under %x must print as a number, not as a character.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace bgt {
namespace {

TEST(Format, Verbs) {
  struct Case {
    std::string name, got, want;
  };
  const Case cases[] = {
      {"text", fmt("a %s b", "x"), "a x b"},
      {"int", fmt("%d/%d", -5, uint32_t(7)), "-5/7"},
      {"one decimal", fmt("%.1f", 12.345), "12.3"},
      {"hex of a byte", fmt("0x%x", uint8_t(0xff)), "0xff"},
      {"hex without leading zeros", fmt("0x%x", 4), "0x4"},
      {"quoted", fmt("%q", std::string("a\"b\\\n\x01")), "\"a\\\"b\\\\\\n\\x01\""},
      {"quoted keeps printable unicode", fmt("%q", "\xE2\x80\xA6"), "\"\xE2\x80\xA6\""},
      {"quoted escapes invalid bytes", fmt("%q", "\xff"), "\"\\xff\""},
      {"plain value", fmt("%v %v", Error("boom"), true), "boom true"},
      {"indexed", fmt("%[2]s-%[1]s", "a", "b"), "b-a"},
      {"percent", fmt("100%%"), "100%"},
      {"missing argument", fmt("%s %s", "a"), "a %!s(MISSING)"},
      {"double plain", fmt("%v", 1.5), "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace bgt
