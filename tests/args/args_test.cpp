/*
 * Tests the command-line parser, the API origin and tunnel domain helpers and the usage text by
 * comparing returned values and exact messages, without starting a process. The large ParseArgs
 * table passes whole command lines and states its results as Want records, while the later option
 * groups go through parseExtra, which puts a valid "http 80" in front so that the added words
 * decide the outcome. The usage tests walk both the printed lines and the option table, which ties
 * the help to what the parser accepts. The tests share only constants, so they can run in any
 * order.
 */
#include "args/args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/build_config.h"

namespace bgt {
namespace {

// Passed to each parse as the default API, so the expected origin does not depend on the build's
// own setting. It is already in normal form, which lets Want compare it unchanged.
const std::string kDefault = "https://api.example.test";
// Expected when a word that is not an option's value starts with "bgt_", and for the key options
// --token, --api-key and --key, with or without a value.
const std::string kLongKeyMsg =
    "Never pass the API key as an argument (it leaks into shell history and ps). Use BGT_API_KEY.";
// Expected when the key turns up as the value of another option, as in "--host bgt_x" or
// "--color=bgt_x".
const std::string kShortKeyMsg = "Never pass the API key as an argument. Use BGT_API_KEY.";

// Parses "http 80" followed by `extra`, under a trace that names `extra`'s
// words. With an `err`, expects exactly that usage error and gives nothing
// back; without one, expects success and gives the record.
std::optional<CliArgs> parseExtra(const std::vector<std::string>& extra, const std::string& err) {
  // These two words are a complete command line on their own, so an error has to come from
  // `extra`. Extra positionals land after the port, which is how "--inspect 4040" ends in the
  // usage message.
  std::vector<std::string> args = {"http", "80"};
  args.insert(args.end(), extra.begin(), extra.end());
  Result<CliArgs> got = parseArgs(args, kDefault);
  if (!err.empty()) {
    // ADD_FAILURE instead of an ASSERT macro, because those return without a value and so cannot
    // be used in a function that returns one. The branch also keeps error() from being called on a
    // result that holds a record.
    if (got.ok()) {
      ADD_FAILURE() << "parsed, but should fail with: " << err;
    } else {
      EXPECT_EQ(got.error().message(), err);
    }
    return std::nullopt;
  }
  EXPECT_TRUE(got.ok()) << got.error().message();
  // EXPECT_TRUE records the failure but goes on, so this return is what keeps value() from being
  // reached on a failed parse. The caller sees nullopt and moves on to its next case.
  if (!got.ok()) return std::nullopt;
  return std::move(got.value());
}

// The words of `extra`, each in brackets, for a trace.
std::string labelOf(const std::vector<std::string>& extra) {
  std::string label;
  for (const auto& a : extra) label += "[" + a + "] ";
  return label;
}

// Either an error message or the fields of the record that matter for the case.
struct Want {
  // Empty means the parse should succeed. When it is set, the table compares the message and
  // ignores the other fields, so fail() can leave them at their defaults.
  std::string err;
  std::string command = "http";
  // Zero is what help and version are expected to carry, as they take no port. An http case has to
  // set it, since "http 0" is refused.
  int port = 0;
  std::string host = "127.0.0.1";
  std::string api = kDefault;
  bool quiet = false;
  bool logJSON = false;
  // An empty name or tunnel stands for an option that was not given. The initializer belongs to
  // hostHeader alone.
  std::string name, tunnel, hostHeader = "rewrite";
  bool save = false;
};

// Makes a Want for a refused command line. The text must be the whole message, as it is compared
// for equality and not as a prefix.
Want fail(std::string msg) {
  Want w;
  w.err = std::move(msg);
  return w;
}

// Makes a Want for a plain http command with everything but the port at its default. Cases that
// change more start from this and adjust the copy in a lambda called on the spot.
Want ok(int port) {
  Want w;
  w.port = port;
  return w;
}

TEST(ParseArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    Want want;
  };
  const std::string pub = build::kPublicTunnelDomain;
  std::string upperPub;
  // The cast matters because toupper is undefined for a negative char other than EOF. The
  // upper-case domain is later given a final dot, to show that neither case nor that dot gets a
  // tunnel domain past the --host check.
  for (char c : pub) upperPub += char(std::toupper(static_cast<unsigned char>(c)));

