// Reading JSON with a cap on nesting: the cap's boundary for the parsed value
// and for a parse through an event handler.
#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace bgt {
namespace {

// Repeats open and close around inner: nested(2, "[", "1", "]") gives "[[1]]". Any nesting inside
// inner comes on top of levels.
std::string nested(int levels, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string s;
  for (int i = 0; i < levels; i++) s += open;
  s += inner;
  for (int i = 0; i < levels; i++) s += close;
  return s;
}

// Counts nothing and stops nothing: only the cap decides.
struct AcceptAll : nlohmann::json_sax<nlohmann::json> {
  // Returning true from an event tells the parser to go on; a false here would end the parse and
  // look like a refusal by the cap.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Makes a syntax error come out as a false result from the parse.
    return false;
  }
};

TEST(JsonDepth, TheCapIsTheDeepestLevelAccepted) {
  struct Case {
    std::string name, text;
    int cap;
    bool ok;
  };
  // A scalar has depth 0 and each open bracket or brace adds one. The object rows wrap four levels
  // around an inner "{}", which makes five, so a cap of 5 accepts the text and a cap of 4 refuses
  // it.
  const Case cases[] = {
      {"scalar", "1", 0, true},
      {"one level over a cap of 0", "[]", 0, false},
      {"arrays at the cap", nested(4, "[", "", "]"), 4, true},
      {"arrays with content at the cap", nested(4, "[", "1", "]"), 4, true},
      {"arrays one over", nested(5, "[", "", "]"), 4, false},
      {"objects at the cap", nested(4, "{\"a\":", "{}", "}"), 5, true},
      {"objects one over", nested(4, "{\"a\":", "{}", "}"), 4, false},
      {"brackets in strings do not count", "[\"[[[[[[\"]", 1, true},
      {"unclosed beyond the cap", std::string(100000, '['), 64, false},
      {"not JSON", "[1,]", 64, false},
      {"text after the value", "{} x", 64, false},
      {"empty", "", 64, false},
  };
  // The same text and cap go through both value types and the event handler, which must agree on
  // acceptance.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseJsonWithDepth(c.text, c.cap).has_value(), c.ok);
    EXPECT_EQ(parseJsonWithDepth<nlohmann::ordered_json>(c.text, c.cap).has_value(), c.ok);
    AcceptAll sax;
    bool parsed = false;
    try {
      parsed = saxParseWithDepth(c.text, sax, c.cap);
    } catch (const nlohmann::json::exception&) {
      parsed = false;
    }
    EXPECT_EQ(parsed, c.ok);
  }
}

TEST(JsonDepth, TheValueIsTheParsedOne) {
  // The outer object, the array and the object inside it make three levels, so the cap of 3 is
  // just enough. The text has no spaces and its keys are already sorted, so dump can reproduce it
  // exactly.
  auto v = parseJsonWithDepth(R"({"a":[1,{"b":null}],"c":"d"})", 3);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->dump(), R"({"a":[1,{"b":null}],"c":"d"})");
}

}  // namespace
}  // namespace bgt
