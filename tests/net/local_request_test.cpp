// The rules that put a request for the local server on the wire, without a
// socket: which requests are refused, which methods probe or announce an
// empty body, the Host line's value, the framing a body kind gets, the head
// as written, and the Connection tokens that end a connection's reuse.
#include "net/local_request.h"

#include <gtest/gtest.h>

#include <string>

namespace bgt {
namespace {

using Kind = LocalBodyKind;

// The request every table here starts from: it passes validation as it stands, so a case only sets
// what it is about. The target is part of the contract with the Head test, whose expected request
// line spells out "/p?q=1"; changing it here breaks every row there.
LocalRequest valid() {
  LocalRequest r;
  r.Method = "GET";
  r.Target = "/p?q=1";
  r.DialHost = "127.0.0.1";
  r.DialPort = 3000;
  r.Host = "localhost:3000";
  return r;
}

// Each row makes one change to a fresh valid request, so the expected error can only come from
// that change. Rows that expect no error mark the accepted edge of a rule, such as port 65535 next
// to the refused 65536.
TEST(LocalRequest, Validation) {
  struct Case {
    const char* name;
    // A plain function pointer: the lambdas in the table convert to it only as long as they
    // capture nothing.
    void (*change)(LocalRequest&);
    std::string want;  // the error; empty: valid
  };
  const Case cases[] = {
      {"valid", [](LocalRequest&) {}, ""},
      {"any token is a method", [](LocalRequest& r) { r.Method = "M-SEARCH"; }, ""},
      {"empty method", [](LocalRequest& r) { r.Method = ""; }, "invalid method"},
      {"method with a space", [](LocalRequest& r) { r.Method = "GE T"; }, "invalid method"},
      {"method with a slash", [](LocalRequest& r) { r.Method = "GET/"; }, "invalid method"},
      {"empty target", [](LocalRequest& r) { r.Target = ""; }, "invalid request target"},
      {"target with a space", [](LocalRequest& r) { r.Target = "/a b"; }, "invalid request target"},
      {"target with a tab", [](LocalRequest& r) { r.Target = "/a\tb"; }, "invalid request target"},
      {"target with a line end", [](LocalRequest& r) { r.Target = "/a\r\nX: 1"; },
       "invalid request target"},
      {"target with a NUL", [](LocalRequest& r) { r.Target = std::string("/a\0b", 4); },
       "invalid request target"},
      {"target with DEL", [](LocalRequest& r) { r.Target = "/a\x7f"; }, "invalid request target"},
      {"target with bytes from 0x80 is sent as given",
       [](LocalRequest& r) { r.Target = "/caf\xc3\xa9"; }, ""},
      {"no dial host", [](LocalRequest& r) { r.DialHost = ""; }, "invalid local address"},
      {"port 0", [](LocalRequest& r) { r.DialPort = 0; }, "invalid local address"},
      {"negative port", [](LocalRequest& r) { r.DialPort = -1; }, "invalid local address"},
      {"port 65535", [](LocalRequest& r) { r.DialPort = 65535; }, ""},
      {"port 65536", [](LocalRequest& r) { r.DialPort = 65536; }, "invalid local address"},
      {"bad header name",
       [](LocalRequest& r) {
         // A space is not allowed in a header name. The error repeats the name in brackets, which
         // keeps a stray space visible.
         r.Headers = {{"X A", "a"}};
       },
       "invalid header name [X A]"},
      {"empty header name",
       [](LocalRequest& r) {
         // With nothing to quote, the brackets in the message stay empty.
         r.Headers = {{"", "a"}};
       },
       "invalid header name []"},
      {"header value with a line end",
       [](LocalRequest& r) {
         // The first pair is good and the second is not, which shows that checking goes on past
         // the first header. The message gives the name of the bad header but leaves out its
         // value.
         r.Headers = {{"X-A", "a"}, {"X-B", "a\r\nX-C: c"}};
       },
       "invalid header value [X-B]"},
      {"header value with a tab and high bytes",
       [](LocalRequest& r) {
         // Header values are looser than the request target: a tab passes here but is refused
         // there. Bytes from 0x80 pass in both.
         r.Headers = {{"X-A", "a\tb \xc3\xa9"}};
       },
       ""},
      {"empty header value",
       [](LocalRequest& r) {
         // An empty value is fine although an empty name is not.
         r.Headers = {{"X-A", ""}};
       },
       ""},
      {"negative length",
       [](LocalRequest& r) {
         // The sign of the length matters only together with this body kind; the last row has the
         // same -1 without it and is valid.
         r.BodyKind = Kind::Length;
         r.ContentLength = -1;
       },
       "request body: negative length"},
      {"zero length",
       [](LocalRequest& r) {
         // Zero is the smallest length accepted, so the check has to refuse values below zero and
         // not zero itself.
         r.BodyKind = Kind::Length;
         r.ContentLength = 0;
       },
       ""},
      {"a negative length without a length body is not looked at",
       [](LocalRequest& r) { r.ContentLength = -1; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalRequest r = valid();
    c.change(r);
    Status s = validateLocalRequest(r);
    // Success is mapped to the empty string so that one comparison serves both outcomes; the error
    // is read only when there is one.
    EXPECT_EQ(s.ok() ? std::string() : s.error().message(), c.want);
  }
}

// No method here does both, and some do neither. Names are compared whole and by letter case:
// "get" and "post" fall in neither group, and "GETS" does not pass for GET.
TEST(LocalRequest, MethodsThatProbeOrAnnounceAnEmptyBody) {
  struct Case {
    const char* method;
    bool probes;
    bool announces;
  };
  const Case cases[] = {
      {"GET", true, false},     {"HEAD", true, false},     {"DELETE", true, false},
      {"OPTIONS", true, false}, {"PROPFIND", true, false}, {"SEARCH", true, false},
      {"POST", false, true},    {"PUT", false, true},      {"PATCH", false, true},
      {"get", false, false},    {"post", false, false},    {"CONNECT", false, false},
      {"TRACE", false, false},  {"MKCOL", false, false},   {"GETS", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(probesBody(c.method), c.probes);
    EXPECT_EQ(announcesEmptyBody(c.method), c.announces);
  }
}

// The value is either the host unchanged or nothing at all. One byte outside the allowed set
// empties the whole value instead of cutting it there: "a/b" gives "", not "a".
TEST(LocalRequest, HostLineValue) {
  struct Case {
    const char* name;
    // A std::string and not a C string, so that the NUL row can carry its three bytes with the NUL
    // in the middle.
    std::string host;
    std::string want;
  };
  const Case cases[] = {
      {"name and port", "localhost:3000", "localhost:3000"},
      {"bracketed IPv6 address", "[::1]:8080", "[::1]:8080"},
      {"every allowed sign", "a-Z.0:80!$%&'()*+,;=[]_~", "a-Z.0:80!$%&'()*+,;=[]_~"},
      {"empty", "", ""},
      {"space", "bad host", ""},
      {"slash", "a/b", ""},
      {"tab", "a\tb", ""},
      {"line end", "a\r\nX: 1", ""},
      {"NUL", std::string("a\0b", 3), ""},
      {"non-ASCII byte", "caf\xc3\xa9", ""},
      {"at sign", "user@host", ""},
      {"question mark", "h?x", ""},
      {"hash", "h#x", ""},
      {"quote", "h\"x", ""},
      {"backslash", "h\\x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hostLineValue(c.host), c.want);
  }
}

// The body kind picks the framing and the length does not change it: no body with length 5 is
// still Empty, and a declared length of 0 is still Length, not Empty.
TEST(LocalRequest, FramingOfEachBodyKind) {
  struct Case {
    const char* name;
    Kind kind;
    int64_t length;
    Framing want;
  };
  const Case cases[] = {
      {"no body", Kind::None, 0, Framing::Empty},
      {"no body ignores a length", Kind::None, 5, Framing::Empty},
      {"declared length", Kind::Length, 5, Framing::Length},
      {"declared length zero", Kind::Length, 0, Framing::Length},
      {"unknown length", Kind::Unknown, 0, Framing::Chunked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalRequest r = valid();
    r.BodyKind = c.kind;
    r.ContentLength = c.length;
    EXPECT_EQ(requestFraming(r), c.want);
  }
}

// Pins the exact bytes and their order: request line, Host, at most one framing line, the caller's
// headers in their given order, then the blank line. Host, Content-Length and Transfer-Encoding
// from the caller are dropped in any letter case, so they can't contradict the lines written here.
TEST(LocalRequest, Head) {
  struct Case {
    const char* name;
    std::string method;
    std::string host;
    HeaderPairs headers;
    Kind kind;
    // 64 bits wide for the row with 1 << 40, which must come out as 1099511627776.
    int64_t length;
    // Passed in separately because it can differ from what requestFraming gives for the kind: an
    // Unknown body maps to Chunked there, but once probed and found empty it is sent as Empty,
    // with no framing line.
    Framing framing;
    std::string want;  // after the request line's "METHOD /p?q=1 HTTP/1.1\r\n"
  };
  const Case cases[] = {
      {"get, headers in order and repeated",
       "GET",
       "localhost:3000",
       {{"Accept", "*/*"}, {"X-Two", "1"}, {"Cookie", "a=b"}, {"X-Two", "2"}},
       Kind::None,
       0,
       Framing::Empty,
       "Host: localhost:3000\r\nAccept: */*\r\nX-Two: 1\r\nCookie: a=b\r\nX-Two: 2\r\n\r\n"},
      {"post without body",
       "POST",
       "h",
       {},
       Kind::None,
       0,
       Framing::Empty,
       "Host: h\r\nContent-Length: 0\r\n\r\n"},
      {"put without body",
       "PUT",
       "h",
       {},
       Kind::None,
       0,
       Framing::Empty,
       "Host: h\r\nContent-Length: 0\r\n\r\n"},
      {"patch without body",
       "PATCH",
       "h",
       {},
       Kind::None,
       0,
       Framing::Empty,
       "Host: h\r\nContent-Length: 0\r\n\r\n"},
      {"delete without body", "DELETE", "h", {}, Kind::None, 0, Framing::Empty, "Host: h\r\n\r\n"},
      {"lower-case post is another method",
       "post",
       "h",
       {},
       Kind::None,
       0,
       Framing::Empty,
       "Host: h\r\n\r\n"},
      {"declared length",
       "POST",
       "h",
       {{"X-A", "1"}},
       Kind::Length,
       5,
       Framing::Length,
       "Host: h\r\nContent-Length: 5\r\nX-A: 1\r\n\r\n"},
      {"declared length zero",
       "POST",
       "h",
       {},
       Kind::Length,
       0,
       Framing::Length,
       "Host: h\r\nContent-Length: 0\r\n\r\n"},
      {"declared length beyond 32 bits",
       "PUT",
       "h",
       {},
       Kind::Length,
       int64_t{1} << 40,
       Framing::Length,
       "Host: h\r\nContent-Length: 1099511627776\r\n\r\n"},
      {"chunked",
       "POST",
       "h",
       {},
       Kind::Unknown,
       0,
       Framing::Chunked,
       "Host: h\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"a probed body found empty goes without framing",
       "GET",
       "h",
       {},
       Kind::Unknown,
       0,
       Framing::Empty,
       "Host: h\r\n\r\n"},
      {"framing lines of the caller are not sent",
       "GET",
       "h",
       {{"Content-Length", "99"},
        {"transfer-encoding", "chunked"},
        {"host", "evil"},
        {"HOST", "evil"},
        {"X", ""}},
       Kind::None,
       0,
       Framing::Empty,
       "Host: h\r\nX: \r\n\r\n"},
      {"names as given",
       "GET",
       "h",
       {{"x-lower", "a"}, {"X-UPPER", "b"}},
       Kind::None,
       0,
       Framing::Empty,
       "Host: h\r\nx-lower: a\r\nX-UPPER: b\r\n\r\n"},
      {"host with a space", "GET", "bad host", {}, Kind::None, 0, Framing::Empty, "Host: \r\n\r\n"},
      {"host with a slash", "GET", "a/b", {}, Kind::None, 0, Framing::Empty, "Host: \r\n\r\n"},
      {"host with a non-ASCII byte",
       "GET",
       "caf\xc3\xa9",
       {},
       Kind::None,
       0,
       Framing::Empty,
       "Host: \r\n\r\n"},
      {"host with a tab", "GET", "a\tb", {}, Kind::None, 0, Framing::Empty, "Host: \r\n\r\n"},
      {"empty host", "GET", "", {}, Kind::None, 0, Framing::Empty, "Host: \r\n\r\n"},
      {"host with every allowed sign",
       "GET",
       "[::1]:80!$%&'()*+,-.;=_~",
       {},
       Kind::None,
       0,
       Framing::Empty,
       "Host: [::1]:80!$%&'()*+,-.;=_~\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalRequest r = valid();
    // With Empty framing the method decides what is written: POST, PUT and PATCH get
    // "Content-Length: 0", while DELETE and lower-case "post" get no framing line.
    r.Method = c.method;
    r.Host = c.host;
    r.Headers = c.headers;
    r.BodyKind = c.kind;
    r.ContentLength = c.length;
    EXPECT_EQ(requestHead(r, c.framing), c.method + " /p?q=1 HTTP/1.1\r\n" + c.want);
  }
}

// The value is taken as a comma-separated list: spaces and tabs around an element are dropped,
// empty elements are skipped, and the rest must equal "close" in any letter case. So " \tclose\t "
// matches, while "closed" and "x-close" do not.
TEST(LocalRequest, ConnectionClose) {
  struct Case {
    const char* name;
    std::string value;
    bool close;
  };
  const Case cases[] = {
      {"close", "close", true},
      {"any letter case", "cLoSe", true},
      {"among other tokens", "keep-alive, Close", true},
      {"first of several", "close,upgrade", true},
      {"spaces and tabs around", " \tclose\t ", true},
      {"empty elements", ",,close,", true},
      {"keep-alive", "keep-alive", false},
      {"empty", "", false},
      {"longer token", "closed", false},
      {"shorter token", "clos", false},
      {"inner space", "clo se", false},
      {"in another token", "x-close", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(saysClose(c.value), c.close);
  }
}

// Looks at every Connection header and not just the first: keep-alive on one line and close on the
// next still means close. The header name matches in any letter case but as a whole, so
// Proxy-Connection does not count.
TEST(LocalRequest, RequestSaysClose) {
  struct Case {
    const char* name;
    HeaderPairs headers;
    bool close;
  };
  const Case cases[] = {
      {"no headers", {}, false},
      {"connection: close", {{"Connection", "close"}}, true},
      {"name in any letter case", {{"connection", "Close"}}, true},
      {"on a second Connection line",
       {{"Connection", "keep-alive"}, {"Connection", "close"}},
       true},
      {"keep-alive", {{"Connection", "keep-alive"}}, false},
      {"close in another header",
       {{"X-Connection", "close"}, {"Proxy-Connection", "close"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalRequest r = valid();
    // Replaces the whole list, so the row's headers are the only ones looked at.
    r.Headers = c.headers;
    EXPECT_EQ(requestSaysClose(r), c.close);
  }
}

}  // namespace
}  // namespace bgt