  // A port is at most five digits and lies in 1 to 65535: "0080" gives 80, but "000080" is refused
  // for its sixth digit although its value is the same. Of -h and -v the last one wins. A lone "-"
  // is skipped before the command but is one word too many after the port. An option that needs a
  // value takes the next word whatever it looks like, so "--host --quiet" sets the host to
  // "--quiet". With --help, giving both --name and --tunnel is accepted; without it the pair is
  // refused, even ahead of the missing command.
  std::vector<Case> cases = {
      {{}, fail("Missing command")},
      {{"-"}, fail("Missing command")},
      {{"-", "http", "80"}, ok(80)},
      {{"http", "80", "-"}, fail("Usage: burrowgate http <port>")},
      {{"http"}, fail("Usage: burrowgate http <port>")},
      {{"help"}, fail("Unknown command help (only \"http\" is supported)")},
      {{"http", "0"}, fail("Bad port 0")},
      {{"http", "65536"}, fail("Bad port 65536")},
      {{"http", "123456"}, fail("Bad port 123456")},
      {{"http", "8O"}, fail("Bad port 8O")},
      {{"http", "0080"}, ok(80)},
      {{"http", "+80"}, fail("Bad port +80")},
      {{"http", "000080"}, fail("Bad port 000080")},
      {{"http", "65535"}, ok(65535)},
      {{"--help", "anything", "--name", "a", "--tunnel", "b"}, [] { Want w; w.command = "help"; w.name = "a"; w.tunnel = "b"; return w; }()},
      {{"--help", "--bogus"}, fail("Unknown option --bogus")},
      {{"--help", "--quiet=1"}, fail("--quiet takes no value")},
      {{"-h", "-v"}, [] { Want w; w.command = "version"; return w; }()},
      {{"-v", "-h"}, [] { Want w; w.command = "help"; return w; }()},
      {{"--host="}, fail("--host needs a value")},
      {{"http", "80", "--host"}, fail("--host needs a value")},
      {{"http", "80", "--host", "--quiet"}, [] { Want w = ok(80); w.host = "--quiet"; return w; }()},
      {{"http", "80", "--host", "bgt_x"}, fail(kShortKeyMsg)},
      {{"http", "80", "--api=bgt_x"}, fail(kShortKeyMsg)},
      {{"bgt_abc"}, fail(kLongKeyMsg)},
      {{"http", "80", "--token"}, fail(kLongKeyMsg)},
      {{"--api-key=x"}, fail(kLongKeyMsg)},
      {{"--key="}, fail(kLongKeyMsg)},
      {{"--keys"}, fail("Unknown option --keys")},
      {{"--"}, fail("Unknown option --")},
      {{"-x=1"}, fail("Unknown option -x")},
      // The key check comes before everything else, even a bad option before it.
      {{"--help", "bgt_"}, fail(kLongKeyMsg)},
      {{"http", "80", "--log", "JSON"}, fail("--log must be json or text")},
      {{"http", "80", "--log=json"}, [] { Want w = ok(80); w.logJSON = true; return w; }()},
      {{"http", "80", "--log=json", "--log", "text"}, ok(80)},
      {{"http", "80", "--quiet", "--save"}, [] { Want w = ok(80); w.quiet = true; w.save = true; return w; }()},
      {{"--name", "a", "--tunnel", "b"}, fail("Use either --name or --tunnel, not both")},
      {{"--name", "-a"}, fail("--name must be 1-32 of [a-z0-9-]")},
      {{"--name", std::string(33, 'a')}, fail("--name must be 1-32 of [a-z0-9-]")},
      {{"http", "80", "--name", std::string(32, 'a')}, [] { Want w = ok(80); w.name = std::string(32, 'a'); return w; }()},
      {{"--name", "a-"}, fail("--name must be 1-32 of [a-z0-9-]")},
      {{"--tunnel", "TN-1"}, fail("--tunnel must be a tunnel id like tn-abc123xyz0")},
      {{"http", "80", "--tunnel", "tn-abc123xyz0"}, [] { Want w = ok(80); w.tunnel = "tn-abc123xyz0"; return w; }()},
      {{"--host-header", "Rewrite"}, fail("--host-header must be rewrite or preserve")},
      {{"http", "80", "--host-header", "preserve"}, [] { Want w = ok(80); w.hostHeader = "preserve"; return w; }()},
      {{"http", "80", "--host", "127.0.0.1:3000"}, fail("Bad --host 127.0.0.1:3000")},
      {{"http", "80", "--host", "::1"}, fail("Bad --host ::1")},
      {{"http", "80", "--host", "a\nb"}, fail("Bad --host a\nb")},
      {{"http", "80", "--host", "[::1]"}, [] { Want w = ok(80); w.host = "[::1]"; return w; }()},
      {{"http", "80", "--host", upperPub + "."}, fail("--host must be your local server, not a tunnel domain")},
      {{"http", "80", "--host", "tn-x." + pub}, fail("--host must be your local server, not a tunnel domain")},
      {{"http", "80", "--host", "x" + pub}, [&] { Want w = ok(80); w.host = "x" + pub; return w; }()},
      // --api is checked after the port and only for the http command.
      {{"--api", "ftp://x"}, fail("Missing command")},
      {{"http", "0", "--api", "ftp://x"}, fail("Bad port 0")},
      {{"http", "80", "--api", "ftp://x"}, fail("--api must be http(s)")},
      {{"http", "80", "--api", "HTTP://10.0.0.5:80/"}, [] { Want w = ok(80); w.api = "http://10.0.0.5"; return w; }()},
      {{"http", "80", "--api", "https://[::1]:444"}, [] { Want w = ok(80); w.api = "https://[::1]:444"; return w; }()},
      // Every problem found while walking beats every problem found after it.
      {{"http", "0", "--name", "A"}, fail("--name must be 1-32 of [a-z0-9-]")},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "] ";
    SCOPED_TRACE(label);
    Result<CliArgs> got = parseArgs(c.args, kDefault);
    if (!c.want.err.empty()) {
      // An ASSERT here ends the whole test, not just this case, so later rows go unchecked after a
      // wrong success. It has to stop, because the next lines read error(), which needs a failed
      // result.
      ASSERT_FALSE(got.ok());
      // The kind is compared only in this table; parseExtra looks at the message alone.
      EXPECT_TRUE(got.error().is(ErrorKind::Usage));
      EXPECT_EQ(got.error().message(), c.want.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Command, c.want.command);
    EXPECT_EQ(got->Port, c.want.port);
    EXPECT_EQ(got->Host, c.want.host);
    EXPECT_EQ(got->Quiet, c.want.quiet);
    EXPECT_EQ(got->LogJSON, c.want.logJSON);
    EXPECT_EQ(got->Save, c.want.save);
    EXPECT_EQ(got->Name, c.want.name);
    EXPECT_EQ(got->TunnelID, c.want.tunnel);
    EXPECT_EQ(got->HostHeader, c.want.hostHeader);
    // For help and version the API field is left open, because --api is validated for the http
    // command only.
    if (c.want.command == "http") {
      EXPECT_EQ(got->API, c.want.api);
    }
  }
}

// The word is 1,048,576 characters long. A matcher that recurses once per character, as some
// std::regex implementations do, would run out of stack on it, so this guards the choice of
// matching method as well as the result.
TEST(ParseArgs, MegabyteArgumentsAreMatchedWithoutExhaustingTheStack) {
  std::string huge(1 << 20, 'a');
  Result<CliArgs> got = parseArgs({"http", "80", "--host", huge}, kDefault);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Host, huge);

