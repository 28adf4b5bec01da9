// decodeFrame: every rule in the order it is checked, and the boundaries of
// each limit, as one table of messages and their results.

#include <gtest/gtest.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "frame_util.h"
#include "protocol/frame.h"
#include "support/text.h"

// The expected frames name only the fields their type uses; the rest stay at
// their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace bgt {
namespace {

using test::expectFrameEq;
using test::kAstral;
using test::raw;
using test::rep;

// One row of the decoder table: a complete message and the single outcome it must have. A row
// describes either a rejection or a valid frame, and err alone decides which, so a row that fills
// in both err and want has its want ignored.
struct Case {
  // Shown in the trace of a failed check, and the only thing there that tells which row failed, so
  // keep it unique and let it say which boundary or rule the row is about.
  std::string name;
  // The whole message as received: one type byte, four bytes of stream id with the high byte
  // first, then the payload. Stream 0x01020304 therefore arrives as 01 02 03 04. Payloads may hold
  // zero bytes, and a plain literal would end at the first of them, so such rows build their
  // string with an explicit length: the object followed by a NUL and "{}" is 18 + 1 + 2 = 21
  // bytes.
  std::string bytes;
  // Compared as the whole text, not as a part of it. A new row for a valid message must leave this
  // empty, even when the point of the row is that something odd is tolerated.
  std::string err;  // expected message; empty when the frame is valid
  // Designated initializers must follow the order in which Frame declares its fields, which is why
  // Reason stands before Code and H before S in the rows. Data is a view, so whatever a row
  // assigns to it has to outlive the table: a named string declared earlier or a literal, not a
  // temporary.
  Frame want;       // compared when valid
};

// A JSON string literal of `n` copies of `s`.
std::string jstr(std::string_view s, size_t n) {
  // The parentheses matter: this is one quote character. With braces the initializer-list
  // constructor would be chosen and the string would start with the byte 0x01 followed by the
  // quote.
  std::string out(1, '"');
  // The copies go in without escaping, so `s` must not contain a quote, a backslash or a control
  // character. The count is of copies, not of bytes or units: 33 copies of an astral character are
  // 66 UTF-16 units, which is over a limit of 64, while 64 copies of a two-byte character are 128
  // bytes but only 64 units and still fit.
  out += rep(s, n);
  out += '"';
  return out;
}

// A header array whose names and values add up to `units` UTF-16 units, all
// in one value made of `unit` (one or two units each).
std::string headersOfUnits(size_t units, std::string_view unit, size_t unitWidth) {
  // The name "n" takes one unit and the value gets the rest: for 16384 units of "v" that is 16383
  // copies, and 1 + 16383 = 16384. `units` must be at least 1, or the unsigned subtraction wraps.
  // With a width of 2, `units` must also be odd, because the division rounds down: 16384 would
  // give 8191 pairs, or 16383 units in all. The result is a bare array, to be placed after "h": in
  // an object.
  return R"([["n",)" + jstr(unit, (units - 1) / unitWidth) + "]]";
}

// The rows also fix the order of the checks. Some messages break two rules at once, and the
// expected text shows which one is reported: a Hello on stream 1 with the payload "garbage" fails
// for its stream, not for its JSON, and a header list that is both too large and badly shaped
// fails for its shape. Moving a check in the decoder can therefore fail rows even though the same
// messages are still rejected.
TEST(DecodeFrame, Table) {
  // Exactly the largest body, 64 * 1024 bytes. The rows use it both as the payload sent and as the
  // data expected back, and add one more "b" to step over the limit. It is declared before the
  // table because the expected frames point into it.
  const std::string body64k = rep("b", 65536);
  // The largest WebSocket message, 1024 * 1024 bytes. The limit applies to the data after the kind
  // byte, so a payload of 1 + 1048576 bytes is still valid. Like the body above, it has to outlive
  // the expected frames that view it.
  const std::string ws1m = rep("w", 1048576);
  // What is left of a close reason of 200 units. The cut counts UTF-16 units but keeps characters
  // whole: 122 letters and one astral character make 124 units, and as a cut at 123 would fall
  // inside the pair, the whole character goes and 122 units remain.
  const std::string cut123 = rep("r", 123);
  // 8191 pairs are 16382 units, and the "x" makes the value 16383, so that with the name the total
  // lands exactly on 16384. The single "x" is needed because pairs alone cannot reach an odd
  // number. In UTF-8 this is about twice as many bytes as units, so a decoder that counted bytes
  // would refuse it. One more "y" gives 16385 and must fail.
  const std::string astralHeaders = rep(kAstral, 8191) + "x";  // 16383 units + "n"

  // Some numbers in the rows are worked out. The object {"reason":"quota"} is 18 bytes, so 65536 -
  // 18 spaces fill a payload to exactly 64 KiB. The object itself counts as a level of nesting:
  // 511 arrays inside it make 512, the cap, and 512 make 513. The 32760 nested pairs take 5 +
  // 65520 + 1 = 65526 bytes, under the size limit, so that row gets as far as the parser. Status
  // 4294967496 is 2^32 + 200 and would pass as 200 if it were narrowed to 32 bits before the range
  // check.
  const std::vector<Case> cases = {
      // 1. length
      {"empty message", "", "short frame", {}},
      {"four bytes", std::string("\x12\x00\x00\x00", 4), "short frame", {}},
      {"ReqEnd of five bytes", raw(kReqEnd, 7), "", {.Type = kReqEnd, .Sid = 7}},
      {"stream id is big-endian",
       raw(kReqEnd, 0x01020304),
       "",
       {.Type = kReqEnd, .Sid = 0x01020304}},
      {"largest stream id", raw(kResEnd, 0xffffffff), "", {.Type = kResEnd, .Sid = 0xffffffff}},

      // 2. type, before the stream id
      {"type 0x04 on stream 0", raw(0x04, 0), "unknown frame type 0x4", {}},
      {"type 0x00", raw(0x00, 1), "unknown frame type 0x0", {}},
      {"type 0x13", raw(0x13, 1), "unknown frame type 0x13", {}},
      {"type 0xff", raw(0xff, 1), "unknown frame type 0xff", {}},

      // 3. stream id, before the payload
      {"Hello on a stream", raw(kHello, 1, "garbage"), "control frame on a stream", {}},
      {"Ready on a stream", raw(kReady, 0x80000000), "control frame on a stream", {}},
      {"Goaway on a stream", raw(kGoaway, 2), "control frame on a stream", {}},
      {"ReqBody on stream 0", raw(kReqBody, 0, "x"), "stream frame on stream 0", {}},
      {"Rst on stream 0", raw(kRst, 0), "stream frame on stream 0", {}},
      {"Credit on stream 0", raw(kCredit, 0), "stream frame on stream 0", {}},

      // JSON payloads in general (through Goaway)
      {"json payload too large, checked before parsing",
       raw(kGoaway, 0, R"({"reason":"quota"})" + rep(" ", 65537 - 18)),
       "json frame too large",
       {}},
      {"json payload of exactly 64 KiB",
       raw(kGoaway, 0, R"({"reason":"quota"})" + rep(" ", 65536 - 18)),
       "",
       {.Type = kGoaway, .Reason = "quota"}},
      {"json payload not UTF-8",
       raw(kGoaway, 0, "{\"reason\":\"quota\",\"x\":\"\xC3\x28\"}"),
       "bad json",
       {}},
      {"lone brace", raw(kGoaway, 0, "{"), "bad json", {}},
      {"empty payload", raw(kGoaway, 0), "bad json", {}},
      {"trailing text", raw(kGoaway, 0, R"({"reason":"quota"}x)"), "bad json", {}},
      {"NUL after the object",
       raw(kGoaway, 0, std::string("{\"reason\":\"quota\"}\0{}", 21)),
       "bad json",
       {}},
      {"comment", raw(kGoaway, 0, R"({/*c*/"reason":"quota"})"), "bad json", {}},
      {"number too large for a double",
       raw(kGoaway, 0, R"({"reason":"quota","n":1e400})"),
       "bad json",
       {}},
      {"400-digit integer",
       raw(kGoaway, 0, R"({"reason":"quota","n":1)" + rep("0", 400) + "}"),
       "bad json",
       {}},
      {"lone surrogate escape",
       raw(kGoaway, 0, R"({"reason":"quota","n":"\ud800"})"),
       "bad json",
       {}},
      {"array", raw(kGoaway, 0, "[]"), "json must be an object", {}},
      {"string", raw(kGoaway, 0, R"("quota")"), "json must be an object", {}},
      {"null", raw(kGoaway, 0, "null"), "json must be an object", {}},
      {"white space around",
       raw(kGoaway, 0, " \t\r\n{\"reason\":\"quota\"}\n "),
       "",
       {.Type = kGoaway, .Reason = "quota"}},
      {"byte-order mark dropped",
       raw(kGoaway, 0, "\xEF\xBB\xBF{\"reason\":\"quota\"}"),
       "",
       {.Type = kGoaway, .Reason = "quota"}},
      {"second byte-order mark",
       raw(kGoaway, 0, "\xEF\xBB\xBF\xEF\xBB\xBF{\"reason\":\"quota\"}"),
       "bad json",
       {}},
      {"later member wins (valid last)",
       raw(kGoaway, 0, R"({"reason":"bogus","reason":"quota"})"),
       "",
       {.Type = kGoaway, .Reason = "quota"}},
      {"later member wins (bad last)",
       raw(kGoaway, 0, R"({"reason":"quota","reason":"bogus"})"),
       "bad goaway reason",
       {}},
      {"nesting at the cap",
       raw(kGoaway, 0, R"({"reason":"quota","x":)" + rep("[", 511) + rep("]", 511) + "}"),
       "",
       {.Type = kGoaway, .Reason = "quota"}},
      {"nesting over the cap",
       raw(kGoaway, 0, R"({"reason":"quota","x":)" + rep("[", 512) + rep("]", 512) + "}"),
       "bad json",
       {}},
      {"32k nesting in 64 KiB",
       raw(kGoaway, 0, R"({"x":)" + rep("[", 32760) + rep("]", 32760) + "}"),
       "bad json",
       {}},

      // Hello
      {"Hello",
       raw(kHello, 0, R"({"v":1,"client":"c","version":"0.1.0"})"),
       "",
       {.Type = kHello, .V = 1, .Client = "c", .Version = "0.1.0"}},
      {"Hello v 1.5",
       raw(kHello, 0, R"({"v":1.5,"client":"","version":""})"),
       "",
       {.Type = kHello, .V = 1.5}},
      {"Hello v a string",
       raw(kHello, 0, R"({"v":"1","client":"c","version":"v"})"),
       "bad hello",
       {}},
      {"Hello v missing, before client", raw(kHello, 0, R"({"client":1})"), "bad hello", {}},
      {"Hello v null", raw(kHello, 0, R"({"v":null,"client":"c","version":"v"})"), "bad hello", {}},
      {"Hello client 64 units",
       raw(kHello, 0, R"({"v":1,"client":)" + jstr("c", 64) + R"(,"version":"v"})"),
       "",
       {.Type = kHello, .V = 1, .Client = rep("c", 64), .Version = "v"}},
      {"Hello client 65 units",
       raw(kHello, 0, R"({"v":1,"client":)" + jstr("c", 65) + R"(,"version":"v"})"),
       "bad client",
       {}},
      {"Hello client 32 astral (64 units)",
       raw(kHello, 0, R"({"v":1,"client":)" + jstr(kAstral, 32) + R"(,"version":"v"})"),
       "",
       {.Type = kHello, .V = 1, .Client = rep(kAstral, 32), .Version = "v"}},
      {"Hello client 33 astral (66 units)",
       raw(kHello, 0, R"({"v":1,"client":)" + jstr(kAstral, 33) + R"(,"version":"v"})"),
       "bad client",
       {}},
      {"Hello client 64 two-byte characters (128 bytes)",
       raw(kHello, 0, R"({"v":1,"client":)" + jstr("\xC3\xA9", 64) + R"(,"version":"v"})"),
       "",
       {.Type = kHello, .V = 1, .Client = rep("\xC3\xA9", 64), .Version = "v"}},
      {"Hello client a number",
       raw(kHello, 0, R"({"v":1,"client":5,"version":"v"})"),
       "bad client",
       {}},
      {"Hello version missing", raw(kHello, 0, R"({"v":1,"client":"c"})"), "bad version", {}},
      {"Hello version 65 units",
       raw(kHello, 0, R"({"v":1,"client":"c","version":)" + jstr("9", 65) + "}"),
       "bad version",
       {}},

      // Ready
      {"Ready without limits",
       raw(kReady, 0, R"({"tunnelId":"t1","url":"https://a.example","minClient":"0.1.0"})"),
       "",
       {.Type = kReady, .TunnelID = "t1", .URL = "https://a.example", .MinClient = "0.1.0"}},
      {"Ready limits null counts as absent",
       raw(kReady, 0, R"({"tunnelId":"t","url":"u","limits":null,"minClient":"m"})"),
       "",
       {.Type = kReady, .TunnelID = "t", .URL = "u", .MinClient = "m"}},
      {"Ready without minClient",
       raw(kReady, 0, R"({"tunnelId":"t","url":"u"})"),
       "bad minClient",
       {}},
      {"Ready tunnelId 65 units",
       raw(kReady, 0, R"({"tunnelId":)" + jstr("t", 65) + R"(,"url":"u","minClient":"m"})"),
       "bad tunnelId",
       {}},
      {"Ready url 8192 units",
       raw(kReady, 0, R"({"tunnelId":"t","url":)" + jstr("u", 8192) + R"(,"minClient":"m"})"),
       "",
       {.Type = kReady, .TunnelID = "t", .URL = rep("u", 8192), .MinClient = "m"}},
      {"Ready url 8193 units",
       raw(kReady, 0, R"({"tunnelId":"t","url":)" + jstr("u", 8193) + R"(,"minClient":"m"})"),
       "bad url",
       {}},
      {"Ready minClient 65 units",
       raw(kReady, 0, R"({"tunnelId":"t","url":"u","minClient":)" + jstr("m", 65) + "}"),
       "bad minClient",
       {}},

      // Goaway
      {"Goaway suspended",
       raw(kGoaway, 0, R"({"reason":"suspended"})"),
       "",
       {.Type = kGoaway, .Reason = "suspended"}},
      {"Goaway expired",
       raw(kGoaway, 0, R"({"reason":"expired"})"),
       "",
       {.Type = kGoaway, .Reason = "expired"}},
      {"Goaway deleted",
       raw(kGoaway, 0, R"({"reason":"deleted"})"),
       "",
       {.Type = kGoaway, .Reason = "deleted"}},
      {"Goaway replaced",
       raw(kGoaway, 0, R"({"reason":"replaced"})"),
       "",
       {.Type = kGoaway, .Reason = "replaced"}},
      {"Goaway disabled",
       raw(kGoaway, 0, R"({"reason":"disabled"})"),
       "",
       {.Type = kGoaway, .Reason = "disabled"}},
      {"Goaway letter case", raw(kGoaway, 0, R"({"reason":"Quota"})"), "bad goaway reason", {}},
      {"Goaway reason with a suffix",
       raw(kGoaway, 0, R"({"reason":"quota "})"),
       "bad goaway reason",
       {}},
      {"Goaway reason a number", raw(kGoaway, 0, R"({"reason":1})"), "bad goaway reason", {}},
      {"Goaway without reason", raw(kGoaway, 0, "{}"), "bad goaway reason", {}},

      // ReqHead
      {"ReqHead",
       raw(kReqHead, 5, R"({"m":"GET","p":"/a?b=1","h":[["host","x"],["a","1"],["a","2"]]})"),
       "",
       {.Type = kReqHead,
        .Sid = 5,
        .M = "GET",
        .P = "/a?b=1",
        .H = {{"host", "x"}, {"a", "1"}, {"a", "2"}}}},
      {"ReqHead empty headers",
       raw(kReqHead, 5, R"({"m":"","p":"","h":[]})"),
       "",
       {.Type = kReqHead, .Sid = 5}},
      {"ReqHead method 32 units",
       raw(kReqHead, 5, R"({"m":)" + jstr("M", 32) + R"(,"p":"/","h":[]})"),
       "",
       {.Type = kReqHead, .Sid = 5, .M = rep("M", 32), .P = "/"}},
      {"ReqHead method 33 units",
       raw(kReqHead, 5, R"({"m":)" + jstr("M", 33) + R"(,"p":"/","h":[]})"),
       "bad method",
       {}},
      {"ReqHead path missing", raw(kReqHead, 5, R"({"m":"GET","h":[]})"), "bad path", {}},
      {"ReqHead path 8193 units",
       raw(kReqHead, 5, R"({"m":"GET","p":)" + jstr("p", 8193) + R"(,"h":[]})"),
       "bad path",
       {}},
      {"ReqHead h missing",
       raw(kReqHead, 5, R"({"m":"GET","p":"/"})"),
       "headers must be an array",
       {}},
      {"ReqHead h an object",
       raw(kReqHead, 5, R"({"m":"GET","p":"/","h":{"a":"b"}})"),
       "headers must be an array",
       {}},
      {"ReqHead triple",
       raw(kReqHead, 5, R"({"m":"GET","p":"/","h":[["a","b","c"]]})"),
       "header must be a [name, value] pair",
       {}},
      {"ReqHead number value",
       raw(kReqHead, 5, R"({"m":"GET","p":"/","h":[["a",1]]})"),
       "header must be a [name, value] pair",
       {}},
      {"ReqHead single",
       raw(kReqHead, 5, R"({"m":"GET","p":"/","h":[["a"]]})"),
       "header must be a [name, value] pair",
       {}},
      {"ReqHead string element",
       raw(kReqHead, 5, R"({"m":"GET","p":"/","h":["a"]})"),
       "header must be a [name, value] pair",
       {}},
      {"ReqHead headers 16384 units",
       raw(kReqHead, 5, R"({"m":"GET","p":"/","h":)" + headersOfUnits(16384, "v", 1) + "}"),
       "",
       {.Type = kReqHead, .Sid = 5, .M = "GET", .P = "/", .H = {{"n", rep("v", 16383)}}}},
      {"ReqHead headers 16385 units",
       raw(kReqHead, 5, R"({"m":"GET","p":"/","h":)" + headersOfUnits(16385, "v", 1) + "}"),
       "headers too large",
       {}},
      {"ReqHead astral headers 16384 units (32768 bytes)",
       raw(kReqHead, 5, R"({"m":"GET","p":"/","h":[["n",")" + astralHeaders + R"("]]})"),
       "",
       {.Type = kReqHead, .Sid = 5, .M = "GET", .P = "/", .H = {{"n", astralHeaders}}}},
      {"ReqHead astral headers 16385 units",
       raw(kReqHead, 5, R"({"m":"GET","p":"/","h":[["n",")" + astralHeaders + R"(y"]]})"),
       "headers too large",
       {}},
      {"ReqHead shape checked before size",
       raw(kReqHead, 5, R"({"m":"GET","p":"/","h":[["n",)" + jstr("v", 20000) + R"(],[1,2]]})"),
       "header must be a [name, value] pair",
       {}},

      // Bodies
      {"ReqBody 64 KiB",
       raw(kReqBody, 1, body64k),
       "",
       {.Type = kReqBody, .Sid = 1, .Data = body64k}},
      {"ReqBody 64 KiB + 1", raw(kReqBody, 1, body64k + "b"), "body frame over 64KiB", {}},
      {"ResBody empty", raw(kResBody, 1), "", {.Type = kResBody, .Sid = 1}},
      {"ResBody binary",
       raw(kResBody, 1, std::string("\x00\xff\x01", 3)),
       "",
       {.Type = kResBody, .Sid = 1, .Data = std::string_view("\x00\xff\x01", 3)}},
      {"ResBody 64 KiB + 1", raw(kResBody, 1, body64k + "b"), "body frame over 64KiB", {}},
      {"ReqEnd with a payload", raw(kReqEnd, 1, std::string(1, '\0')), "unexpected payload", {}},
      {"ResEnd with a payload", raw(kResEnd, 1, "x"), "unexpected payload", {}},

      // ResHead
      {"ResHead",
       raw(kResHead, 3, R"({"s":204,"h":[["x-a","<&>"]]})"),
       "",
       {.Type = kResHead, .Sid = 3, .H = {{"x-a", "<&>"}}, .S = 204}},
      {"ResHead status 1e2",
       raw(kResHead, 3, R"({"s":1e2,"h":[]})"),
       "",
       {.Type = kResHead, .Sid = 3, .S = 100}},
      {"ResHead status 599.0",
       raw(kResHead, 3, R"({"s":599.0,"h":[]})"),
       "",
       {.Type = kResHead, .Sid = 3, .S = 599}},
      {"ResHead status 99", raw(kResHead, 3, R"({"s":99,"h":[]})"), "bad status", {}},
      {"ResHead status 600", raw(kResHead, 3, R"({"s":600,"h":[]})"), "bad status", {}},
      {"ResHead status 200.5", raw(kResHead, 3, R"({"s":200.5,"h":[]})"), "bad status", {}},
      {"ResHead status a string", raw(kResHead, 3, R"({"s":"200","h":[]})"), "bad status", {}},
      {"ResHead status 1e10", raw(kResHead, 3, R"({"s":1e10,"h":[]})"), "bad status", {}},
      {"ResHead status 2^32+200", raw(kResHead, 3, R"({"s":4294967496,"h":[]})"), "bad status", {}},
      {"ResHead status missing", raw(kResHead, 3, R"({"h":[]})"), "bad status", {}},
      {"ResHead h missing", raw(kResHead, 3, R"({"s":200})"), "headers must be an array", {}},

      // WsOpen
      {"WsOpen",
       raw(kWsOpen, 9, R"({"protocols":["chat","v2"],"p":"/ws","h":[["a","b"]]})"),
       "",
       {.Type = kWsOpen, .Sid = 9, .P = "/ws", .H = {{"a", "b"}}, .Protocols = {"chat", "v2"}}},
      {"WsOpen no protocols",
       raw(kWsOpen, 9, R"({"protocols":[],"p":"/","h":[]})"),
       "",
       {.Type = kWsOpen, .Sid = 9, .P = "/"}},
      {"WsOpen protocol a number",
       raw(kWsOpen, 9, R"({"protocols":["a",1],"p":"/","h":[]})"),
       "bad protocols",
       {}},
      {"WsOpen protocols missing", raw(kWsOpen, 9, R"({"p":"/","h":[]})"), "bad protocols", {}},
      {"WsOpen protocols a string",
       raw(kWsOpen, 9, R"({"protocols":"chat","p":"/","h":[]})"),
       "bad protocols",
       {}},
      {"WsOpen path missing", raw(kWsOpen, 9, R"({"protocols":[],"h":[]})"), "bad path", {}},
      {"WsOpen h missing",
       raw(kWsOpen, 9, R"({"protocols":[],"p":"/"})"),
       "headers must be an array",
       {}},

      // WsAccept
      {"WsAccept protocol",
       raw(kWsAccept, 9, R"({"protocol":"chat"})"),
       "",
       {.Type = kWsAccept, .Sid = 9, .Protocol = "chat"}},
      {"WsAccept empty protocol",
       raw(kWsAccept, 9, R"({"protocol":""})"),
       "",
       {.Type = kWsAccept, .Sid = 9, .Protocol = ""}},
      {"WsAccept null protocol",
       raw(kWsAccept, 9, R"({"protocol":null})"),
       "",
       {.Type = kWsAccept, .Sid = 9}},
      {"WsAccept no protocol", raw(kWsAccept, 9, "{}"), "", {.Type = kWsAccept, .Sid = 9}},
      {"WsAccept protocol a number", raw(kWsAccept, 9, R"({"protocol":5})"), "bad protocol", {}},
      {"WsAccept protocol an array",
       raw(kWsAccept, 9, R"({"protocol":["a"]})"),
       "bad protocol",
       {}},

      // WsData
      {"WsData empty payload", raw(kWsData, 9), "bad ws data kind", {}},
      {"WsData kind 0", raw(kWsData, 9, std::string(1, '\0')), "bad ws data kind", {}},
      {"WsData kind 3", raw(kWsData, 9, "\x03x"), "bad ws data kind", {}},
      {"WsData kind checked before size",
       raw(kWsData, 9, "\x03" + ws1m + "w"),
       "bad ws data kind",
       {}},
      {"WsData empty text", raw(kWsData, 9, "\x01"), "", {.Type = kWsData, .Sid = 9}},
      {"WsData binary",
       raw(kWsData, 9, std::string("\x02\x00\x01", 3)),
       "",
       {.Type = kWsData, .Sid = 9, .Data = std::string_view("\x00\x01", 2), .Binary = true}},
      {"WsData 1 MiB",
       raw(kWsData, 9, "\x01" + ws1m),
       "",
       {.Type = kWsData, .Sid = 9, .Data = ws1m}},
      {"WsData 1 MiB + 1", raw(kWsData, 9, "\x02" + ws1m + "w"), "ws message over 1MiB", {}},

      // WsClose
      {"WsClose code only",
       raw(kWsClose, 9, R"({"code":1000})"),
       "",
       {.Type = kWsClose, .Sid = 9, .Code = 1000}},
      {"WsClose with reason",
       raw(kWsClose, 9, R"({"code":4000,"reason":"bye"})"),
       "",
       {.Type = kWsClose, .Sid = 9, .Reason = "bye", .Code = 4000}},
      {"WsClose code a string", raw(kWsClose, 9, R"({"code":"1000"})"), "bad close code", {}},
      {"WsClose code fractional", raw(kWsClose, 9, R"({"code":1000.5})"), "bad close code", {}},
      {"WsClose code missing", raw(kWsClose, 9, R"({"reason":"x"})"), "bad close code", {}},
      {"WsClose code 1e12",
       raw(kWsClose, 9, R"({"code":1e12})"),
       "",
       {.Type = kWsClose, .Sid = 9, .Code = INT_MIN}},
      {"WsClose code negative, not range-checked",
       raw(kWsClose, 9, R"({"code":-1})"),
       "",
       {.Type = kWsClose, .Sid = 9, .Code = -1}},
      {"WsClose reason not a string",
       raw(kWsClose, 9, R"({"code":1000,"reason":7})"),
       "",
       {.Type = kWsClose, .Sid = 9, .Code = 1000}},
      {"WsClose reason 200 units cut to 123",
       raw(kWsClose, 9, R"({"code":1000,"reason":)" + jstr("r", 200) + "}"),
       "",
       {.Type = kWsClose, .Sid = 9, .Reason = cut123, .Code = 1000}},
      {"WsClose cut never splits a character",
       raw(kWsClose, 9,
           R"({"code":1000,"reason":")" + rep("r", 122) + std::string(kAstral) + "\"}"),
       "",
       {.Type = kWsClose, .Sid = 9, .Reason = rep("r", 122), .Code = 1000}},

      // Credit
      {"Credit",
       raw(kCredit, 9, std::string("\x00\x01\x00\x02", 4)),
       "",
       {.Type = kCredit, .Sid = 9, .Bytes = 0x10002}},
      {"Credit largest",
       raw(kCredit, 9, "\xff\xff\xff\xff"),
       "",
       {.Type = kCredit, .Sid = 9, .Bytes = 0xffffffff}},
      {"Credit of 3 bytes", raw(kCredit, 9, "\x01\x02\x03"), "bad credit", {}},
      {"Credit of 5 bytes", raw(kCredit, 9, "\x01\x02\x03\x04\x05"), "bad credit", {}},

      // Rst
      {"Rst of 1 byte", raw(kRst, 9, "\x01"), "bad rst", {}},
      {"Rst code only", raw(kRst, 9, "\x01\xf6"), "", {.Type = kRst, .Sid = 9, .Code = 502}},
      {"Rst largest code",
       raw(kRst, 9,
           "\xff\xff"
           "aborted"),
       "",
       {.Type = kRst, .Sid = 9, .Reason = "aborted", .Code = 65535}},
      {"Rst reason not UTF-8", raw(kRst, 9, "\x01\xf6\xC3\x28"), "bad rst reason", {}},
      {"Rst reason truncated character",
       raw(kRst, 9,
           "\x01\xf6"
           "ab\xE2\x82"),
       "bad rst reason",
       {}},
      {"Rst reason with a byte-order mark",
       raw(kRst, 9, "\x01\xf6\xEF\xBB\xBFx"),
       "",
       {.Type = kRst, .Sid = 9, .Reason = "x", .Code = 502}},
      {"Rst reason longer than senders cut it",
       raw(kRst, 9, "\x01\xf6" + rep("z", 300)),
       "",
       {.Type = kRst, .Sid = 9, .Reason = rep("z", 300), .Code = 502}},
  };

  // A failed ASSERT leaves the whole test, so the rows after it do not run, while a failed EXPECT
  // lets the loop go on. After a fix to one row, others further down may show up for the first
  // time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame may hold views into c.bytes. That is fine here because the table outlives each
    // result; decoding a temporary string would leave Data pointing at freed memory by the time it
    // is compared.
    Result<Frame> got = decodeFrame(c.bytes);
    // An empty err marks a valid message, so a decoder error with an empty text could not be
    // written as a row.
    if (!c.err.empty()) {
      // Has to stop the test on failure, because the next two checks read the error, which a
      // successful result does not have.
      ASSERT_FALSE(got.ok());
      // The exact wording is part of what is tested, down to the form of the numbers: type 0x04 is
      // reported as 0x4, without a leading zero. Changing a message in the decoder means changing
      // its rows here.
      EXPECT_EQ(got.error().message(), c.err);
      // Each rejection in the table has to be of this one kind, whether it comes from the length,
      // the JSON parser or a field rule, so a failure passed on from a lower layer must be given
      // this kind too.
      EXPECT_TRUE(got.error().is(ErrorKind::Protocol));
      // Rejected rows carry an empty want, which is only a filler and must not reach the
      // comparison below.
      continue;
    }
    // The streamed text is evaluated only when the check fails, so error() is not called on a good
    // result. The assertion also guards the dereference in the next line.
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The comparison sees values after conversion from JSON: status 1e2 must arrive as 100 and
    // 599.0 as 599. A close code must be a whole number but has no range check, so -1 comes
    // through as it is and 1e12, which does not fit an int, is expected as INT_MIN.
    expectFrameEq(*got, c.want);
  }
}

