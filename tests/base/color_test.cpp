/*
 * Tests terminal colouring from the decision to the painted bytes. A parsed mode, the terminal
 * flag and two environment values decide whether colour is used at all. Separate helpers then pick
 * a colour for a status, wrap text in escape sequences and rewrite program messages, either as
 * whole strings or through a writer that sits in front of another one.
 */
#include "base/color.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bgt {
namespace {

// The match is exact and case-sensitive: "auto " would pass if the input were trimmed, and
// "nevermore" if only a prefix were compared.
TEST(Color, ParsesTheThreeModesOnly) {
  EXPECT_EQ(parseColorMode("auto"), ColorMode::Auto);
  EXPECT_EQ(parseColorMode("always"), ColorMode::Always);
  EXPECT_EQ(parseColorMode("never"), ColorMode::Never);
  for (const char* bad : {"", "Always", "yes", "on", "auto ", "nevermore"}) {
    EXPECT_EQ(parseColorMode(bad), std::nullopt) << bad;
  }
}

TEST(Color, Decision) {
  struct Case {
    const char* name;
    ColorMode mode;
    bool terminal;
    const char* noColor;  // "" when unset
    const char* term;     // "" when unset
    bool want;
  };
  // Always and Never settle the answer alone. Auto needs a terminal, an empty noColor and a term
  // that is neither empty nor exactly "dumb", so the Auto rows that expect false break one of
  // these conditions at a time.
  const Case cases[] = {
      {"auto on a terminal", ColorMode::Auto, true, "", "xterm-256color", true},
      {"auto into a pipe", ColorMode::Auto, false, "", "xterm-256color", false},
      {"NO_COLOR set", ColorMode::Auto, true, "1", "xterm", false},
      {"NO_COLOR set to anything", ColorMode::Auto, true, "0", "xterm", false},
      {"NO_COLOR empty counts as unset", ColorMode::Auto, true, "", "xterm", true},
      {"TERM dumb", ColorMode::Auto, true, "", "dumb", false},
      {"TERM unset", ColorMode::Auto, true, "", "", false},
      {"TERM only starting with dumb", ColorMode::Auto, true, "", "dumber", true},
      {"always into a pipe", ColorMode::Always, false, "", "", true},
      {"always beats NO_COLOR and TERM", ColorMode::Always, false, "1", "dumb", true},
      {"never on a terminal", ColorMode::Never, true, "", "xterm", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(useColor(c.mode, c.terminal, c.noColor, c.term), c.want) << c.name;
  }
}

TEST(Color, StatusColours) {
  struct Case {
    int status;
    std::string_view want;
  };
  // The colour follows the hundreds, with both edges of the range tested: 199 and 600 get none,
  // 200 and 599 do. The -200 row catches code that drops the sign.
  const Case cases[] = {
      {101, ""},           {199, ""},           {200, sgr::kGreen}, {204, sgr::kGreen},
      {299, sgr::kGreen},  {301, sgr::kCyan},   {304, sgr::kCyan},  {400, sgr::kYellow},
      {404, sgr::kYellow}, {499, sgr::kYellow}, {500, sgr::kRed},   {502, sgr::kRed},
      {599, sgr::kRed},    {0, ""},             {600, ""},          {-200, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(statusColor(c.status), c.want) << c.status;
  EXPECT_EQ(paint("200", sgr::kGreen), "\x1b[32m200\x1b[0m");
  // An empty colour must return the text bare, without even a reset sequence, so callers can pass
  // statusColor's result straight to paint.
  EXPECT_EQ(paint("101", statusColor(101)), "101");
}

TEST(Color, WarningsGetTheirWordPainted) {
  struct Case {
    std::string in, want;
  };
  // Only the word and its colon are painted; the program name before them and the message after
  // them stay plain.
  const std::string kWarn = "\x1b[33mwarning:\x1b[0m";
  const Case cases[] = {
      {"burrowgate: warning: x is plain http\n", "burrowgate: " + kWarn + " x is plain http\n"},
      {"burrowgate: warning: no line feed", "burrowgate: " + kWarn + " no line feed"},
      // Every line of a write is looked at, and only lines that start so.
      {"burrowgate: a\nburrowgate: warning: b\n\nburrowgate: warning: c\n",
       "burrowgate: a\nburrowgate: " + kWarn + " b\n\nburrowgate: " + kWarn + " c\n"},
      {"burrowgate: reconnected\n", "burrowgate: reconnected\n"},
      {"12:00:00 GET /burrowgate: warning: 200 1ms 0B\n",
       "12:00:00 GET /burrowgate: warning: 200 1ms 0B\n"},
      {" burrowgate: warning: x\n", " burrowgate: warning: x\n"},
      {"burrowgate: warning:x\n", "burrowgate: warning:x\n"},
      {"burrowgate: Warning: x\n", "burrowgate: Warning: x\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(colorWarnings(c.in), c.want) << c.in;
}

// The flag turns painting on. Only a leading "burrowgate: ", space included, counts, so the name
// in the usage line stays plain and "burrowgate:x" is left alone.
TEST(Color, FatalLinesGetTheProgramNamePainted) {
  EXPECT_EQ(colorFatal("burrowgate: Bad port 0\n\nUsage: burrowgate http <port>\n", true),
            "\x1b[31mburrowgate:\x1b[0m Bad port 0\n\nUsage: burrowgate http <port>\n");
  EXPECT_EQ(colorFatal("burrowgate: Bad port 0\n", false), "burrowgate: Bad port 0\n");
  EXPECT_EQ(colorFatal("Bad port 0\n", true), "Bad port 0\n");
  EXPECT_EQ(colorFatal("burrowgate:x\n", true), "burrowgate:x\n");
}

TEST(Color, WarningWriterPassesEveryWriteOn) {
  class Sink : public Writer {
   public:
    // Copies the bytes, since a string_view need not outlive the call, and keeps one entry per
    // write so that merged or split writes would fail the comparison.
    void write(std::string_view b) override { writes.emplace_back(b); }
    bool isTerminal() const override { return true; }
    std::vector<std::string> writes;
  };
  // Declared before the wrapper so that it is destroyed after it.
  Sink sink;
  WarningColorWriter w(sink);
  EXPECT_TRUE(w.isTerminal());
  w.write("burrowgate: warning: a\n");
  w.write("burrowgate: b\n");
  EXPECT_EQ(sink.writes, (std::vector<std::string>{
                             "burrowgate: \x1b[33mwarning:\x1b[0m a\n",
                             "burrowgate: b\n",
                         }));
}

}  // namespace
}  // namespace bgt
