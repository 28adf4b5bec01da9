// The proxy listener's request heads and credentials, without sockets.

#include "devservice/proxy_head.h"

#include <gtest/gtest.h>

#include <string>

namespace bgt::devservice {
namespace {

// Each row gives parseConnect() a whole head and states its verdict. A head that breaks the syntax
// gets 400, and a well-formed one whose method is not exactly CONNECT gets 405. Syntax is judged
// for every method, so the GET with a field line "bad" expects 400, not 405.
TEST(ProxyHead, ReadsConnectRequests) {
  struct Case {
    std::string name;
    std::string head;
    int status;          // 0: a CONNECT to open
    // The normal form of host and port: "LocalHost:443" becomes "localhost:443" and "a.b:0080"
    // becomes "a.b:80". The host field keeps the case it was sent in, and loses the brackets that
    // an IPv6 target keeps.
    std::string target;  // as counted, when it opens
    std::string host;
    int port;
  };
  // The parentheses matter: they ask for 100 copies of 'x', while braces would make a string of
  // two characters.
  const std::string pad(100, 'x');
  const Case cases[] = {
      {"ipv4", "CONNECT 127.0.0.1:8700 HTTP/1.1\r\nHost: 127.0.0.1:8700\r\n\r\n", 0,
       "127.0.0.1:8700", "127.0.0.1", 8700},
      {"name in capitals", "CONNECT LocalHost:443 HTTP/1.1\r\n\r\n", 0, "localhost:443",
       "LocalHost", 443},
      {"ipv6", "CONNECT [::1]:80 HTTP/1.1\r\n\r\n", 0, "[::1]:80", "::1", 80},
      {"leading zeros", "CONNECT a.b:0080 HTTP/1.0\r\n\r\n", 0, "a.b:80", "a.b", 80},
      {"GET", "GET http://a.b/ HTTP/1.1\r\nHost: a.b\r\n\r\n", 405, "", "", 0},
      {"lower-case method", "connect a.b:80 HTTP/1.1\r\n\r\n", 405, "", "", 0},
      {"no port", "CONNECT a.b HTTP/1.1\r\n\r\n", 400, "", "", 0},
      {"port 0", "CONNECT a.b:0 HTTP/1.1\r\n\r\n", 400, "", "", 0},
      {"port too big", "CONNECT a.b:65536 HTTP/1.1\r\n\r\n", 400, "", "", 0},
      {"signed port", "CONNECT a.b:+80 HTTP/1.1\r\n\r\n", 400, "", "", 0},
      {"no host", "CONNECT :80 HTTP/1.1\r\n\r\n", 400, "", "", 0},
      {"ipv6 without brackets", "CONNECT ::1:80 HTTP/1.1\r\n\r\n", 400, "", "", 0},
      {"not ipv6 in brackets", "CONNECT [a.b]:80 HTTP/1.1\r\n\r\n", 400, "", "", 0},
      {"path form", "CONNECT /a.b:80 HTTP/1.1\r\n\r\n", 400, "", "", 0},
      {"user info", "CONNECT u@a.b:80 HTTP/1.1\r\n\r\n", 400, "", "", 0},
      {"two spaces", "CONNECT  a.b:80 HTTP/1.1\r\n\r\n", 400, "", "", 0},
      {"no version", "CONNECT a.b:80\r\n\r\n", 400, "", "", 0},
      {"HTTP/2.0", "CONNECT a.b:80 HTTP/2.0\r\n\r\n", 400, "", "", 0},
      {"field without colon", "CONNECT a.b:80 HTTP/1.1\r\nHost a.b\r\n\r\n", 400, "", "", 0},
      {"space before colon", "CONNECT a.b:80 HTTP/1.1\r\nHost : a.b\r\n\r\n", 400, "", "", 0},
      {"folded line", "CONNECT a.b:80 HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", 400, "", "", 0},
      {"control byte in value", "CONNECT a.b:80 HTTP/1.1\r\nX-A: 1\x01\r\n\r\n", 400, "", "", 0},
      {"two Proxy-Authorization",
       "CONNECT a.b:80 HTTP/1.1\r\nProxy-Authorization: Basic YTpi\r\n"
       "proxy-authorization: Basic YTpi\r\n\r\n",
       400, "", "", 0},
      {"malformed GET is 400", "GET / HTTP/1.1\r\nbad\r\n\r\n", 400, "", "", 0},
      {"long field", "CONNECT a.b:80 HTTP/1.1\r\nX-Pad: " + pad + "\r\n\r\n", 0, "a.b:80", "a.b",
       80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRequest r = parseConnect(c.head);
    EXPECT_EQ(r.status, c.status) << r.problem;
    // A refused head has no target to compare; the empty strings and zero port in those rows only
    // fill the struct.
    if (c.status != 0) continue;
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
  }
}

// The field name matches in any case and the blanks around the value go, so ":  Basic YTpi "
// yields "Basic YTpi". The Authorization field after it must not take its place.
TEST(ProxyHead, KeepsTheProxyAuthorizationValue) {
  ConnectRequest r = parseConnect(
      "CONNECT a.b:80 HTTP/1.1\r\nPROXY-AUTHORIZATION:  Basic YTpi \r\nAuthorization: x\r\n\r\n");
  ASSERT_EQ(r.status, 0) << r.problem;
  // This has to stop the test, because the next line dereferences the value.
  ASSERT_TRUE(r.authorization);
  EXPECT_EQ(*r.authorization, "Basic YTpi");
  EXPECT_FALSE(parseConnect("CONNECT a.b:80 HTTP/1.1\r\n\r\n").authorization);
}

// The scheme word may be in any case, but the credentials must match to the byte: a shorter,
// longer or differently cased text fails, and so does malformed base64.
TEST(ProxyHead, MatchesBasicCredentialsExactly) {
  // "tester:pa:ss": the user name ends at the first colon.
  const std::string want = "tester:pa:ss";
  struct Case {
    std::string name;
    std::string value;
    bool match;
  };
  const Case cases[] = {
      {"right", "Basic dGVzdGVyOnBhOnNz", true},
      {"scheme in other case", "bASIC dGVzdGVyOnBhOnNz", true},
      {"wrong password", "Basic dGVzdGVyOnBhc3M=", false},
      {"user in other case", "Basic VGVzdGVyOnBhOnNz", false},
      {"prefix of the password", "Basic dGVzdGVyOnBhOnM=", false},
      {"one byte more", "Basic dGVzdGVyOnBhOnNzCg==", false},
      {"another scheme", "Bearer dGVzdGVyOnBhOnNz", false},
      {"plain text", "Basic tester:pa:ss", false},
      {"padding missing", "Basic dGVzdGVyOnBhc3M", false},
      {"padding inside", "Basic dGVz=GVyOnBhOnNz", false},
      {"scheme only", "Basic", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(basicCredentialsMatch(c.value, want), c.match);
  }
}

TEST(ProxyHead, AnswersCarryTheirFieldsAndClose) {
  std::string a = proxyAnswer(407, "auth\n", {{"Proxy-Authenticate", "Negotiate"}});
  // rfind() with position 0 can match only at the start, so 0 means the answer begins with this
  // status line, directly followed by the caller's field.
  EXPECT_EQ(a.rfind("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: "
                    "Negotiate\r\n",
                    0),
            0u)
      << a;
  EXPECT_NE(a.find("\r\nConnection: close\r\n"), std::string::npos) << a;
  // Content-Length counts the body's bytes, "auth" plus the line feed making 5, and nothing may
  // follow the body.
  EXPECT_TRUE(a.ends_with("\r\nContent-Length: 5\r\n\r\nauth\n")) << a;
}

}  // namespace
}  // namespace bgt::devservice