// Limits is reached through a pointer that may be null. These checks look at the JSON value behind
// it, so they show that the decoder passes it on without interpreting it.
TEST(DecodeFrame, ReadyKeepsLimitsAsParsed) {
  // The members come in a different order from the other Ready rows, and "extra" is one that the
  // decoder does not know: neither may make the frame fail. The list mixes a fraction, a string,
  // null, true and an empty object, so that a value dropped or converted on the way would be
  // noticed.
  const std::string msg = raw(
      kReady, 0,
      R"({"limits":{"streams":100,"list":[1.5,"x",null,true,{}]},"tunnelId":"t","url":"u","minClient":"m","extra":1})");
  Result<Frame> f = decodeFrame(msg);
  ASSERT_TRUE(f.ok()) << f.error().message();
  // Stops the test before the next line would dereference a null pointer.
  ASSERT_NE(f->Limits, nullptr);
  // Compares parsed values, not text, so white space or the order of members would make no
  // difference, while a missing or changed element would.
  EXPECT_EQ(*f->Limits, nlohmann::json::parse(R"({"streams":100,"list":[1.5,"x",null,true,{}]})"));

  // Any JSON value is carried, not only objects.
  f = decodeFrame(raw(kReady, 0, R"({"tunnelId":"t","url":"u","minClient":"m","limits":"none"})"));
  // The message decoded just above was a temporary and is gone by now, so from here on only fields
  // that own their contents may be read from f. Data would not be one of them.
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_NE(f->Limits, nullptr);
  // The string literal is converted to a JSON string for the comparison, so this also fails if
  // Limits holds an object or an array instead.
  EXPECT_EQ(*f->Limits, "none");
}

