// The UTF-8 helpers the protocol counts and cleans text with: lengths in UTF-16
// units, the character-safe cut, and the strict and repairing conversions.

#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/text.h"

namespace bgt {
namespace {

using test::kAstral;
using test::rep;

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(JsLen, Units) {
  struct Case {
    std::string name;
    std::string text;
    size_t want;
  };
  // Characters up to U+FFFF take one UTF-16 unit and those above take two, so the mixed row is 1 +
  // 1 + 2 + 1 = 5. A byte that belongs to no valid sequence counts as one unit, which is why ED A0
  // 80 gives three. Some literals are split because a hex escape would otherwise take a following
  // b as one more digit.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ASCII", "hello", 5},
      {"two-byte", "\xC3\xA9", 1},
      {"three-byte", "\xE2\x82\xAC", 1},
      {"U+FFFF", "\xEF\xBF\xBF", 1},
      {"U+10000", "\xF0\x90\x80\x80", 2},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 2},
      {"mixed", "a\xC3\xA9" + std::string(kAstral) + "b", 5},
      {"invalid byte",
       "a\xff"
       "b",
       3},
      {"truncated sequence is one unit per byte", "\xE2\x82", 2},
      {"encoded surrogate is three units", "\xED\xA0\x80", 3},
      {"NUL", std::string("\0", 1), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsLen(c.text), c.want);
  }
}

TEST(JsSlice, CutsOnCharacterBoundaries) {
  struct Case {
    std::string name;
    std::string text;
    size_t limit;
    std::string want;
  };
  // The limit counts UTF-16 units, and a character that would pass it is dropped whole: with limit
  // 2, the letter a uses one unit and the next character needs two, so only a is left. 101 astral
  // characters are 202 units and come down to 100 of them. Malformed bytes are cut but not
  // repaired.
  const std::vector<Case> cases = {
      {"within the limit", "abc", 3, "abc"},
      {"empty", "", 0, ""},
      {"limit 0", "abc", 0, ""},
      {"ASCII cut", rep("a", 250), 200, rep("a", 200)},
      {"astral fits exactly", rep(kAstral, 100), 200, rep(kAstral, 100)},
      {"astral cut", rep(kAstral, 101), 200, rep(kAstral, 100)},
      {"astral would pass by one", "a\xF0\x9F\x98\x80", 2, "a"},
      {"two-byte characters are one unit", rep("\xC3\xA9", 5), 3, rep("\xC3\xA9", 3)},
      {"invalid bytes kept, one unit each",
       "\xff\xfe"
       "abc",
       3,
       "\xff\xfe"
       "a"},
      {"truncated sequence kept byte by byte",
       "\xE2\x82"
       "x",
       2, "\xE2\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsSlice(c.text, c.limit), c.want);
  }
}

TEST(ByteSlice, CutsOnCharacterBoundaries) {
  struct Case {
    std::string name;
    std::string text;
    size_t limit;
    std::string want;
  };
  // Here the limit counts bytes. With limit 3, the cut in ab C3 A9 would fall between C3 and A9,
  // so it moves back to 2. A character whose last byte lies just inside the limit stays: one byte
  // plus four make 5.
  const std::vector<Case> cases = {
      {"within the limit", "abc", 3, "abc"},
      {"limit 0", "abc", 0, ""},
      {"ASCII cut", rep("a", 130), 123, rep("a", 123)},
      {"cut before a character that starts at the limit", "ab\xC3\xA9", 2, "ab"},
      {"cut inside a two-byte character backs up", "ab\xC3\xA9", 3, "ab"},
      {"cut inside a four-byte character backs up", "a\xF0\x9F\x98\x80", 4, "a"},
      {"a whole character at the end stays",
       "a\xF0\x9F\x98\x80"
       "b",
       5, "a\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(byteSlice(c.text, c.limit), c.want);
  }
}

TEST(FatalUTF8, Validity) {
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
    // Compared only when ok is true; refused rows leave it empty.
    std::string want;
  };
  // Just one byte-order mark is removed, and only at the very start; a second one is text.
  // Overlong forms are refused even though they would decode: C0 AF spells 2F, a slash, in two
  // bytes. F4 90 80 80 would be U+110000, one past the last code point.
  const std::vector<Case> cases = {
      {"empty", "", true, ""},
      {"ASCII", "abc", true, "abc"},
      {"all widths", "a\xC3\xA9\xE2\x82\xAC" + std::string(kAstral), true,
       "a\xC3\xA9\xE2\x82\xAC" + std::string(kAstral)},
      {"byte-order mark removed", "\xEF\xBB\xBFx", true, "x"},
      {"only a byte-order mark", "\xEF\xBB\xBF", true, ""},
      {"second byte-order mark stays", "\xEF\xBB\xBF\xEF\xBB\xBFx", true, "\xEF\xBB\xBFx"},
      {"byte-order mark later stays", "x\xEF\xBB\xBF", true, "x\xEF\xBB\xBF"},
      {"encoded U+FFFD", kFFFD, true, kFFFD},
      {"lone continuation", "\x80", false, ""},
      {"C3 28", "\xC3\x28", false, ""},
      {"overlong two-byte", "\xC0\xAF", false, ""},
      {"overlong three-byte", "\xE0\x80\xAF", false, ""},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false, ""},
      {"surrogate", "\xED\xA0\x80", false, ""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, ""},
      {"F5", "\xF5\x80\x80\x80", false, ""},
      {"truncated at the end", "ab\xF0\x9F\x98", false, ""},
      {"FF", "\xff", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> got = fatalUTF8(c.bytes);
    // Stops the test when the verdict is wrong, so the if below skips only rows that were rightly
    // refused.
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LossyUTF8, Repairs) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // Each bad byte gets its own U+FFFD, not each broken sequence: E2 82 followed by A gives two of
  // them and then the A, which is not lost. Unlike in fatalUTF8, a leading byte-order mark is
  // kept.
  const std::vector<Case> cases = {
      {"valid", "a\xC3\xA9" + std::string(kAstral), "a\xC3\xA9" + std::string(kAstral)},
      {"one bad byte",
       "a\xff"
       "b",
       "a" + kFFFD + "b"},
      {"truncated sequence then ASCII",
       "\xE2\x82"
       "A",
       kFFFD + kFFFD + "A"},
      {"encoded surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"encoded U+FFFD kept", "x" + kFFFD, "x" + kFFFD},
      {"overlong", "\xC0\x80", kFFFD + kFFFD},
      {"truncated at the end", "ok\xF0\x9F\x98", "ok" + kFFFD + kFFFD + kFFFD},
      {"byte-order mark kept", "\xEF\xBB\xBF\xff", "\xEF\xBB\xBF" + kFFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = lossyUTF8(c.bytes);
    EXPECT_EQ(got, c.want);
    // Whatever went in, the repaired text has to pass the strict check.
    EXPECT_TRUE(fatalUTF8(got).has_value());
  }
}

// Equal data pointers prove that the result is a view of the input itself and not a copy with
// equal bytes. A caller must therefore keep the input alive for as long as it uses the view, even
// though it also passed a scratch string.
TEST(LossyUTF8, ValidInputIsNotCopied) {
  const std::string text = "valid \xC3\xA9 text";
  std::string scratch;
  std::string_view got = lossyUTF8(text, scratch);
  EXPECT_EQ(got.data(), text.data());
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(scratch.empty());
}

}  // namespace
}  // namespace bgt
