// The URL parser, the request bytes, the accept key, header checks and the
// refusal error, without a network.
#include "ws/handshake.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace bgt {
namespace {

// Fixed inputs are run through the steps of the opening handshake. parseWsURL splits an address
// into the target that wsRequest turns into request bytes, acceptKey computes the proof expected
// from the server, readWsAnswer parses the answer out of a memory stream, and handshakeError makes
// an Error from a refusal's status and body. ConnectWs itself is called only with input it has to
// refuse before it connects. Request bytes and error messages are compared in full, so a changed
// header order or wording fails here.
TEST(ParseWsURL, Cases) {
  struct Case {
    std::string url;
    bool secure;
    std::string hostname, port, host, path;
  };
  // User info ends at the last "@", so "a@b@host" gives "host". In the path, spaces, control
  // characters and non-ASCII bytes are escaped, but an existing "%" is left alone, even in "%zz";
  // escaping it would turn "%41" into "%2541". A fragment is dropped, and a query without a path
  // gets "/" put before it.
  const Case cases[] = {
      {"WSS://H/Path", true, "h", "443", "h", "/Path"},
      {"wss://h", true, "h", "443", "h", "/"},
      {"ws://h?x=1", false, "h", "80", "h", "/?x=1"},
      {"ws://h/a#frag", false, "h", "80", "h", "/a"},
      {"ws://h#frag", false, "h", "80", "h", "/"},
      {"ws://h:80/", false, "h", "80", "h", "/"},
      {"ws://h:080/", false, "h", "80", "h", "/"},
      {"ws://h:3000/", false, "h", "3000", "h:3000", "/"},
      {"wss://h:443/", true, "h", "443", "h", "/"},
      {"wss://h:80/", true, "h", "80", "h:80", "/"},
      {"ws://user:secret@Example.COM:8080/x", false, "example.com", "8080", "example.com:8080",
       "/x"},
      {"ws://a@b@host/", false, "host", "80", "host", "/"},
      {"ws://[::1]:3000/x", false, "::1", "3000", "[::1]:3000", "/x"},
      {"ws://[::1]/", false, "::1", "80", "[::1]", "/"},
      {"ws://h/a b\xC3\xA9", false, "h", "80", "h", "/a%20b%C3%A9"},
      {"ws://h/%41%zz", false, "h", "80", "h", "/%41%zz"},
      {"ws://h/\x7f\t", false, "h", "80", "h", "/%7F%09"},
      {"ws://h:+81/", false, "h", "81", "h:81", "/"},
      {"ws://h:0/", false, "h", "0", "h:0", "/"},
      {"ws://[::FFFF:1.2.3.4]/", false, "::ffff:1.2.3.4", "80", "[::ffff:1.2.3.4]", "/"},
      // Without brackets the address is split at its last colon.
      {"ws://::1:8080/", false, "::1", "8080", "[::1]:8080", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<wsTarget> t = parseWsURL(c.url);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->secure, c.secure);
    EXPECT_EQ(t->hostname, c.hostname);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->path, c.path);
  }
}

