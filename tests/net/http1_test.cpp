// The HTTP/1.1 response reader over bytes in memory, delivered in reads of
// several sizes (down to one byte at a time): every body framing, answers
// without a body, interim answers, and the faults a server can send.
#include "net/http1.h"

#include <gtest/gtest.h>

#include <string>

#include "net/buf_reader.h"

namespace bgt {
namespace {

// What readAll() gathers from one run. A head that fails sets `error` alone and leaves the rest at
// these defaults. A body that fails keeps the head's fields and the bytes read so far, but
// `leftover` stays empty, since bytes behind the response are read only after a complete body.
struct Outcome {
  bool headOk = false;
  int status = 0;
  BodyFraming framing = BodyFraming::None;
  bool keepAlive = false;
  std::string body;
  std::string error;     // of the head or of the body, empty when none
  std::string leftover;  // bytes behind the response
  // The most bytes a single readBody() call returned. By default the buffer is 100 bytes larger
  // than kMaxBodyPiece, so a value within that limit shows the reader's own cap at work and not
  // the size of the buffer.
  size_t largestPiece = 0;
};

// Reads `input`, delivered `piece` bytes at a time, into a body buffer of
// `readSize` bytes.
Outcome readAll(const std::string& input, size_t piece, bool headRequest = false,
                size_t bufSize = 65536, size_t readSize = kMaxBodyPiece + 100) {
  MemoryStream stream(input, piece);
  BufReader r(stream, bufSize);
  HttpResponseReader reader(r, headRequest);
  Outcome out;
  Result<HttpResponseHead> head = reader.readHead();
  if (!head.ok()) {
    out.error = head.error().message();
    return out;
  }
  out.headOk = true;
  out.status = head->Status;
  out.framing = head->Framing;
  out.keepAlive = head->KeepAlive;
  std::string buf(readSize, '\0');
  // Each round appends what one call gave. Bytes from earlier rounds therefore survive a later
  // error, which is how the fault cases can expect "hel" from a chunk that announced 5 bytes and
  // broke off after 3.
  for (;;) {
    Result<size_t> got = reader.readBody(buf.data(), buf.size());
    if (!got.ok()) {
      out.error = got.error().message();
      return out;
    }
    // Zero marks the end of the body, not an error. An answer without a body gives it on the first
    // call.
    if (*got == 0) break;
    out.largestPiece = std::max(out.largestPiece, *got);
    out.body.append(buf.data(), *got);
  }
  EXPECT_TRUE(reader.bodyDone());
  char rest[4096];
  // The rest is read through `r`, not from `stream`: when the input comes in one read, "helloNEXT"
  // is already in the buffer and the stream has nothing left. An error here ends the loop just as
  // the end of input does, and is not recorded.
  for (;;) {
    Result<size_t> got = r.read(rest, sizeof rest);
    if (!got.ok() || *got == 0) break;
    out.leftover.append(rest, *got);
  }
  return out;
}

// `n` interim answers in a row.
std::string interim(int n) {
  std::string out;
  // Each one is a complete head of 40 bytes closed by its own empty line, so a final answer can be
  // appended directly.
  for (int i = 0; i < n; i++) out += "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
  return out;
}

// Runs each case through the combinations of body buffer and read size and expects the same
// outcome from them all, since where the input is split must not show in the result.
TEST(HttpResponseReader, FramingsInEveryPieceSize) {
  const std::string big(200000, 'b');
  struct Case {
    const char* name;
    std::string input;
    // True when the answer is read as one to a HEAD request, where a Content-Length announces
    // bytes that never come.
    bool head;
    int status;
    BodyFraming framing;
    std::string body;
    std::string leftover;
    bool keepAlive;
  };
  // Chunk sizes are hexadecimal: the `b` in the case with both headers announces the 11 bytes of
  // "hello world", so obeying either length, 5 or 7, would give a different body. A length of zero
  // is expected as BodyFraming::None, not Length.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT", false, 200,
       BodyFraming::Length, "hello", "NEXT", true},
      {"interim answers are skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       false, 201, BodyFraming::Length, "ok", "", true},
      {"chunked with extensions and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\nNEXT",
       false, 200, BodyFraming::Chunked, "hello world", "NEXT", true},
      {"chunked and empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
       200, BodyFraming::Chunked, "", "", true},
      {"chunked in any case, empty list elements allowed",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: , Chunked ,\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, 200,
       BodyFraming::Chunked, "ok", "", true},
      {"as many interim answers as are allowed",
       interim(kMaxInterimAnswers) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200,
       BodyFraming::Length, "ok", "", true},
      {"a length beside chunked is dropped",
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 7\r\n\r\nb\r\nhello world\r\n0\r\n\r\nNEXT",
       false, 200, BodyFraming::Chunked, "hello world", "NEXT", true},
      {"close-delimited", "HTTP/1.0 200 OK\r\n\r\nuntil the end", false, 200, BodyFraming::Close,
       "until the end", "", false},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nNEXT", true, 200,
       BodyFraming::None, "", "NEXT", true},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\nNEXT", false, 204, BodyFraming::None, "",
       "NEXT", true},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\nNEXT", false, 304,
       BodyFraming::None, "", "NEXT", true},
      {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, BodyFraming::None,
       "", "", true},
      {"101 leaves the frames",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi", false, 101,
       BodyFraming::None, "", "\x81\x02hi", true},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
       false, 200, BodyFraming::Length, "x", "", false},
      {"large body in pieces",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, false,
       200, BodyFraming::Length, big, "", true},
  };
  for (const Case& c : cases) {
    // A body read into a small buffer leaves body bytes buffered behind it,
    // which the next read takes without waiting for more.
    for (size_t readSize : {size_t{3}, kMaxBodyPiece + 100}) {
      // One byte at a time splits every line ending and number, while SIZE_MAX offers the whole
      // input at once, body and following bytes included.
      for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{65536}, SIZE_MAX}) {
        if (piece < 7 && c.input.size() > 10000) continue;  // slow, and nothing new
        SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece) +
                     ", body read into " + std::to_string(readSize));
        // The buffer size repeats the default; it is spelled out only to reach the last parameter.
        Outcome o = readAll(c.input, piece, c.head, 65536, readSize);
        // Stops the test here, because without a head the remaining fields hold only defaults.
        ASSERT_TRUE(o.headOk) << o.error;
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.framing, c.framing);
        EXPECT_EQ(o.keepAlive, c.keepAlive);
        // Compared as a bool so that a failure prints the size and not 200000 bytes of body.
        EXPECT_TRUE(o.body == c.body) << o.body.size() << " body bytes";
        EXPECT_EQ(o.leftover, c.leftover);
        // This bites only with the larger body buffer; one of 3 bytes limits the pieces by itself.
        EXPECT_LE(o.largestPiece, kMaxBodyPiece);
      }
    }
  }
}