  // The added ":1" makes the host invalid only at its very end, so the matcher has to get through
  // the full megabyte before it can refuse. The first half covers the match that succeeds, this
  // one the match that fails. The message is expected to quote the word uncut.
  got = parseArgs({"http", "80", "--host", huge + ":1"}, kDefault);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Bad --host " + huge + ":1");
}

TEST(ApiOrigin, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://api.example.test", "https://api.example.test"},
      {"HTTPS://API.Example.TEST:443", "https://api.example.test"},
      {"HTTP://10.0.0.5:80/", "http://10.0.0.5"},
      {"http://10.0.0.5:443", "http://10.0.0.5:443"},
      {"https://[::1]:444", "https://[::1]:444"},
      {"https://[::1]:443", "https://[::1]"},
      {"http://h:0080", "http://h"},
      {"http://h:08080", "http://h:8080"},
      {"https://h:00000000443", "https://h"},
      {"http://h:0", "http://h:0"},
      {"http://h:+80", "Bad --api URL http://h:+80"},
      {"http://h:", "http://h"},
      {"http://@h", "http://h"},
      {"http://h?", "http://h"},
      {"http://h#frag", "http://h"},
      {"http://h/#x", "http://h"},
      {"http://h:65536", "Bad --api URL http://h:65536"},
      {"http://h:99999999", "Bad --api URL http://h:99999999"},
      {"http://h:8x", "Bad --api URL http://h:8x"},
      {"api.example.test", "Bad --api URL api.example.test"},
      {"://h", "Bad --api URL ://h"},
      {"http://", "Bad --api URL http://"},
      {"http:h", "Bad --api URL http:h"},
      {"http://h h", "Bad --api URL http://h h"},
      {"http://[::1", "Bad --api URL http://[::1"},
      {"ftp://h", "--api must be http(s)"},
      {"ws://h", "--api must be http(s)"},
      {"http://h/api", "--api must be an origin"},
      {"http://h?x=1", "--api must be an origin"},
      {"http://u@h", "--api must be an origin"},
      {"http://:@h", "--api must be an origin"},
      {"http://:p@h", "--api must be an origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = apiOrigin(c.in);
    // One string serves for both outcomes: the origin on success, the message on failure. The two
    // cannot be mixed up, since an origin starts with its scheme and the messages start with "Bad"
    // or "--api".
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want);
  }
}