TEST(ParseWsURL, Errors) {
  struct Case {
    std::string url, want;
  };
  // The scheme is checked first and has its own message; later failures share "invalid url". The
  // port ends at 65535, and a row of digits too long for an integer must be refused rather than
  // wrap round. A plus sign is accepted only with digits behind it: "+81" passes in the test
  // above, "+" does not.
  const Case cases[] = {
      {"http://h/", "not a websocket url: http://h/"},
      {"w", "not a websocket url: w"},
      {"", "not a websocket url: "},
      {"ws://[::1/", "invalid url: ws://[::1/"},
      {"ws://[::1]x/", "invalid url: ws://[::1]x/"},
      {"ws://:80/", "invalid url: ws://:80/"},
      {"ws:///x", "invalid url: ws:///x"},
      {"ws://user@/x", "invalid url: ws://user@/x"},
      {"ws://h:65536/", "invalid url: ws://h:65536/"},
      {"ws://h:-1/", "invalid url: ws://h:-1/"},
      {"ws://h:abc/", "invalid url: ws://h:abc/"},
      {"ws://h:99999999999999999999/", "invalid url: ws://h:99999999999999999999/"},
      {"ws://h:+/", "invalid url: ws://h:+/"},
      // The host is refused as written when it could not go into a Host
      // header unchanged: not an IPv6 address in brackets, a space, a line
      // break or a bracket outside them.
      {"ws://[beef]/", "invalid url: ws://[beef]/"},
      {"ws://[::1%25lo]/", "invalid url: ws://[::1%25lo]/"},
      // The address is the service's text: its line break is shown, not sent.
      {"ws://h\r\nX-Injected: 1/", "invalid url: ws://h\xEF\xBF\xBD\xEF\xBF\xBDX-Injected: 1/"},
      {"ws://a b/", "invalid url: ws://a b/"},
      {"ws://fe80::x:80/", "invalid url: ws://fe80::x:80/"},
      {"ws://h]:80/", "invalid url: ws://h]:80/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<wsTarget> t = parseWsURL(c.url);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), c.want);
  }
}

TEST(WsRequest, BytesInOrder) {
  Result<wsTarget> t = parseWsURL("ws://Example.com:3000/chat?room=1");
  ASSERT_TRUE(t.ok());
  ConnectOptions o;
  o.Protocols = {"bgt-tunnel.v1", "key.abc"};
  // Names that the handshake sets itself are dropped in whatever case they are written, and so is
  // Te. They are dropped before values are checked: the line break under sec-websocket-key causes
  // no error. The others keep their order, and the second X-One is neither merged nor lost.
  o.Headers = {{"X-One", "1"},     {"sec-websocket-key", "bad\nvalue"},
               {"HOST", "evil"},   {"Connection", "close"},
               {"Te", "trailers"}, {"x-two", "a\tb \xC3\xA9"},
               {"X-One", "again"}};
  Result<std::string> req = wsRequest(*t, o, "dGhlIHNhbXBsZSBub25jZQ==");
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(*req,
            "GET /chat?room=1 HTTP/1.1\r\n"
            "Host: example.com:3000\r\n"
            "X-One: 1\r\n"
            "x-two: a\tb \xC3\xA9\r\n"
            "X-One: again\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Protocol: bgt-tunnel.v1, key.abc\r\n"
            "\r\n");

  // With no protocols offered, the Sec-WebSocket-Protocol line has to be missing rather than
  // empty. Host replaces the name and port from the URL in the header, while the target stays the
  // same.
  o = ConnectOptions{};
  o.Host = "local.test:8080";
  req = wsRequest(*t, o, "k");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(*req,
            "GET /chat?room=1 HTTP/1.1\r\nHost: local.test:8080\r\nConnection: Upgrade\r\n"
            "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k\r\n\r\n");
}

TEST(WsRequest, HeaderErrors) {
  struct Case {
    std::string name, value, want;
  };
  // The message quotes the header's name but not its value, and a control byte in the name is
  // shown escaped. The explicit length 3 for X-Nul is needed: as a C string the value would end at
  // "a" and be valid.
  const Case cases[] = {
      {"Bad Name", "v", "Header name must be a valid HTTP token [\"Bad Name\"]"},
      {"", "v", "Header name must be a valid HTTP token [\"\"]"},
      {"X-Nl", "a\nb", "Invalid character in header content [\"X-Nl\"]"},
      {"X-Cr", "a\rb", "Invalid character in header content [\"X-Cr\"]"},
      {"X-Del", "a\x7f", "Invalid character in header content [\"X-Del\"]"},
      {"X-Nul", std::string("a\0b", 3), "Invalid character in header content [\"X-Nul\"]"},
      {"X\x01", "v", "Header name must be a valid HTTP token [\"X\\x01\"]"},
  };
  wsTarget t = *parseWsURL("ws://h/");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectOptions o;
    o.Headers = {{c.name, c.value}};
    Result<std::string> req = wsRequest(t, o, "k");
    ASSERT_FALSE(req.ok());
    EXPECT_EQ(req.error().message(), c.want);
  }
  // The Host option ends up in a header line too, so it has to pass the same check as other
  // values; an accepted line break would start a header of its own.
  ConnectOptions bad;
  bad.Host = "h\r\nX-Injected: 1";
  Result<std::string> req = wsRequest(t, bad, "k");
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().message(), "Invalid character in header content [\"Host\"]");
}

TEST(WsHeaders, Validity) {
  // The punctuation HTTP allows in a token, then both ends of the digit and letter ranges.
  EXPECT_TRUE(validHeaderName("!#$%&'*+-.^_|~`09azAZ"));
  for (char c : std::string("\"(),/:;<=>?@[\\]{} \t\x7f\x80")) {
    // Traced as a number because some of these can't be printed; 0x80 shows as -128 where char is
    // signed.
    SCOPED_TRACE(static_cast<int>(c));
    // The "a" in front is valid, so the refusal can only come from the character under test.
    EXPECT_FALSE(validHeaderName(std::string("a") + c));
  }
  EXPECT_TRUE(validHeaderValue(""));
  EXPECT_TRUE(validHeaderValue("a\tb \x80\xff"));
  // The byte just below the space, at the upper edge of the refused control characters; tab is the
  // exception among them.
  EXPECT_FALSE(validHeaderValue("\x1f"));
}

