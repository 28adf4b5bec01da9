/*
 * Runs the functions that make foreign text fit to show over tables of inputs: printableText puts
 * U+FFFD in place of control characters and malformed bytes, redactKeys hides what follows the key
 * prefix, and peerText is held to the effect of both. Every row runs under its own trace name, so
 * a failure tells which input broke.
 */
#include "base/printable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bgt {
namespace {

// One of these is expected per character or bad byte: C2 9B is a single C1 character and gives
// one, while FF C0 80 are three bad bytes and give three.
const std::string kFFFD = "\xEF\xBF\xBD";

// Texts a service, a visitor or a local server could choose to take over the
// user's terminal, and what a person is shown instead.
TEST(PrintableText, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The NUL row passes its length, 5, because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"plain", "/index.html?a=1&b=2", "/index.html?a=1&b=2"},
      {"printable UTF-8 stays", "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"},
      {"a forged second log line", "/x\r\n12:00:00 GET /admin 200 1ms 0B",
       "/x" + kFFFD + kFFFD + "12:00:00 GET /admin 200 1ms 0B"},
      {"terminal title", "\x1b]0;owned\x07", kFFFD + "]0;owned" + kFFFD},
      {"colour", "\x1b[31mred", kFFFD + "[31mred"},
      {"C1 escape introducer", "a\xC2\x9B" "31m", "a" + kFFFD + "31m"},
      {"every C1 and DEL", "\xC2\x80\xC2\x9F\x7F", kFFFD + kFFFD + kFFFD},
      {"U+00A0 is printable", "\xC2\xA0", "\xC2\xA0"},
      {"tab and NUL", std::string("a\tb\0c", 5), "a" + kFFFD + "b" + kFFFD + "c"},
      {"invalid bytes", "\xFF\xC0\x80", kFFFD + kFFFD + kFFFD},
      {"cut character", "ab\xE2\x80", "ab" + kFFFD + kFFFD},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = printableText(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(printableText(got), got) << "showing twice changes nothing";
  }
}

TEST(RedactKeys, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The hidden run ends at a comma, slash or space, so the text after a key stays readable.
  const std::vector<Case> cases = {
      {"a key", "bad key bgt_0123456789abcdef0123", "bad key bgt_[redacted]"},
      {"the offered subprotocol list",
       "unexpected subprotocol bgt-tunnel.v1, key.bgt_0123456789abcdef-_x, ver.0.1.0",
       "unexpected subprotocol bgt-tunnel.v1, key.bgt_[redacted], ver.0.1.0"},
      {"anything after the prefix", "bgt_", "bgt_[redacted]"},
      {"two keys", "bgt_a/bgt_b", "bgt_[redacted]/bgt_[redacted]"},
      {"already redacted", "bgt_[redacted] x", "bgt_[redacted] x"},
      {"other case is not the prefix", "BGT_API_KEY", "BGT_API_KEY"},
      {"no key", "close 1000 bye", "close 1000 bye"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactKeys(c.in), c.want);
  }
  // The key ends at the CR: CR and LF are not swallowed by the redaction, and each becomes one
  // U+FFFD.
  EXPECT_EQ(peerText("key.bgt_secret\r\n"), "key.bgt_[redacted]" + kFFFD + kFFFD);
}

}  // namespace
}  // namespace bgt