// A match must be the domain itself or end in a dot followed by it, which is why "x" put directly
// before the domain does not count. Case is folded in the name being asked about, and a single
// final dot is dropped; with two dots the name no longer matches.
TEST(IsTunnelDomain, MatchesDomainsAndNamesUnderThem) {
  const std::string pub = build::kPublicTunnelDomain;
  const std::string dev = build::kDevTunnelDomain;
  EXPECT_TRUE(isTunnelDomain(pub));
  EXPECT_TRUE(isTunnelDomain("tn-abc." + pub + "."));
  EXPECT_TRUE(isTunnelDomain("A.B." + dev));
  EXPECT_FALSE(isTunnelDomain("x" + pub));
  EXPECT_FALSE(isTunnelDomain(pub + ".."));
  EXPECT_FALSE(isTunnelDomain("localhost"));
  // The second argument adds domains to the built-in ones for this call, and names under them
  // match by the same rule.
  EXPECT_TRUE(isTunnelDomain("a.custom.example", {"custom.example"}));
  // Extra domains are compared as given, not lower-cased.
  EXPECT_FALSE(isTunnelDomain("a.custom.example", {"Custom.example"}));
}

// Indices count from 0: the option lines are 5 to 24, which makes twenty, with the heading before
// them and a blank line and the two lines about the API key after. A new option shifts the later
// indices, so the size, the loop bound and the checks below have to change together.
TEST(UsageText, TwentyLinesWithDescriptionsAtColumn31) {
  const std::string& t = usageText();
  // The text ends without a newline, so whoever prints it adds one. The splitting below relies on
  // this too: with a final newline, the last push_back would add an empty line.
  ASSERT_NE(t.back(), '\n');
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(t.substr(start, nl - start));
  }
  lines.push_back(t.substr(start));
  // ASSERT, since the checks below index up to lines[27] and would read past the end of a shorter
  // vector.
  ASSERT_EQ(lines.size(), 28u);
  // The three escaped bytes are the UTF-8 form of the single character U+2026, so the comparison
  // is made on bytes.
  EXPECT_EQ(lines[2],
            std::string("Expose http://localhost:<port> at a public https://tn-\xE2\x80\xA6.") +
                build::kPublicTunnelDomain + " URL.");
  for (size_t i = 5; i <= 24; i++) {
    SCOPED_TRACE(lines[i]);
    // Has to come before the two lookups, as it stops the test on a line too short to have those
    // columns. Index 29 is the 30th column and must be blank, so the option part never touches the
    // description, which begins at index 30, the 31st column.
    ASSERT_GT(lines[i].size(), 31u);
    EXPECT_EQ(lines[i][29], ' ');
    EXPECT_NE(lines[i][30], ' ');
  }
  EXPECT_EQ(lines[9], std::string("  --api <url>                 API base (default ") +
                          build::kDefaultAPI + ")");
  // Options added later go after --save; the lines before and after keep
  // their order.
  EXPECT_EQ(lines[12].rfind("  --save ", 0), 0u);
  // rfind with position 0 can match only at the start of the line, so comparing with 0 is a prefix
  // test. The space that ends each prefix makes sure the option and its placeholder are complete
  // there.
  EXPECT_EQ(lines[13].rfind("  --inspect[=<addr>] ", 0), 0u);
  EXPECT_EQ(lines[14].rfind("  --inspect-body <size> ", 0), 0u);
  EXPECT_EQ(lines[15].rfind("  --wait-local <duration> ", 0), 0u);
  EXPECT_EQ(lines[16].rfind("  --upstream <scheme> ", 0), 0u);
  EXPECT_EQ(lines[17].rfind("  --upstream-ca <file> ", 0), 0u);
  EXPECT_EQ(lines[18].rfind("  --upstream-sni <name> ", 0), 0u);
  EXPECT_EQ(lines[19].rfind("  --upstream-insecure ", 0), 0u);
  EXPECT_EQ(lines[20].rfind("  --proxy <url|env> ", 0), 0u);
  EXPECT_EQ(lines[21].rfind("  --basic-auth <user:pass> ", 0), 0u);
  EXPECT_EQ(lines[22].rfind("  --color <when> ", 0), 0u);
  EXPECT_EQ(lines[23].rfind("  -h, --help ", 0), 0u);
  EXPECT_EQ(lines[27], "It is never accepted as a command-line argument.");
}

