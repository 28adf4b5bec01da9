// The decoder's JSON reader and member readers: numbers as doubles, duplicate
// members, nesting depth, the integer rule and the header pairs.

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame_decode_internal.h"
#include "support/text.h"

namespace bgt {
namespace {

using nlohmann::json;
using test::rep;

// The member "x" of a parsed object, so that values are read exactly as the
// decoder reads them.
json x(const std::string& valueText) {
  // The value is wrapped in an object because parseJSON refuses any other top-level value.
  Result<json> obj = parseJSON(R"({"x":)" + valueText + "}");
  // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failure the
  // caller gets a null json.
  EXPECT_TRUE(obj.ok()) << valueText;
  return obj.ok() ? member(*obj, "x") : json();
}

// Covers what parseJSON accepts and which of its three messages a refusal carries.
TEST(ParseJSON, Outcomes) {
  struct Case {
    std::string name;
    std::string payload;
    std::string err;  // empty: valid
  };
  // Size is judged before syntax: 70000 bytes of 0xff are reported as too large, not as bad JSON.
  // "{}" plus 65534 spaces is exactly 65536 bytes and passes. For depth the outer object counts as
  // a level, so 511 arrays inside it reach the allowed 512 and 512 arrays are one too many. A
  // number too large for a double is refused, while one too small for it is accepted.
  const std::vector<Case> cases = {
      {"empty object", "{}", ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", ""},
      {"byte-order mark not at the start", " \xEF\xBB\xBF{}", "bad json"},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", "bad json"},
      {"invalid UTF-8 in a string", "{\"a\":\"\xED\xA0\x80\"}", "bad json"},
      {"overlong form", "{\"a\":\"\xC0\x80\"}", "bad json"},
      {"1e400", R"({"a":1e400})", "bad json"},
      {"-1e400", R"({"a":-1e400})", "bad json"},
      {"1e30 written as digits", R"({"a":1000000000000000000000000000000})", ""},
      {"smallest subnormal and below", R"({"a":5e-324,"b":1e-400})", ""},
      {"leading zero", R"({"a":01})", "bad json"},
      {"NaN", R"({"a":NaN})", "bad json"},
      {"single quotes", "{'a':1}", "bad json"},
      {"trailing comma", R"({"a":1,})", "bad json"},
      {"two values", "{}{}", "bad json"},
      {"NUL after the value", std::string("{}\0", 3), "bad json"},
      {"raw control character in a string", "{\"a\":\"\x01\"}", "bad json"},
      {"true", "true", "json must be an object"},
      {"number", "1", "json must be an object"},
      {"array of objects", "[{}]", "json must be an object"},
      {"64 KiB", "{}" + rep(" ", 65534), ""},
      {"64 KiB + 1", "{}" + rep(" ", 65535), "json frame too large"},
      {"over 64 KiB and not JSON either", rep("\xff", 70000), "json frame too large"},
      {"depth 512", rep("[", 511).insert(0, "{\"a\":") + rep("]", 511) + "}", ""},
      {"depth 513", rep("[", 512).insert(0, "{\"a\":") + rep("]", 512) + "}", "bad json"},
      {"deep objects", rep("{\"a\":", 600) + "1" + rep("}", 600), "bad json"},
      {"unclosed deep nesting", "{\"a\":" + rep("[", 30000), "bad json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json> got = parseJSON(c.payload);
    if (c.err.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
      // The check above is an EXPECT, so the result may still be a failure and must not be
      // dereferenced without this test.
      if (got.ok()) {
        EXPECT_TRUE(got->is_object());
      }
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// Each number becomes a double, also inside arrays and also when it is written as an integer.
TEST(ParseJSON, NumbersAreDoubles) {
  Result<json> obj = parseJSON(
      R"({"i":1,"n":-7,"u":18446744073709551615,"big":1000000000000000000000000000000,"f":0.5,"a":[2]})");
  ASSERT_TRUE(obj.ok());
  EXPECT_TRUE((*obj)["i"].is_number_float());
  EXPECT_TRUE((*obj)["n"].is_number_float());
  EXPECT_TRUE((*obj)["u"].is_number_float());
  EXPECT_TRUE((*obj)["a"][0].is_number_float());
  EXPECT_EQ((*obj)["big"].get<double>(), 1e30);
  // 2^64 - 1 has no exact double. The parsed value and this literal both round to 2^64, so they
  // compare equal.
  EXPECT_EQ((*obj)["u"].get<double>(), 18446744073709551615.0);
}

// A later member replaces the earlier one whatever their types: "b" goes from an object to an
// array to null, and nothing of the first two is left. The size of 2 shows that no duplicate is
// kept beside it.
TEST(ParseJSON, LaterDuplicateWins) {
  Result<json> obj = parseJSON(R"({"a":1,"b":{"c":1},"a":"two","b":[3],"b":null})");
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ((*obj)["a"], "two");
  EXPECT_TRUE((*obj)["b"].is_null());
  EXPECT_EQ(obj->size(), 2u);
}

TEST(JsInt, Values) {
  struct Case {
    std::string text;
    std::optional<int32_t> want;
  };
  // A number with a fraction, or a value that is not a number, gives nullopt. A whole number
  // outside int32 gives INT32_MIN whatever its sign, so INT32_MIN may stand for itself or for an
  // overflow. 4294967496 is 2^32 + 200: wrapped to 32 bits it would read as 200 and could pass for
  // an ordinary value.
  const std::vector<Case> cases = {
      {"1", 1},
      {"1.0", 1},
      {"1e2", 100},
      {"-0", 0},
      {"-0.0", 0},
      {"100.000", 100},
      {"1.5", std::nullopt},
      {"-1.5", std::nullopt},
      {"1e-300", std::nullopt},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"1e300", INT32_MIN},
      {"-1e300", INT32_MIN},
      {"4294967496", INT32_MIN},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsInt(x(c.text)), c.want);
  }
  // An integer held as such (not as parsed) reads the same.
  EXPECT_EQ(jsInt(json(42)), 42);
}

// The limit is inclusive and counts UTF-16 units, not bytes. The four-byte character fits a limit
// of 2 and is refused at 1.
TEST(JsonStr, LimitsAndTypes) {
  struct Case {
    std::string text;
    size_t limit;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"("")", 0, true},
      {R"("ab")", 2, true},
      {R"("abc")", 2, false},
      {"\"\xF0\x9F\x98\x80\"", 2, true},
      {"\"\xF0\x9F\x98\x80\"", 1, false},
      {"\"\xC3\xA9\xC3\xA9\"", 2, true},  // 4 bytes, 2 units
      {R"("\ud83d\ude00")", 2, true},     // escaped surrogate pair: one character, 2 units
      {"1", 10, false},
      {"null", 10, false},
      {"[\"a\"]", 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = jsonStr(x(c.text), "thing", c.limit);
    EXPECT_EQ(got.ok(), c.ok);
    if (!got.ok()) {
      // The message is built from the name given by the caller and is the same for a wrong type
      // and for too long a string.
      EXPECT_EQ(got.error().message(), "bad thing");
    }
  }
  Result<json> obj = parseJSON("{}");
  ASSERT_TRUE(obj.ok());
  // A missing member ends in the same kind of error as a member of the wrong type, so a caller
  // needs no separate test for presence.
  Result<std::string> absent = jsonStr(member(*obj, "missing"), "name", 10);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "bad name");
}

TEST(JsonHeaders, Shapes) {
  struct Case {
    std::string text;
    std::string err;  // empty: valid
    HeaderPairs want;
  };
  // Names and values are taken as they are: case, repeats, empty strings, a newline and a NUL all
  // pass, so this step does not check that a header is valid for HTTP. One bad pair refuses the
  // whole list, as the last row shows.
  const std::vector<Case> cases = {
      {"[]", "", {}},
      {R"([["a","1"],["A","2"],["a",""],["",""]])",
       "",
       {{"a", "1"}, {"A", "2"}, {"a", ""}, {"", ""}}},
      {R"([["bad name\n","x\u0000y"]])", "", {{"bad name\n", std::string("x\0y", 3)}}},
      {"null", "headers must be an array", {}},
      {R"({"a":"b"})", "headers must be an array", {}},
      {R"("a: b")", "headers must be an array", {}},
      {R"([["a","b","c"]])", "header must be a [name, value] pair", {}},
      {R"([["a",1]])", "header must be a [name, value] pair", {}},
      {R"([[null,"a"]])", "header must be a [name, value] pair", {}},
      {R"([[]])", "header must be a [name, value] pair", {}},
      {R"([["a","b"],{"a":"b"}])", "header must be a [name, value] pair", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<HeaderPairs> got = jsonHeaders(x(c.text));
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(JsonHeaders, SizeIsCountedInUnitsOverAllPairs) {
  // 4 pairs of 4096 units each: exactly at the limit; one more unit is over.
  std::string pairs;
  // 96 units of name and 4000 of value make 4096 a pair, 16384 in all. The brackets, quotes and
  // commas are not counted.
  for (int i = 0; i < 4; i++) {
    if (i) pairs += ",";
    pairs += R"([")" + rep("n", 96) + R"(",")" + rep("v", 4000) + R"("])";
  }
  EXPECT_TRUE(jsonHeaders(x("[" + pairs + "]")).ok());
  // The fifth pair has an empty name and a one-character value, which brings the total to 16385.
  Result<HeaderPairs> over = jsonHeaders(x("[" + pairs + R"(,["","1"]])"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "headers too large");
}

TEST(NeedSid, Rule) {
  struct Case {
    uint32_t sid;
    bool connectionLevel;
    std::string err;
  };
  // Connection-level frames must carry stream id 0 and all others a nonzero id, up to the largest
  // 32-bit value.
  const std::vector<Case> cases = {
      {0, true, ""},
      {1, true, "control frame on a stream"},
      {0xffffffff, true, "control frame on a stream"},
      {0, false, "stream frame on stream 0"},
      {1, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sid << " " << c.connectionLevel);
    Status s = needSid(c.sid, c.connectionLevel);
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.err);
  }
}

}  // namespace
}  // namespace bgt