TEST(AcceptKey, KnownValue) {
  // The sample pair from RFC 6455. The key is hashed as the base64 text it is, followed by the
  // protocol's fixed GUID; decoding it first would give a different result.
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HandshakeError, MessageAndBody) {
  struct Case {
    std::string name;
    int status;
    std::string body, wantMessage, wantBody;
  };
  std::string longBody(300, 'x');
  std::string astral;
  // The limit of 200 counts UTF-16 units, not bytes or characters. Of these 150 characters the
  // message keeps 100, which are 200 units and 400 bytes.
  for (int i = 0; i < 150; i++) astral += "\xF0\x9F\x98\x80";  // 2 units each
  // The message gets a trimmed and shortened copy of the body, and no trailing space when the body
  // is empty. The error's own body keeps its full length and white space, but invalid UTF-8 is
  // replaced in both.
  const Case cases[] = {
      {"empty", 403, "", "websocket handshake failed: HTTP 403", ""},
      {"trimmed", 401, "  no key \n", "websocket handshake failed: HTTP 401 no key", "  no key \n"},
      {"cut at 200", 500, longBody,
       "websocket handshake failed: HTTP 500 " + longBody.substr(0, 200), longBody},
      {"cut by units", 500, astral,
       "websocket handshake failed: HTTP 500 " + astral.substr(0, 100 * 4), astral},
      {"repaired", 400, "a\xff", "websocket handshake failed: HTTP 400 a\xEF\xBF\xBD",
       "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = handshakeError(c.status, c.body);
    EXPECT_TRUE(e.is(ErrorKind::Handshake));
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.message(), c.wantMessage);
    EXPECT_EQ(e.body(), c.wantBody);
  }
}

TEST(ConnectWs, UrlAndHeaderErrorsNeedNoNetwork) {
  Result<std::unique_ptr<WsConn>> c = ConnectWs("http://127.0.0.1:1/", {});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "not a websocket url: http://127.0.0.1:1/");
  ConnectOptions o;
  o.Headers = {{"X", "\n"}};
  // Port 1 on loopback refuses; the header error must come first.
  c = ConnectWs("ws://127.0.0.1:1/", o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "Invalid character in header content [\"X\"]");
}

}  // namespace
}  // namespace bgt

namespace bgt {
namespace {

// The answer reader over bytes that arrive in pieces of every size down to
// one byte: a header or chunk line cut anywhere must not change the result.
TEST(ReadWsAnswer, SameResultForEveryPieceSize) {
  struct Case {
    std::string name;
    std::string bytes;
    int wantStatus;
    std::string wantBody;
    // Bytes left in the reader for the connection; none where the answer
    // leaves the connection unusable anyway.
    std::optional<std::string> wantLeft;
    // Empty means that the answer has to be read without error. When it is set, the status, body
    // and leftover fields of the case are not compared.
    std::string wantError = "";
  };
  // Interim answers are skipped, but 101 is final and has no body, so what follows it stays in the
  // reader. A Content-Length of 2 takes "ab" and leaves "cd"; with neither length nor chunks the
  // body runs to the end of the stream. A malformed trailer doesn't turn a refusal into a read
  // error: the status 403 still comes through.
  const Case cases[] = {
      {"101 with a frame behind it",
       "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: a\r\n\r\n\x81\x01x", 101, "",
       "\x81\x01x"},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
       "HTTP/1.1 101 OK\r\n\r\n",
       101, "", ""},
      {"chunked refusal",
       "HTTP/1.1 401 No\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nbad\r\n0\r\n\r\n", 401, "bad",
       ""},
      // The last chunk first: a parser handed its line one more byte at a
      // time must still wait for the end of the trailer.
      {"empty chunked refusal", "HTTP/1.1 403 F\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       403, "", ""},
      {"chunked refusal with a trailer",
       "HTTP/1.1 403 F\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Why: none\r\n\r\n", 403, "", ""},
      {"malformed trailer",
       "HTTP/1.1 403 F\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nbad\r\n5\r\ne1", 403, "",
       std::nullopt},
      {"refusal until the end", "HTTP/1.1 500 Oops\r\n\r\nall of it", 500, "all of it", ""},
      {"refusal with a length", "HTTP/1.1 403 F\r\nContent-Length: 2\r\n\r\nabcd", 403, "ab", "cd"},
      {"cut head", "HTTP/1.1 101 OK\r\nX: y", 0, "", "", "unexpected EOF"},
      {"not HTTP", "hello\r\n\r\n", 0, "", "", "malformed HTTP response: bad version"},
  };
  for (const Case& c : cases) {
    // Pieces of one byte cut the input at every possible place. SIZE_MAX sets no limit, so the
    // head can arrive together with the bytes behind it, and the reader must not lose those.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, SIZE_MAX}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << piece);
      MemoryStream in(c.bytes, piece);
      BufReader r(in);
      Result<wsAnswer> a = readWsAnswer(r);
      if (!c.wantError.empty()) {
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.error().message(), c.wantError);
        // Goes on to the next piece size of the same case.
        continue;
      }
      ASSERT_TRUE(a.ok()) << a.error().message();
      EXPECT_EQ(a->status, c.wantStatus);
      EXPECT_EQ(a->body, c.wantBody);
      // What the reader still holds belongs to the connection, after a
      // refusal as after a 101: read it up to one byte past what is wanted.
      if (!c.wantLeft) continue;
      std::string left;
      // With "cd" wanted, a third byte is asked for: if there is one, left becomes longer than
      // wantLeft and the comparison fails; if not, readFull fails at the end of the stream and the
      // loop stops.
      for (char ch; left.size() <= c.wantLeft->size() && r.readFull(&ch, 1).ok();) {
        left.push_back(ch);
      }
      EXPECT_EQ(left, *c.wantLeft);
    }
  }
}

}  // namespace
}  // namespace bgt