// Expects the exact message and the exact body bytes before it, again independent of how the input
// is split.
TEST(HttpResponseReader, Faults) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
    // The default lets cases that fail before any body byte leave this out.
    std::string body = "";  // read before the error
  };
  // Some pairs mark a boundary: one interim answer more than the accepted maximum fails, and a
  // malformed Content-Length is refused even beside chunked, where a well-formed one is merely
  // dropped.
  const Case cases[] = {
      {"no answer", "", "unexpected EOF"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", "unexpected EOF"},
      {"garbage", "hello there\r\n\r\n", "malformed HTTP response: bad version"},
      {"status out of range", "HTTP/1.1 999999 X\r\n\r\n", "malformed HTTP response: bad status"},
      {"status below 100", "HTTP/1.1 004 X\r\n\r\n", "malformed HTTP response: bad status"},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       "unexpected EOF", "short"},
      {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       "unexpected EOF", "hel"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
       "malformed HTTP response: bad chunk"},
      {"bad chunk size behind a whole chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n",
       "malformed HTTP response: bad chunk", "hello"},
      {"a bare line feed in a length beside chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\nX: 1\r\n\r\n"
       "0\r\n\r\n",
       "malformed HTTP response: bad value"},
      {"head over the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x') + "\r\n\r\n",
       "malformed HTTP response: header limit exceeded"},
      {"one interim answer too many",
       interim(kMaxInterimAnswers + 1) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "malformed HTTP response: too many interim (1xx) answers"},
      {"endless interim answers", interim(10000),
       "malformed HTTP response: too many interim (1xx) answers"},
      // A coding other than chunked would reach the visitor without the
      // header that names it.
      {"gzip then chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n\x1f\x8b\r\n0\r\n\r\n",
       "malformed HTTP response: transfer coding other than chunked"},
      {"gzip on a line of its own",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "malformed HTTP response: transfer coding other than chunked"},
      {"gzip alone, close-delimited", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b",
       "malformed HTTP response: transfer coding other than chunked"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, SIZE_MAX}) {
      // Skips only the one-byte reads of long inputs such as the 70000-byte header and the 400000
      // bytes of interim answers.
      if (piece < 3 && c.input.size() > 10000) continue;
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece));
      Outcome o = readAll(c.input, piece);
      // An input wrongly accepted fails here too, as its error would be empty. `headOk` is not
      // checked, so only the message and the body tell a fault in the head from one behind it.
      EXPECT_EQ(o.error, c.error);
      EXPECT_EQ(o.body, c.body);
    }
  }
}

}  // namespace
}  // namespace bgt