// The body data of a frame is a view into the received message, not a copy.
TEST(DecodeFrame, DataViewsTheMessage) {
  // The content is the same for each of the three frame types that carry raw data, so one expected
  // value serves them all.
  const std::string body = rep("d", 4096);
  // The list's backing array lives until the loop ends, so msg stays in place while the frame
  // points into it. The WebSocket message has one byte more than the others, the kind byte 0x02 in
  // front of the body.
  for (const std::string& msg :
       {raw(kReqBody, 1, body), raw(kResBody, 1, body), raw(kWsData, 1, "\x02" + body)}) {
    // The type byte names the failing message. It goes through uint8_t first so that a value above
    // 0x7f would not turn negative where char is signed, and then to int so that it prints as a
    // number, not as a character.
    SCOPED_TRACE(int(uint8_t(msg[0])));
    Result<Frame> f = decodeFrame(msg);
    ASSERT_TRUE(f.ok());
    // Equal contents would hold for a copy as well; this line fixes the length, which the pointer
    // check below relies on.
    EXPECT_EQ(f->Data, body);
    // Compares the ends because the starts differ: the data begins 5 bytes into a body frame but 6
    // bytes into a WebSocket frame, after its kind byte. In each of them it runs to the end of the
    // message. With the length known to be 4096, equal ends mean equal starts too.
    EXPECT_EQ(f->Data.data() + f->Data.size(), msg.data() + msg.size());
  }
}

// Checks the predicate on its own, without a message around it. The table covers the same set
// through decodeFrame, so a new reason needs a row there as well as an entry here.
TEST(DecodeFrame, GoawayReasonSet) {
  for (std::string_view r : {"suspended", "expired", "deleted", "replaced", "quota", "disabled"}) {
    EXPECT_TRUE(isGoawayReason(r)) << r;
  }
  // Near misses, each for a different loose comparison: "Quota" for one that ignores case,
  // "quota\n" for one that accepts anything starting with a known reason, and "expire" for one
  // that accepts the beginning of a known reason. The empty string would pass that last kind as
  // well.
  for (std::string_view r : {"", "Quota", "quota\n", "unknown", "expire"}) {
    EXPECT_FALSE(isGoawayReason(r)) << r;
  }
}

}  // namespace
}  // namespace bgt
