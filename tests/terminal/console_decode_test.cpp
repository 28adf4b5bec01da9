// The pure pieces of the terminals: UTF-16 console input with a surrogate pair
// split between reads, and UTF-8 terminal input split inside a character.
#include "terminal/console_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bgt {
namespace {

// Two tables of cases drive decodeConsoleUnits and completeUtf8Prefix without a console. In the
// first test one pending string lives through all reads of a case, so both the text of each read
// and the unit left over at the end are compared. The second test compares a byte count: how much
// of a buffer can be passed on before a last character that is still incomplete.
TEST(DecodeConsoleUnits, CarriesHighSurrogateToNextRead) {
  struct Case {
    const char* name;
    std::vector<std::u16string> reads;
    std::vector<std::string> want;  // the text of each read
    std::u16string pendingAfter;
  };
  const Case cases[] = {
      {"plain text", {u"ab", u"c"}, {"ab", "c"}, u""},
      {"pair in one read", {u"a\xd83d\xde00"}, {"a\xf0\x9f\x98\x80"}, u""},
      {"pair split between reads", {u"a\xd83d", u"\xde00z"}, {"a", "\xf0\x9f\x98\x80z"}, u""},
      {"high surrogate alone in a read", {u"\xd83d", u"\xde00"}, {"", "\xf0\x9f\x98\x80"}, u""},
      {"high surrogate left at the end", {u"ab\xd83d"}, {"ab"}, u"\xd83d"},
      {"high surrogate followed by no low", {u"\xd83d", u"x"}, {"", "\xef\xbf\xbdx"}, u""},
      {"lone low surrogate", {u"\xde00x"}, {"\xef\xbf\xbdx"}, u""},
      {"two highs, the second carried", {u"\xd83d\xd83d"}, {"\xef\xbf\xbd"}, u"\xd83d"},
      {"empty read keeps the carried unit",
       {u"\xd83d", u"", u"\xde00"},
       {"", "", "\xf0\x9f\x98\x80"},
       u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, and the only state carried between its reads. In "pair split between
    // reads" the first call returns "a" and leaves d83d here; the second joins it to de00 and
    // returns the four-byte character before "z".
    std::u16string pending;
    std::vector<std::string> got;
    for (const std::u16string& r : c.reads) got.push_back(decodeConsoleUnits(pending, r));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(pending, c.pendingAfter);
  }
}

TEST(CompleteUtf8Prefix, HoldsBackOnlyAnIncompleteLastCharacter) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t want;
  };
  // Bytes that can no longer become a character count as done and are not held back: "a\xed\xa0"
  // gives 3, as ed allows only 80 to 9f next, while "a\xe2\x82" gives 1, as a third byte can still
  // complete it.
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"complete two-byte", "a\xc3\xa9", 3},
      {"lead of two-byte", "a\xc3", 1},
      {"two of three", "a\xe2\x82", 1},
      {"one of three", "\xe2", 0},
      {"three of four", "x\xf0\x9f\x98", 1},
      {"complete four-byte", "\xf0\x9f\x98\x80", 4},
      {"lone continuation byte", "a\x80", 2},
      {"invalid lead byte", "a\xff", 2},
      {"overlong lead", "a\xc0", 2},
      {"surrogate range is not a valid start", "a\xed\xa0", 3},
      {"beyond U+10FFFF is not a valid start", "a\xf4\x90", 3},
      {"too many continuation bytes", "a\xc3\xa9\xa9", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(completeUtf8Prefix(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace bgt
