// The builders and encoders: exact bytes, size limits at their boundaries, a
// round trip of every frame either side sends through decodeFrame, and the
// close codes a relayed WebSocket close may carry.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "frame_util.h"
#include "protocol/frame.h"
#include "support/text.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace bgt {
namespace {

using nlohmann::ordered_json;
using test::expectFrameEq;
using test::kAstral;
using test::raw;
using test::rep;

// Messages are compared as whole byte strings, so a changed member order or an added space in the
// JSON fails here even where a decoder would still accept it.
TEST(Encode, ExactBytes) {
  // Both messages are built while the table is filled, so every encoder below has run before the
  // first comparison.
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // An Rst payload is a two-byte big-endian code and then the reason: 502 is 0x01f6, and 0x12345
  // keeps 0x2345. The reason is cut at 200 UTF-16 units, an astral character counting as two. So
  // 101 of them leave 100, and 199 letters plus one astral character leave the 199 letters, since
  // half a character is not sent. Repair comes after the cut: of 199 letters and two bad bytes one
  // bad byte is left, and it becomes U+FFFD. Expected codes with a zero byte need the explicit
  // length 2, because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"Hello", encodeHello("burrowgate-x", "0.1.0"),
       raw(kHello, 0, R"({"v":1,"client":"burrowgate-x","version":"0.1.0"})")},
      {"ResHead without headers", encodeResHead(0x01020304, 404, {}),
       raw(kResHead, 0x01020304, R"({"s":404,"h":[]})")},
      {"ResHead keeps order, repeats and markup characters",
       encodeResHead(1, 200, {{"b", "<a href=\"x\">&amp;</a>"}, {"a", "1"}, {"b", "2"}}),
       raw(kResHead, 1, R"({"s":200,"h":[["b","<a href=\"x\">&amp;</a>"],["a","1"],["b","2"]]})")},
      {"ResEnd", encodeResEnd(7), raw(kResEnd, 7)},
      {"WsAccept without protocol", encodeWsAccept(7, std::nullopt),
       raw(kWsAccept, 7, R"({"protocol":null})")},
      {"WsAccept empty protocol", encodeWsAccept(7, ""), raw(kWsAccept, 7, R"({"protocol":""})")},
      {"WsClose reason not cut", encodeWsClose(7, 1001, rep("r", 200)),
       raw(kWsClose, 7, R"({"code":1001,"reason":")" + rep("r", 200) + "\"}")},
      {"Credit", encodeCredit(0xfffffffe, 0x01020304),
       raw(kCredit, 0xfffffffe, "\x01\x02\x03\x04")},
      {"Rst", encodeRst(3, 502, "local response aborted"),
       raw(kRst, 3, "\x01\xf6local response aborted")},
      {"Rst empty reason", encodeRst(3, 502, ""), raw(kRst, 3, "\x01\xf6")},
      {"Rst code keeps its low 16 bits", encodeRst(3, 0x12345, "x"), raw(kRst, 3, "\x23\x45x")},
      {"Rst 250 ASCII characters", encodeRst(3, 1, rep("a", 250)),
       raw(kRst, 3, std::string("\x00\x01", 2) + rep("a", 200))},
      {"Rst 101 astral characters", encodeRst(3, 1, rep(kAstral, 101)),
       raw(kRst, 3, std::string("\x00\x01", 2) + rep(kAstral, 100))},
      {"Rst cut before a character that would pass 200",
       encodeRst(3, 1, rep("a", 199) + std::string(kAstral)),
       raw(kRst, 3, std::string("\x00\x01", 2) + rep("a", 199))},
      {"Rst reason repaired to UTF-8", encodeRst(3, 502, "refused: \xff\xC3"),
       raw(kRst, 3, "\x01\xf6refused: \xEF\xBF\xBD\xEF\xBF\xBD")},
      {"Rst reason repaired after the cut", encodeRst(3, 1, rep("a", 199) + "\xff\xff"),
       raw(kRst, 3, std::string("\x00\x01", 2) + rep("a", 199) + "\xEF\xBF\xBD")},
      {"Goaway", encodeGoaway("quota"), raw(kGoaway, 0, R"({"reason":"quota"})")},
      {"ReqHead", encodeReqHead(2, "GET", "/x?a=<b>", {{"host", "h"}}),
       raw(kReqHead, 2, R"({"m":"GET","p":"/x?a=<b>","h":[["host","h"]]})")},
      {"ReqEnd", encodeReqEnd(2), raw(kReqEnd, 2)},
      {"WsOpen", encodeWsOpen(2, {"a", "b"}, "/ws", {}),
       raw(kWsOpen, 2, R"({"protocols":["a","b"],"p":"/ws","h":[]})")},
      {"WsOpen without protocols", encodeWsOpen(2, {}, "/", {}),
       raw(kWsOpen, 2, R"({"protocols":[],"p":"/","h":[]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// A null limits pointer leaves the member out altogether; it is not written as "limits":null.
TEST(Encode, ReadyWritesLimitsOnlyWhenGiven) {
  // ordered_json keeps "streams" before "a". A plain json object would sort its keys and the
  // expected text would no longer match.
  ordered_json limits = {{"streams", 10}, {"a", {1, 2}}};
  EXPECT_EQ(
      encodeReady("t", "https://u.example", &limits, "0.1.0"),
      raw(kReady, 0,
          R"({"tunnelId":"t","url":"https://u.example","limits":{"streams":10,"a":[1,2]},"minClient":"0.1.0"})"));
  EXPECT_EQ(encodeReady("t", "u", nullptr, "m"),
            raw(kReady, 0, R"({"tunnelId":"t","url":"u","minClient":"m"})"));
}

// Each limit is tried at its last accepted size and one byte above. It applies to the payload, not
// the whole frame: 65536 bytes of body pass and give a frame of 65541, five of them for the type
// and the stream id. WsData has one more header byte, for text or binary, hence 6.
TEST(Encode, SizeLimits) {
  // Zero can mark the error rows because even an empty frame has its five header bytes, so no
  // successful case wants size 0.
  struct Case {
    std::string name;
    Result<std::string> got;
    size_t wantSize;  // 0: the error below
    std::string wantErr;
  };
  const std::string k64 = rep("x", 65536);
  const std::string m1 = rep("y", 1048576);
  const std::vector<Case> cases = {
      {"bodyFrame empty", bodyFrame(kResBody, 1, ""), 5, ""},
      {"bodyFrame 64 KiB", bodyFrame(kReqBody, 1, k64), 5 + 65536, ""},
      {"bodyFrame 64 KiB + 1", bodyFrame(kReqBody, 1, k64 + "x"), 0, "body frame over 64KiB"},
      {"ResBody 64 KiB", encodeResBody(1, k64), 5 + 65536, ""},
      {"ResBody 64 KiB + 1", encodeResBody(1, k64 + "x"), 0, "body frame over 64KiB"},
      {"ReqBody 64 KiB + 1", encodeReqBody(1, k64 + "x"), 0, "body frame over 64KiB"},
      {"WsData empty text", encodeWsData(1, "", false), 6, ""},
      {"WsData 1 MiB", encodeWsData(1, m1, true), 6 + 1048576, ""},
      {"WsData 1 MiB + 1", encodeWsData(1, m1 + "y", true), 0, "ws message over 1MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.wantSize == 0) {
      // ASSERT rather than EXPECT, because error() is read next and only a failed result has one.
      // A miss here ends the whole test, so later rows are not tried.
      ASSERT_FALSE(c.got.ok());
      EXPECT_EQ(c.got.error().message(), c.wantErr);
      EXPECT_TRUE(c.got.error().is(ErrorKind::Protocol));
    } else {
      ASSERT_TRUE(c.got.ok());
      EXPECT_EQ(c.got->size(), c.wantSize);
    }
  }
  // The kind byte after the stream id is 1 for text and 2 for binary. The four bytes of this id
  // all differ, so any swap in their order would show.
  EXPECT_EQ(*encodeWsData(0x0a0b0c0d, "", false), raw(kWsData, 0x0a0b0c0d, "\x01"));
  EXPECT_EQ(*encodeWsData(1, "hi", true), raw(kWsData, 1, "\x02hi"));
  EXPECT_EQ(*bodyFrame(kResBody, 9, "abc"), raw(kResBody, 9, "abc"));
}

// Pins the text that jsonBytes writes: no spaces, members as inserted, and only what JSON requires
// escaped in these cases.
TEST(JsonBytes, Form) {
  struct Case {
    std::string name;
    ordered_json value;
    std::string want;
  };
  // The literals are split after \xff and \xBD because a hex escape takes every hex digit that
  // follows, and the letter b would be read as part of it. The control characters are given with a
  // length of 3 to match their count.
  const std::vector<Case> cases = {
      {"members in insertion order", {{"z", 1}, {"a", 2}, {"m", 3}}, R"({"z":1,"a":2,"m":3})"},
      {"markup characters as themselves",
       {{"s", "<script>&</script>"}},
       R"({"s":"<script>&</script>"})"},
      {"invalid UTF-8 becomes U+FFFD",
       {{"s", std::string("a\xff"
                          "b")}},
       "{\"s\":\"a\xEF\xBF\xBD"
       "b\"}"},
      {"control characters escaped", {{"s", std::string("\n\t\x01", 3)}}, R"({"s":"\n\t\u0001"})"},
      {"non-ASCII written as UTF-8",
       {{"s", "\xC3\xA9" + std::string(kAstral)}},
       "{\"s\":\"\xC3\xA9\xF0\x9F\x98\x80\"}"},
      {"absent optional as null", {{"p", nullptr}}, R"({"p":null})"},
      {"empty header list", {{"h", nonNil({})}}, R"({"h":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonBytes(c.value), c.want);
  }
}

TEST(HeaderBytes, CountsUnits) {
  // Names and values both count, with nothing added per pair: "ab" and "c" make 3, and the empty
  // pair adds 0.
  EXPECT_EQ(headerBytes({}), 0u);
  EXPECT_EQ(headerBytes({{"ab", "c"}, {"", ""}}), 3u);
  EXPECT_EQ(headerBytes({{"\xC3\xA9", std::string(kAstral)}}), 3u);  // 1 + 2 units, 6 bytes
}

TEST(SendableCloseCode, CodesThatCannotGoOnTheWireBecome1000) {
  // The rows sit on both sides of each edge: 1014 and 1015, 2999 and 3000, 4999 and 5000. Within
  // the low range 1005 and 1006 are replaced too, as WebSocket reserves them for local reporting,
  // while 1004 passes unchanged. Zero and negative codes also become 1000.
  const std::pair<int, int> cases[] = {
      {1000, 1000}, {1004, 1004}, {1005, 1000}, {1006, 1000}, {1007, 1007},
      {1014, 1014}, {1015, 1000}, {2999, 1000}, {3000, 3000}, {4001, 4001},
      {4999, 4999}, {5000, 1000}, {999, 1000},  {0, 1000},    {-1, 1000},
  };
  // There is no trace in this loop, so the code is streamed to name the failing row.
  for (auto [code, sent] : cases) EXPECT_EQ(sendableCloseCode(code), sent) << code;
}

// Every frame either side sends, encoded and decoded again, gives back its
// fields; the client's Hello on stream 0, every other frame on its stream.
TEST(Encode, RoundTrip) {
  // Fields that a row does not name keep their defaults in `want`, and expectFrameEq compares
  // those as well. A decoder that fills a field foreign to the frame type therefore fails.
  struct Case {
    std::string name;
    std::string bytes;
    Frame want;
  };
  // Shared by all rows with headers. The repeated name, the empty value, the markup and the astral
  // character must come back unmerged and in this order.
  const HeaderPairs hs = {{"content-type", "text/html; charset=utf-8"},
                          {"set-cookie", "a=1"},
                          {"set-cookie", "b=<2>&"},
                          {"x-empty", ""},
                          {"x-astral", std::string(kAstral)}};
  // Two bytes repeated 32768 times make 65536, exactly the largest body. The NUL and the 0xff show
  // that body bytes are neither cut nor repaired; the length 2 keeps the NUL in the string.
  const std::string body = rep(std::string("\x00\xff", 2), 32768);
  // 2000 bytes that are not valid UTF-8, which a binary message must carry unchanged.
  const std::string wsBinary = rep(std::string("\x00\x80", 2), 1000);
  // Designated initializers have to follow the order in which Frame declares its fields, so
  // .Reason stands before .Code. In the row with invalid bytes, 0xC3 starts a two-byte character
  // that 0x28 cannot continue: the first becomes U+FFFD and the second stays as "(".
  const std::vector<Case> cases = {
      {"Hello",
       encodeHello("burrowgate-test", "0.1.0"),
       {.Type = kHello, .V = 1, .Client = "burrowgate-test", .Version = "0.1.0"}},
      {"Ready",
       encodeReady("abc", "https://abc.example", nullptr, "0.0.9"),
       {.Type = kReady, .TunnelID = "abc", .URL = "https://abc.example", .MinClient = "0.0.9"}},
      {"Goaway", encodeGoaway("replaced"), {.Type = kGoaway, .Reason = "replaced"}},
      {"ReqHead",
       encodeReqHead(11, "POST", "/p?q=1", hs),
       {.Type = kReqHead, .Sid = 11, .M = "POST", .P = "/p?q=1", .H = hs}},
      {"ReqBody", *encodeReqBody(11, body), {.Type = kReqBody, .Sid = 11, .Data = body}},
      {"ReqEnd", encodeReqEnd(11), {.Type = kReqEnd, .Sid = 11}},
      {"ResHead", encodeResHead(11, 301, hs), {.Type = kResHead, .Sid = 11, .H = hs, .S = 301}},
      {"ResHead without headers",
       encodeResHead(11, 599, {}),
       {.Type = kResHead, .Sid = 11, .S = 599}},
      {"ResBody", *encodeResBody(11, body), {.Type = kResBody, .Sid = 11, .Data = body}},
      {"ResBody empty", *encodeResBody(11, ""), {.Type = kResBody, .Sid = 11}},
      {"ResEnd", encodeResEnd(11), {.Type = kResEnd, .Sid = 11}},
      {"WsOpen",
       encodeWsOpen(12, {"chat", ""}, "/ws", hs),
       {.Type = kWsOpen, .Sid = 12, .P = "/ws", .H = hs, .Protocols = {"chat", ""}}},
      {"WsAccept", encodeWsAccept(12, "chat"), {.Type = kWsAccept, .Sid = 12, .Protocol = "chat"}},
      {"WsAccept none", encodeWsAccept(12, std::nullopt), {.Type = kWsAccept, .Sid = 12}},
      {"WsData text",
       *encodeWsData(12, "h\xC3\xA9llo", false),
       {.Type = kWsData, .Sid = 12, .Data = "h\xC3\xA9llo"}},
      {"WsData binary",
       *encodeWsData(12, wsBinary, true),
       {.Type = kWsData, .Sid = 12, .Data = wsBinary, .Binary = true}},
      {"WsClose",
       encodeWsClose(12, 1001, "going away"),
       {.Type = kWsClose, .Sid = 12, .Reason = "going away", .Code = 1001}},
      {"Credit", encodeCredit(12, 262144), {.Type = kCredit, .Sid = 12, .Bytes = 262144}},
      {"Rst with invalid bytes in the cause",
       encodeRst(4, 502, "local websocket failed: \xC3\x28"),
       {.Type = kRst, .Sid = 4, .Reason = "local websocket failed: \xEF\xBF\xBD(", .Code = 502}},
      {"Rst",
       encodeRst(0xffffffff, 502, "local websocket failed: refused"),
       {.Type = kRst, .Sid = 0xffffffff, .Reason = "local websocket failed: refused", .Code = 502}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Frame> got = decodeFrame(c.bytes);
    // Must stop here on failure, since the frame is dereferenced next.
    ASSERT_TRUE(got.ok()) << got.error().message();
    expectFrameEq(*got, c.want);
  }

  // Ready with limits is checked apart from the table because Limits is held by pointer and has to
  // be tested for null before its value is compared.
  ordered_json limits = {{"maxStreams", 100}, {"nested", {{"a", {1, "x", nullptr}}}}};
  std::string ready = encodeReady("t", "u", &limits, "m");
  Result<Frame> got = decodeFrame(ready);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_NE(got->Limits, nullptr);
  // The decoder reads numbers as doubles while json::parse yields integers. The library compares
  // across number types, so 100.0 equals 100.
  EXPECT_EQ(*got->Limits,
            nlohmann::json::parse(R"({"maxStreams":100,"nested":{"a":[1,"x",null]}})"));
}

}  // namespace
}  // namespace bgt