// The parser and the usage text come from one table: every option the usage
// text shows is one the parser knows, as a flag or with its value.
TEST(UsageText, EveryOptionShownIsParsed) {
  const std::string& t = usageText();
  // Goes from the table to the text and the parser, so an option added to the table is covered
  // here without a new case.
  for (const OptionInfo& o : optionTable()) {
    for (std::string_view nameView : o.names) {
      const std::string name(nameView);
      SCOPED_TRACE(name);
      EXPECT_NE(t.find(" " + name), std::string::npos);
      // Each name is parsed bare and with "=x", and with no command in either. An option that is
      // accepted therefore still tends to fail later with "Missing command", which is why the
      // checks below look at which error came back and not just at success.
      Result<CliArgs> alone = parseArgs({name}, kDefault);
      Result<CliArgs> inline_ = parseArgs({name + "=x"}, kDefault);
      const std::string aloneErr = alone.ok() ? "" : alone.error().message();
      const std::string inlineErr = inline_.ok() ? "" : inline_.error().message();
      // The two errors together show the arity. For a Value option "=x" may break that option's
      // own rule, as in "--log=x", so only "Unknown option" is ruled out. For a Flag the bare form
      // may parse, as --help does, or lack a command, as --quiet does, so it gets the same loose
      // check.
      switch (o.arity) {
        case OptionArity::Value:
          EXPECT_EQ(aloneErr, name + " needs a value");
          EXPECT_EQ(inlineErr.find("Unknown option"), std::string::npos) << inlineErr;
          break;
        case OptionArity::Flag:
          EXPECT_EQ(aloneErr.find("Unknown option"), std::string::npos) << aloneErr;
          EXPECT_EQ(inlineErr, name + " takes no value");
          break;
        case OptionArity::Attached:
          // An Attached option takes a value only after "=". Bare, it is complete, so the parse
          // gets as far as the missing command; with "=x" the value is read and refused by the
          // option's own message.
          EXPECT_EQ(aloneErr, "Missing command");
          EXPECT_EQ(inlineErr.rfind(name + " must be", 0), 0u) << inlineErr;
          break;
      }
    }
  }
}

