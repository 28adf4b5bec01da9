// The line editor through a scripted terminal: keystroke chunks in, the line
// or error out, and exactly what was shown, in order with the mode changes.
#include "key/line_editor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "terminal/console_decode.h"

namespace bgt {
namespace {

// One read: the chunk, and whether the read also fails.
struct Read {
  std::string chunk;
  bool fails = false;
};

// A terminal that plays back reads and records every call as one transcript:
// "raw", "restore", "close", and shown text as it was written.
class ScriptedTerminal : public terminal {
 public:
  ScriptedTerminal(std::vector<Read> reads, bool rawFails)
      : reads_(std::move(reads)), rawFails_(rawFails) {}

  // No expected transcript contains "<close>", so an editor that closed the terminal it was lent
  // would fail every row.
  void close() override { transcript_ += "<close>"; }
  Status makeRaw() override {
    // Returns before recording, so a transcript without "<raw>" means that raw mode was not
    // entered.
    if (rawFails_) return Error("not a console");
    transcript_ += "<raw>";
    return {};
  }
  Status read(std::string& chunk) override {
    chunk.clear();
    if (next_ >= reads_.size()) {
      // The script ran out: a real console would block; fail loudly instead.
      ADD_FAILURE() << "the editor read past the end of the script";
      // The error gives the editor a reason to stop, so the test can end after the failure is
      // recorded.
      return errEOF();
    }
    const Read& r = reads_[next_++];
    // The chunk is filled in before the failure is returned, so one read can deliver both. The
    // editor must use the bytes even when the status is an error: "ab" with a failure still yields
    // the line "ab".
    chunk = r.chunk;
    if (r.fails) return Error("read: input/output error");
    return {};
  }
  void restore() override { transcript_ += "<restore>"; }
  void write(std::string_view text) override { transcript_.append(text); }

  const std::string& transcript() const { return transcript_; }

 private:
  std::vector<Read> reads_;
  size_t next_ = 0;
  bool rawFails_;
  std::string transcript_;
};

enum class Want { Line, Interrupted, Eof };

TEST(ReadTerminalLine, Keystrokes) {
  struct Case {
    const char* name;
    std::vector<Read> reads;
    bool hide;
    Want want;
    std::string line;
    std::string transcript;  // after "<raw>P>" unless raw mode fails
    bool rawFails = false;
  };
  // Backspace is shown as "\b \b": one step left, a blank over the character, one step left again.
  // It removes a whole character, so the three bytes of a euro sign go with a single such
  // sequence. Ctrl-D goes by what is in the line at that moment: after "a" and Backspace the line
  // is empty and it means end of input, after "ab" it means Enter. The echo keeps the blanks as
  // typed, while the returned line is trimmed. Without raw mode the line feed is still written,
  // but neither the echo nor "<restore>".
  const Case cases[] = {
      {"a b Backspace c Enter",
       {{"a"}, {"b"}, {"\x7f"}, {"c"}, {"\r"}},
       false,
       Want::Line,
       "ac",
       "ab\b \bc<restore>\n"},
      {"Ctrl-H is Backspace too", {{"ab\x08\n"}}, false, Want::Line, "a", "ab\b \b<restore>\n"},
      {"Backspace on an empty line shows nothing",
       {{"\x7f\x08"}, {"x\r"}},
       false,
       Want::Line,
       "x",
       "x<restore>\n"},
      {"hidden entry shows nothing, Backspace still deletes",
       {{"se"}, {"cret"}, {"\x7f"}, {"\r"}},
       true,
       Want::Line,
       "secre",
       "<restore>\n"},
      {"blanks around the line go, inside they stay",
       {{"  a b \xc2\xa0\r"}},
       false,
       Want::Line,
       "a b",
       "  a b \xc2\xa0<restore>\n"},
      {"line feed ends the line", {{"k\n"}}, false, Want::Line, "k", "k<restore>\n"},
      {"Ctrl-D first is end of input", {{"\x04"}}, false, Want::Eof, "", "<restore>\n"},
      {"Ctrl-D after text is Enter", {{"ab\x04"}}, false, Want::Line, "ab", "ab<restore>\n"},
      {"Ctrl-D after a deleted character is end of input",
       {{"a\x7f\x04"}},
       false,
       Want::Eof,
       "",
       "a\b \b<restore>\n"},
      {"Ctrl-C restores, then the line feed",
       {{"ab"}, {"\x03"}},
       false,
       Want::Interrupted,
       "",
       "ab<restore>\n"},
      {"Ctrl-C in hidden entry", {{"bgt_secret\x03"}}, true, Want::Interrupted, "", "<restore>\n"},
      {"pasted chunk: the rest after Enter is dropped",
       {{"first\rsecond\r"}},
       false,
       Want::Line,
       "first",
       "first<restore>\n"},
      {"tab and escape are ignored, what follows is typed",
       {{"a\tb\x1b[Cc\r"}},
       false,
       Want::Line,
       "ab[Cc",
       "ab[Cc<restore>\n"},
      {"multi-byte characters and Backspace over one",
       {{"\xc3\xa9\xe2\x82\xac\x7f!\r"}},
       false,
       Want::Line,
       "\xc3\xa9!",
       "\xc3\xa9\xe2\x82\xac\b \b!<restore>\n"},
      {"an invalid byte counts as U+FFFD",
       {{"a\xff\r"}},
       false,
       Want::Line,
       "a\xef\xbf\xbd",
       "a\xef\xbf\xbd<restore>\n"},
      {"read failure after text returns the text",
       {{"ab", true}},
       false,
       Want::Line,
       "ab",
       "ab<restore>\n"},
      {"read failure with nothing typed is end of input",
       {{"", true}},
       false,
       Want::Eof,
       "",
       "<restore>\n"},
      {"empty chunks are waited through",
       {{""}, {""}, {"z\r"}},
       false,
       Want::Line,
       "z",
       "z<restore>\n"},
      {"no raw mode: no echo, no restore", {{"abc\x7f\n"}}, false, Want::Line, "ab", "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTerminal t(c.reads, c.rawFails);
    Result<std::string> got = readTerminalLine(t, "P>", c.hide);
    // A failure is checked by kind and by message, since callers tell Ctrl-C from end of input by
    // the kind.
    switch (c.want) {
      case Want::Line:
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, c.line);
        break;
      case Want::Interrupted:
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error().is(ErrorKind::Interrupted));
        EXPECT_EQ(got.error().message(), "interrupted");
        break;
      case Want::Eof:
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error().is(ErrorKind::Eof));
        EXPECT_EQ(got.error().message(), "EOF");
        break;
    }
    // One comparison of the whole transcript also fixes the order: the terminal is restored before
    // the final line feed, for Ctrl-C and read failures as well.
    EXPECT_EQ(t.transcript(), (c.rawFails ? "P>" : "<raw>P>") + c.transcript);
  }
}

