// What reaches the local server of a visitor's request, and the log lines.
#include "client/requests.h"

#include <gtest/gtest.h>

#include "client/request_log.h"

namespace bgt {
namespace {

// Builds the options for the buildLocalRequest tests. The defaults, loopback host and "rewrite"
// mode, are what make most wanted hosts "localhost:3000", and the fixed port 3000 is why the cases
// carry no port of their own.
ClientOptions options(const std::string& host = "127.0.0.1", const std::string& mode = "rewrite") {
  ClientOptions o;
  o.Host = host;
  o.Port = 3000;
  o.HostHeader = mode;
  return o;
}

// Each case breaks one rule and keeps the rest of the request valid, so the message shows which
// check refused it. Messages are compared whole, with the offending method or header name in
// quotes, so a change of wording fails here.
TEST(BuildLocalRequest, RefusalsCarryThePageMessage) {
  struct Case {
    const char* name;
    std::string method, path;
    HeaderPairs headers;
    std::string want;
  };
  // Only plain digits make a length: a sign, an exponent, a word or a lone blank is refused. A
  // blank after the digits is accepted, as "12 " in the next test shows.
  const Case cases[] = {
      {"method not a token", "GE T", "/", {}, "Method must be a valid HTTP token [\"GE T\"]"},
      {"empty method", "", "/", {}, "Method must be a valid HTTP token [\"\"]"},
      {"space in path", "GET", "/a b", {}, "Request path contains unescaped characters"},
      {"tab in path", "GET", "/a\tb", {}, "Request path contains unescaped characters"},
      {"DEL in path", "GET", "/a\x7f", {}, "Request path contains unescaped characters"},
      {"header name",
       "GET",
       "/",
       {{"Bad Name", "x"}},
       "Header name must be a valid HTTP token [\"Bad Name\"]"},
      {"CR in value names the header",
       "GET",
       "/",
       {{"X-A", "a\rb"}},
       "Invalid character in header content [\"X-A\"]"},
      {"negative length", "POST", "/", {{"Content-Length", "-1"}}, "Invalid Content-Length"},
      {"exponent length", "POST", "/", {{"content-length", "1e3"}}, "Invalid Content-Length"},
      {"word length", "POST", "/", {{"Content-Length", "abc"}}, "Invalid Content-Length"},
      {"empty length", "POST", "/", {{"Content-Length", " "}}, "Invalid Content-Length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<BuiltRequest> r = buildLocalRequest(options(), c.method, c.path, c.headers);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Under "preserve" the visitor's own Host value is used, so it is checked too: the control byte
  // 0x01 refuses the request. Compare "a b" in the next test, where a Host with a space is not
  // refused but goes out empty.
  ClientOptions preserve = options("127.0.0.1", "preserve");
  Result<BuiltRequest> r = buildLocalRequest(preserve, "GET", "/", {{"Host", "a\x01"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid character in header content [\"Host\"]");
}

TEST(BuildLocalRequest, TargetHostAndHeaders) {
  // `host` is the Host value sent to the local server and `dialHost` the address to connect to;
  // they differ on purpose. For "[::1]" the Host becomes "localhost:3000" while the dialled
  // address is "::1" without brackets. `want` lists only the headers left over: Host and
  // Content-Length come back in fields of their own.
  struct Case {
    const char* name;
    ClientOptions opts;
    std::string path;
    HeaderPairs headers;
    std::string target, host, dialHost;
    HeaderPairs want;
    LocalBodyKind bodyKind;
    int64_t length;
  };
  // Paths that begin with two slashes get special treatment. "//a/b?q=%zz" stays as it is, since
  // the bad escape is in the query; in "//a\"b?" the quote becomes %22 and the bare "?" is kept;
  // "//a%zz?x" has the bad escape in the path, so the path falls back to "/" and the query stays,
  // giving "/?x".
  const Case cases[] = {
      {"empty path",
       options(),
       "",
       {},
       "/",
       "localhost:3000",
       "127.0.0.1",
       {},
       LocalBodyKind::Unknown,
       0},
      {"path without slash",
       options(),
       "api?x=1",
       {},
       "/api?x=1",
       "localhost:3000",
       "127.0.0.1",
       {},
       LocalBodyKind::Unknown,
       0},
      {"bytes above 0x7f pass",
       options(),
       "/caf\xc3\xa9",
       {},
       "/caf\xc3\xa9",
       "localhost:3000",
       "127.0.0.1",
       {},
       LocalBodyKind::Unknown,
       0},
      {"ipv6 loopback rewrites to localhost",
       options("[::1]"),
       "/",
       {},
       "/",
       "localhost:3000",
       "::1",
       {},
       LocalBodyKind::Unknown,
       0},
      {"other ipv6 keeps brackets",
       options("[fe80::1]"),
       "/",
       {},
       "/",
       "[fe80::1]:3000",
       "fe80::1",
       {},
       LocalBodyKind::Unknown,
       0},
      {"private host unchanged",
       options("192.168.1.5"),
       "/",
       {},
       "/",
       "192.168.1.5:3000",
       "192.168.1.5",
       {},
       LocalBodyKind::Unknown,
       0},
      {"preserve takes the last Host",
       options("127.0.0.1", "preserve"),
       "/",
       {{"Host", "a.example"}, {"host", "b.example"}},
       "/",
       "b.example",
       "127.0.0.1",
       {},
       LocalBodyKind::Unknown,
       0},
      {"preserve without Host rewrites",
       options("127.0.0.1", "preserve"),
       "/",
       {{"Host", ""}},
       "/",
       "localhost:3000",
       "127.0.0.1",
       {},
       LocalBodyKind::Unknown,
       0},
      {"odd Host goes out empty",
       options("127.0.0.1", "preserve"),
       "/",
       {{"Host", "a b"}},
       "/",
       "",
       "127.0.0.1",
       {},
       LocalBodyKind::Unknown,
       0},
      {"hop-by-hop dropped, rest canonical in order",
       options(),
       "/",
       {{"connection", "x"},
        {"x-one", "1"},
        {"KEEP-ALIVE", "y"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "ws"},
        {"te", "t"},
        {"Trailer", "t"},
        {"http2-settings", "s"},
        {"Proxy-Connection", "p"},
        {"x-ONE", "2"},
        {"accept", "a"}},
       "/",
       "localhost:3000",
       "127.0.0.1",
       {{"X-One", "1"}, {"X-One", "2"}, {"Accept", "a"}},
       LocalBodyKind::Unknown,
       0},
      {"length with blanks, last wins",
       options(),
       "/",
       {{"Content-Length", "5"}, {"content-length", "12 "}},
       "/",
       "localhost:3000",
       "127.0.0.1",
       {},
       LocalBodyKind::Length,
       12},
      {"length zero is no body",
       options(),
       "/",
       {{"Content-Length", "0"}},
       "/",
       "localhost:3000",
       "127.0.0.1",
       {},
       LocalBodyKind::None,
       0},
      {"tab in a value passes",
       options(),
       "/",
       {{"X-T", "a\tb"}},
       "/",
       "localhost:3000",
       "127.0.0.1",
       {{"X-T", "a\tb"}},
       LocalBodyKind::Unknown,
       0},
      {"double slash kept when valid",
       options(),
       "//a/b?q=%zz",
       {},
       "//a/b?q=%zz",
       "localhost:3000",
       "127.0.0.1",
       {},
       LocalBodyKind::Unknown,
       0},
      {"double slash re-encoded",
       options(),
       "//a\"b?",
       {},
       "//a%22b?",
       "localhost:3000",
       "127.0.0.1",
       {},
       LocalBodyKind::Unknown,
       0},
      {"double slash with a bad escape",
       options(),
       "//a%zz?x",
       {},
       "/?x",
       "localhost:3000",
       "127.0.0.1",
       {},
       LocalBodyKind::Unknown,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<BuiltRequest> r = buildLocalRequest(c.opts, "GET", c.path, c.headers);
    // This must stop the test on a refusal, because the lines below read the built request through
    // `r`. The error text is streamed only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->target, c.target);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->dialHost, c.dialHost);
    EXPECT_EQ(r->dialPort, 3000);
    EXPECT_EQ(r->headers, c.want);
    // Without a Content-Length the kind is Unknown, even for the GET used here, and the length is
    // 0. "0" gives None, and "5" followed by "12 " gives Length with 12.
    EXPECT_EQ(r->bodyKind, c.bodyKind);
    EXPECT_EQ(r->contentLength, c.length);
  }
}

TEST(ErrCode, CausesBecomeShortCodes) {
  struct Case {
    Error err;
    std::string want;
  };
  // Matching is on a part of the message and ignores case, as the capital in "Connection refused"
  // shows. Text that matches no known cause comes back unchanged, and a wrapped error yields the
  // inner cause without the text put round it.
  const Case cases[] = {
      {Error("dial tcp 127.0.0.1:3000: Connection refused"), "ECONNREFUSED"},
      {Error("read: connection reset by peer"), "ECONNRESET"},
      {Error("lookup x: no such host"), "ENOTFOUND"},
      {Error("i/o timeout"), "ETIMEDOUT"},
      {Error("connect: network is unreachable"), "ENETUNREACH"},
      {Error("connect: host is unreachable"), "EHOSTUNREACH"},
      {Error("Something Else"), "Something Else"},
      {Error("malformed").wrap("GET \"http://x\"", ErrorKind::Request), "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(errCode(c.err), c.want);
  }
}

TEST(RequestLog, SizesTimesAndLines) {
  // Units step by 1024, and the unit is chosen before rounding: 1048575 is one byte short of a
  // megabyte, so it stays in KB and rounds to 1024.0KB.
  EXPECT_EQ(fmtBytes(0), "0B");
  EXPECT_EQ(fmtBytes(1023), "1023B");
  EXPECT_EQ(fmtBytes(1536), "1.5KB");
  EXPECT_EQ(fmtBytes(1048575), "1024.0KB");
  EXPECT_EQ(fmtBytes(1048576), "1.0MB");

  // The 42999 microseconds are picked to tell cutting from rounding: 42.999 ms must print as .042,
  // not .043. The duration of 12999 microseconds below must likewise give 12.
  WallTime t =
      std::chrono::system_clock::from_time_t(1781600703) + std::chrono::microseconds(42999);
  EXPECT_EQ(isoTime(t), "2026-06-16T09:05:03.042Z");
  EXPECT_EQ(wholeMillis(t, t + std::chrono::microseconds(12999)), 12);

  std::string line = httpLogText(t, "GET", "/index.html", 200, 12, 1536);
  // The text checks skip the first eight characters, the time of day, and compare from the space
  // after it.
  EXPECT_EQ(line.substr(8), " GET /index.html 200 12ms 1.5KB");
  // The comparison is on the whole string, so key order counts. The characters <, > and & stay
  // unescaped, bytes is the raw number rather than "1.5KB", and an empty note leaves its key out.
  EXPECT_EQ(
      httpLogJSON(t, "GET", "/a<b>&", 200, 12, 1536, ""),
      R"({"ts":"2026-06-16T09:05:03.042Z","method":"GET","path":"/a<b>&","status":200,"ms":12,"bytes":1536})");
  EXPECT_EQ(
      httpLogJSON(t, "GET", "/", 502, 0, 10, "down"),
      R"({"ts":"2026-06-16T09:05:03.042Z","method":"GET","path":"/","status":502,"ms":0,"bytes":10,"note":"down"})");

  // A request that waited for its local server says so, in tenths of a
  // second; a replay's mark comes last.
  EXPECT_EQ(httpLogText(t, "GET", "/", 200, 1260, 2, 0, 1249).substr(8),
            " GET / 200 1260ms 2B (waited 1.2s for the local server)");
  // The last two arguments are the replayed request's number and the wait in milliseconds. 50 ms
  // is 0.05 s and rounds up to 0.1s, while 1249 ms above rounds down to 1.2s; a replay number of 0
  // prints no mark.
  EXPECT_EQ(httpLogText(t, "GET", "/", 200, 5, 2, 7, 50).substr(8),
            " GET / 200 5ms 2B (waited 0.1s for the local server) (replay of #7)");
  EXPECT_EQ(
      httpLogJSON(t, "GET", "/", 502, 5000, 10, "down", 0, 5000),
      R"({"ts":"2026-06-16T09:05:03.042Z","method":"GET","path":"/","status":502,"ms":5000,"bytes":10,"note":"down","waitedMs":5000})");

  // The text line cuts a path to its first 200 bytes. The status must follow straight after the
  // cut, so an added ellipsis would fail the search; the JSON line keeps all 300 bytes.
  std::string longPath(300, 'p');
  longPath[0] = '/';
  std::string text = httpLogText(t, "GET", longPath, 200, 1, 1);
  std::string shown = " ";
  shown.append(longPath, 0, 200).append(" 200 ");
  EXPECT_NE(text.find(shown), std::string::npos);
  EXPECT_NE(httpLogJSON(t, "GET", longPath, 200, 1, 1, "").find(longPath), std::string::npos);

  EXPECT_EQ(wsLogText(t, "/ws", "closed 1006").substr(8), " WS /ws closed 1006");

  // The visitor's method and path never forge a line or reach the terminal
  // as escapes, in text or in JSON.
  const std::string hostile = "/x\r\n12:00:00 GET /admin 200 1ms 0B\x1b]0;t\x07\xC2\x9B\x7F\xFF";
  // One U+FFFD stands for each bad character, not each byte. The last four replace BEL, the
  // two-byte control U+009B, DEL and the stray byte 0xFF, which is not valid UTF-8.
  const std::string printable =
      "/x\uFFFD\uFFFD12:00:00 GET /admin 200 1ms 0B\uFFFD]0;t\uFFFD\uFFFD\uFFFD\uFFFD";
  EXPECT_EQ(httpLogText(t, "G\x1b[2JET", hostile, 400, 0, 0).substr(8),
            " G\uFFFD[2JET " + printable + " 400 0ms 0B");
  EXPECT_EQ(wsLogText(t, hostile, "101").substr(8), " WS " + printable + " 101");
  // JSON keeps control characters as escapes instead of replacing them, so they can be read back;
  // only the invalid byte 0xFF becomes U+FFFD. That piece sits in an ordinary literal because a
  // raw string would hold the backslash sequence itself.
  EXPECT_EQ(httpLogJSON(t, "GET", hostile, 400, 0, 0, "bad \x7F\xC2\x85"),
            R"({"ts":"2026-06-16T09:05:03.042Z","method":"GET",)"
            R"("path":"/x\r\n12:00:00 GET /admin 200 1ms 0B\u001b]0;t\u0007\u009b\u007f)"
            "\uFFFD"
            R"(",)"
            R"("status":400,"ms":0,"bytes":0,"note":"bad \u007f\u0085"})");
  EXPECT_EQ(wsLogJSON(t, "/\xC2\x80", "101", 5),
            R"({"ts":"2026-06-16T09:05:03.042Z","method":"WS","path":"/\u0080","event":"101","ms":5})");
  EXPECT_EQ(wsLogJSON(t, "/ws", "101", 5),
            R"({"ts":"2026-06-16T09:05:03.042Z","method":"WS","path":"/ws","event":"101","ms":5})");
}

// With colour only the status is painted; the rest of the line, and the
// whole line without colour, is the plain text line.
TEST(RequestLog, StatusInColour) {
  WallTime t = std::chrono::system_clock::from_time_t(1781600703);
  struct Case {
    int status;
    std::string shown;  // the status as the coloured line shows it
  };
  // The colour follows the status class: green for 2xx, cyan for 3xx, yellow for 4xx, red for 5xx.
  // 101 gets no escapes at all, not even the reset.
  const Case cases[] = {
      {200, "\x1b[32m200\x1b[0m"}, {304, "\x1b[36m304\x1b[0m"}, {404, "\x1b[33m404\x1b[0m"},
      {502, "\x1b[31m502\x1b[0m"}, {101, "101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string code = std::to_string(c.status);
    // A path and a method that hold the status's digits too: only the field
    // is painted.
    const std::string path = "/" + code;
    std::string plain = httpLogText(t, "GET", path, c.status, 12, 1536, 7, 1249);
    EXPECT_EQ(plain.substr(8), " GET " + path + " " + code +
                                   " 12ms 1.5KB (waited 1.2s for the local server) (replay of #7)");
    // Leaving out the colour argument must equal passing false, so callers that do not ask for
    // colour get no escapes.
    EXPECT_EQ(httpLogText(t, "GET", path, c.status, 12, 1536, 7, 1249, false), plain);
    std::string colored = httpLogText(t, "GET", path, c.status, 12, 1536, 7, 1249, true);
    EXPECT_EQ(colored.substr(8),
              " GET " + path + " " + c.shown +
                  " 12ms 1.5KB (waited 1.2s for the local server) (replay of #7)");
  }
  // The visitor's escapes stay neutralised in a coloured line.
  EXPECT_EQ(httpLogText(t, "G\x1b[2JET", "/", 200, 0, 0, 0, 0, true).substr(8),
            " G\uFFFD[2JET / \x1b[32m200\x1b[0m 0ms 0B");
}

}  // namespace
}  // namespace bgt