TEST(ParseArgs, Color) {
  struct Case {
    std::vector<std::string> extra;
    std::string err;  // empty: parses
    ColorMode mode = ColorMode::Auto;
  };
  const std::string kMsg = "--color must be auto, always or never";
  // A repeated --color takes the last value, and the words are case-sensitive. "--color --quiet"
  // gives the message for a bad value, not for a missing one, because the next word is taken as
  // the value even when it looks like an option.
  const std::vector<Case> cases = {
      {{}, "", ColorMode::Auto},
      {{"--color=always"}, "", ColorMode::Always},
      {{"--color", "never"}, "", ColorMode::Never},
      {{"--color", "auto"}, "", ColorMode::Auto},
      {{"--color=never", "--color=always"}, "", ColorMode::Always},
      {{"--color", "Always"}, kMsg},
      {{"--color=yes"}, kMsg},
      {{"--color", "--quiet"}, kMsg},
      {{"--color"}, "--color needs a value"},
      {{"--color="}, "--color needs a value"},
      {{"--color=bgt_x"}, kShortKeyMsg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(labelOf(c.extra));
    std::optional<CliArgs> got = parseExtra(c.extra, c.err);
    // Nothing comes back when an error was expected or when the parse failed unexpectedly.
    // parseExtra has already checked or reported both, so there is no record left to compare.
    if (!got) continue;
    EXPECT_EQ(got->Color, c.mode);
  }
}

// The mode for the message of a refused command line: the options are read
// as the parser reads them, so a value that looks like --color is a value.
TEST(ColorModeOf, ReadsTheModeFromARefusedCommandLine) {
  struct Case {
    std::vector<std::string> args;
    ColorMode want;
  };
  // Unlike the parser, this reading skips over what it cannot use: an unknown option is passed by,
  // and a bad mode leaves the earlier one in force, so never followed by sometimes gives Never. In
  // "--name --color=never" the second word is the name, and in "--inspect=--color never" the value
  // ends with the first word, so both stay at Auto.
  const Case cases[] = {
      {{"http", "0", "--color=never"}, ColorMode::Never},
      {{"--color", "always", "http"}, ColorMode::Always},
      {{"-", "--bogus", "--color", "never"}, ColorMode::Never},
      {{"--color=never", "--color=always"}, ColorMode::Always},
      {{"--color=never", "--color=sometimes"}, ColorMode::Never},
      {{"--color"}, ColorMode::Auto},
      {{"--name", "--color=never"}, ColorMode::Auto},
      {{"--proxy", "--color", "never"}, ColorMode::Auto},
      {{"--inspect=--color", "never"}, ColorMode::Auto},
      {{"--quiet", "--color", "never"}, ColorMode::Never},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "] ";
    SCOPED_TRACE(label);
    EXPECT_EQ(colorModeOf(c.args), c.want);
  }
}

TEST(ParseArgs, Inspector) {
  struct Case {
    std::vector<std::string> extra;
    std::string err;  // empty: parses
    bool inspect = false;
    std::string host = "127.0.0.1";
    int port = 4040;
    // 64k in bytes. This and the host and port above are also what the record holds when --inspect
    // is not given, as the first case shows.
    int64_t body = 65536;
  };
  const std::string kAddrMsg =
      "--inspect must be a port or a loopback host:port, like 4040 or 127.0.0.1:4040";
  const std::string kBodyMsg = "--inspect-body must be a size of at most 1m, like 65536, 64k or 1m";
  const std::vector<Case> cases = {
      {{}, "", false},
      {{"--inspect"}, "", true},
      {{"--inspect=5000"}, "", true, "127.0.0.1", 5000},
      {{"--inspect=0"}, "", true, "127.0.0.1", 0},
      {{"--inspect=127.3.4.5:81"}, "", true, "127.3.4.5", 81},
      {{"--inspect=[::1]:4041"}, "", true, "::1", 4041},
      {{"--inspect=localhost:4042"}, "", true, "127.0.0.1", 4042},
      {{"--inspect="}, "--inspect needs a value"},
      {{"--inspect=65536"}, kAddrMsg},
      {{"--inspect=127.0.0.1:"}, kAddrMsg},
      {{"--inspect=abc"}, kAddrMsg},
      {{"--inspect=0.0.0.0:4040"},
       "--inspect must listen on a loopback address (127.0.0.0/8 or [::1]), not 0.0.0.0"},
      {{"--inspect=192.168.1.2:4040"},
       "--inspect must listen on a loopback address (127.0.0.0/8 or [::1]), not 192.168.1.2"},
      {{"--inspect=127.0.0.256:4040"},
       "--inspect must listen on a loopback address (127.0.0.0/8 or [::1]), not 127.0.0.256"},
      {{"--inspect=[::]:4040"},
       "--inspect must listen on a loopback address (127.0.0.0/8 or [::1]), not [::]"},
      // The value after a bare --inspect is a positional, not its address.
      {{"--inspect", "4040"}, "Usage: burrowgate http <port>"},
      {{"--inspect", "--inspect-body", "1m"}, "", true, "127.0.0.1", 4040, 1 << 20},
      {{"--inspect", "--inspect-body=64K"}, "", true, "127.0.0.1", 4040, 65536},
      {{"--inspect", "--inspect-body", "0"}, "", true, "127.0.0.1", 4040, 0},
      {{"--inspect", "--inspect-body", "1025k"}, kBodyMsg},
      {{"--inspect", "--inspect-body", "1048577"}, kBodyMsg},
      {{"--inspect", "--inspect-body", "-1"}, kBodyMsg},
      {{"--inspect", "--inspect-body", "k"}, kBodyMsg},
      {{"--inspect-body", "1k"}, "--inspect-body needs --inspect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(labelOf(c.extra));
    std::optional<CliArgs> got = parseExtra(c.extra, c.err);
    if (!got) continue;
    EXPECT_EQ(got->Inspect, c.inspect);
    EXPECT_EQ(got->InspectHost, c.host);
    EXPECT_EQ(got->InspectPort, c.port);
    EXPECT_EQ(got->InspectBody, c.body);
  }
}

TEST(ParseArgs, LocalServerOptions) {
  struct Case {
    std::vector<std::string> extra;
    std::string err;  // empty: parses
    // Expected wait in whole milliseconds, whatever unit was typed; 0 is the default and means no
    // wait was asked for.
    int64_t waitMs = 0;
    std::string upstream = "http";
    std::string sni = "";
    bool insecure = false;
  };
  const std::string kWaitMsg =
      "--wait-local must be a duration of at most 10m, like 8s, 500ms or 1m";
  // A wait needs a unit unless it is 0, and digits on both sides of a point, at most three after
  // it: 1.25s is 1250 ms, while 1.0001s is refused. The limit is inclusive: 10m gives 600000, and
  // 10.001m would be 600060. The --upstream-* options may stand before "--upstream https", so
  // whether they are allowed can only be decided once all words are read. "http" given explicitly
  // does not satisfy them either.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"--wait-local", "8s"}, "", 8000},
      {{"--wait-local=500ms"}, "", 500},
      {{"--wait-local", "1.25s"}, "", 1250},
      {{"--wait-local", "2m"}, "", 120000},
      {{"--wait-local", "10m"}, "", 600000},
      {{"--wait-local", "0"}, "", 0},
      {{"--wait-local", "0s"}, "", 0},
      {{"--wait-local", "8"}, kWaitMsg},
      {{"--wait-local", "10.001m"}, kWaitMsg},
      {{"--wait-local", "11m"}, kWaitMsg},
      {{"--wait-local", "1.s"}, kWaitMsg},
      {{"--wait-local", ".5s"}, kWaitMsg},
      {{"--wait-local", "-1s"}, kWaitMsg},
      {{"--wait-local", "1.0001s"}, kWaitMsg},
      {{"--wait-local", "99999999999s"}, kWaitMsg},
      {{"--wait-local", "5h"}, kWaitMsg},
      {{"--upstream", "https"}, "", 0, "https", "", false},
      {{"--upstream=http"}, "", 0, "http", "", false},
      {{"--upstream", "HTTPS"}, "--upstream must be http or https"},
      {{"--upstream", "https", "--upstream-sni", "dev.test", "--upstream-ca", "ca.pem"},
       "", 0, "https", "dev.test", false},
      {{"--upstream", "https", "--upstream-insecure"}, "", 0, "https", "", true},
      {{"--upstream-insecure", "--upstream", "https"}, "", 0, "https", "", true},
      {{"--upstream", "https", "--upstream-sni", "[::1]"}, "Bad --upstream-sni [::1]"},
      {{"--upstream", "https", "--upstream-sni", "a b"}, "Bad --upstream-sni a b"},
      {{"--upstream", "https", "--upstream-insecure=yes"}, "--upstream-insecure takes no value"},
      {{"--upstream-insecure"}, "--upstream-insecure needs --upstream https"},
      {{"--upstream-ca", "ca.pem"}, "--upstream-ca needs --upstream https"},
      {{"--upstream", "http", "--upstream-sni", "dev.test"},
       "--upstream-sni needs --upstream https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(labelOf(c.extra));
    std::optional<CliArgs> got = parseExtra(c.extra, c.err);
    if (!got) continue;
    // The CA path is not compared. The case that names ca.pem shows that the option is accepted,
    // and the test creates no such file, so parsing must not depend on it being there.
    EXPECT_EQ(got->WaitLocalMs, c.waitMs);
    EXPECT_EQ(got->Upstream, c.upstream);
    EXPECT_EQ(got->UpstreamSNI, c.sni);
    EXPECT_EQ(got->UpstreamInsecure, c.insecure);
  }
}

TEST(ParseArgs, BasicAuth) {
  struct Case {
    std::vector<std::string> extra;
    std::string err;  // empty: parses
    // The login is kept as one string, user, colon and password together, exactly as typed.
    std::string login = "";
  };
  // Length is counted in characters: the bytes C3 A9 encode one, so eight pairs (16 bytes) pass
  // and seven pairs (14 bytes) fail, although 14 is more than 8. Control characters are refused in
  // the user as well as in the password, and 7F counts as one. An empty password has its own
  // message and is not reported as too short.
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{"--basic-auth", "ann:longenough"}, "", "ann:longenough"},
      {{"--basic-auth=ann:longenough"}, "", "ann:longenough"},
      // The password may hold colons: only the first one splits.
      {{"--basic-auth", "ann:pass:word:1"}, "", "ann:pass:word:1"},
      // Eight characters, not eight bytes.
      {{"--basic-auth", "ann:\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
       "",
       "ann:\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {{"--basic-auth", "ann:\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
       "--basic-auth password must be at least 8 characters"},
      {{"--basic-auth", "annlongenough"}, "--basic-auth must be USER:PASSWORD"},
      {{"--basic-auth", ":longenough"}, "--basic-auth needs a user before the colon"},
      {{"--basic-auth", "ann:"}, "--basic-auth needs a password after the colon"},
      {{"--basic-auth", "ann:short12"}, "--basic-auth password must be at least 8 characters"},
      {{"--basic-auth", "ann:long\tenough"}, "--basic-auth must not contain control characters"},
      {{"--basic-auth", "a\nn:longenough"}, "--basic-auth must not contain control characters"},
      {{"--basic-auth", "ann:longenough\x7f"}, "--basic-auth must not contain control characters"},
      {{"--basic-auth"}, "--basic-auth needs a value"},
      {{"--basic-auth="}, "--basic-auth needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(labelOf(c.extra));
    std::optional<CliArgs> got = parseExtra(c.extra, c.err);
    if (!got) continue;
    // Comparing the whole string shows that later colons survive: "ann:pass:word:1" must come back
    // with the password "pass:word:1" intact.
    EXPECT_EQ(got->BasicAuth, c.login);
  }
}

}  // namespace
}  // namespace bgt