// Console input as the Windows console delivers it: UTF-16 units, decoded by
// the terminal with a high surrogate carried to the next read.
class Utf16Terminal : public terminal {
 public:
  explicit Utf16Terminal(std::vector<std::u16string> reads) : reads_(std::move(reads)) {}
  void close() override {}
  Status makeRaw() override { return {}; }
  Status read(std::string& chunk) override {
    if (next_ >= reads_.size()) {
      ADD_FAILURE() << "read past the end of the script";
      chunk.clear();
      return errEOF();
    }
    // Units left over from one read stay in pending_ and go in with the next. A read that ends in
    // a high surrogate thus yields the text before it, and the character follows once its other
    // half is there.
    chunk = decodeConsoleUnits(pending_, reads_[next_++]);
    return {};
  }
  void restore() override {}
  void write(std::string_view text) override { shown_.append(text); }
  const std::string& shown() const { return shown_; }

 private:
  std::vector<std::u16string> reads_;
  size_t next_ = 0;
  std::u16string pending_;
  std::string shown_;
};

TEST(ReadTerminalLine, CharacterBeyondBmpSplitAcrossReadsArrivesWhole) {
  // D83D and DE00 together are U+1F600, in UTF-8 the bytes F0 9F 98 80. The first read ends
  // between the two halves.
  Utf16Terminal t({u"a\xd83d", u"\xde00", u"b\r"});
  Result<std::string> got = readTerminalLine(t, "", false);
  ASSERT_TRUE(got.ok());
  // The literal is split because "b" is a hex digit and would be taken into the \x80 before it.
  EXPECT_EQ(*got,
            "a\xf0\x9f\x98\x80"
            "b");
  // The echo shows the character once, whole, when its second half came.
  EXPECT_EQ(t.shown(),
            "a\xf0\x9f\x98\x80"
            "b\n");
}

TEST(TrimUnicodeSpace, UnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  // The no-break space is two bytes and the ideographic space three, so trimming has to go by
  // characters, not by bytes. Blanks inside the text stay, and the lone \xff is kept while the
  // blank after it goes.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  bgt_x  ", "bgt_x"},
      {"\xe3\x80\x80key\xc2\xa0", "key"},  // ideographic space, no-break space
      {"a b", "a b"},
      {"\xff ", "\xff"},  // invalid bytes are not white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimUnicodeSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace bgt
