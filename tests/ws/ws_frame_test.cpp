// The framing without I/O: encoding, masking, close payloads, and parsing
// frames from bytes fed in pieces.
#include "ws/ws_frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string_view>
#include <vector>

namespace bgt {
namespace {

// What a parser makes of `wire` fed in pieces of `piece` bytes: the events
// up to the first protocol error.
struct Parsed {
  std::vector<WsEvent> events;
};

Parsed parse(std::string_view wire, size_t piece = SIZE_MAX, uint64_t limit = 0) {
  // One parser takes all pieces, so a frame that is cut anywhere must be carried over from one
  // feed to the next. A limit of 0 sets no bound that these tests reach: a message of 70000 bytes
  // passes with it.
  WsFrameParser p(limit);
  Parsed out;
  while (!wire.empty()) {
    std::string_view chunk = wire.substr(0, std::min(piece, wire.size()));
    wire.remove_prefix(chunk.size());
    // feed returns how many bytes it took and gives at most one event, so a piece that holds
    // several frames needs several calls.
    while (!chunk.empty()) {
      std::optional<WsEvent> ev;
      chunk.remove_prefix(p.feed(chunk, ev));
      if (!ev) continue;
      out.events.push_back(std::move(*ev));
      // Bytes after a protocol error have no defined meaning, so the error is the last event.
      if (out.events.back().kind == WsEvent::ProtocolError) return out;
    }
  }
  return out;
}

TEST(MaskCopy, MatchesBytewiseMaskingAtEveryLengthAndOffset) {
  const uint8_t key[4] = {0xA1, 0x02, 0xF3, 0x44};
  std::string src;
  for (int i = 0; i < 70; i++) src.push_back(static_cast<char>(i * 7 + 1));
  // Lengths from 0 to 70 go past 8, 16, 32 and 64, where code that masks in blocks changes between
  // whole blocks and the remaining bytes.
  for (size_t n = 0; n <= src.size(); n++) {
    // The offset says where in the key the first byte falls. With offset 3 the first byte uses
    // key[3] and the second key[0], as when a payload goes on in a new piece.
    for (size_t offset = 0; offset < 4; offset++) {
      SCOPED_TRACE(::testing::Message() << "n=" << n << " offset=" << offset);
      std::string want = src.substr(0, n);
      for (size_t i = 0; i < n; i++) want[i] = static_cast<char>(want[i] ^ key[(offset + i) % 4]);
      std::string got(n, '\0');
      maskCopy(got.data(), src.data(), n, key, offset);
      EXPECT_EQ(got, want);
      // Source and destination may be the same buffer.
      std::string inPlace = src.substr(0, n);
      maskCopy(inPlace.data(), inPlace.data(), n, key, offset);
      EXPECT_EQ(inPlace, want);
    }
  }
}

TEST(EncodeWsFrame, LengthFormsAndMasking) {
  struct Case {
    size_t size;
    size_t header;  // without the masking key
    uint8_t lengthByte;
  };
  // The sizes sit on both sides of each border: up to 125 the length fits in the second byte, 126
  // announces two more bytes, and 127 announces eight, needed from 65536 on.
  const Case cases[] = {
      {0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {300, 4, 126}, {65535, 4, 126}, {65536, 10, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string payload(c.size, '\0');
    // Changing bytes, so that a payload that is shifted or masked wrongly cannot match.
    for (size_t i = 0; i < c.size; i++) payload[i] = static_cast<char>(i);
    for (bool mask : {false, true}) {
      std::string f = encodeWsFrame(kOpBinary, payload, mask);
      size_t head = c.header + (mask ? 4 : 0);
      ASSERT_EQ(f.size(), head + c.size);
      EXPECT_EQ(static_cast<uint8_t>(f[0]), 0x82);
      EXPECT_EQ(static_cast<uint8_t>(f[1]), (mask ? 0x80 : 0) | c.lengthByte);
      // In the short form the byte is the length itself. In the longer forms it is only a marker
      // and the real length follows.
      uint64_t len = c.lengthByte;
      if (c.header > 2) {
        len = 0;
        // The length has its high byte first: 300 is sent as 01 2C, and (1 << 8) | 0x2C gives 300
        // again.
        for (size_t i = 2; i < c.header; i++) len = (len << 8) | static_cast<uint8_t>(f[i]);
      }
      EXPECT_EQ(len, c.size);
      Parsed got = parse(f);
      ASSERT_EQ(got.events.size(), 1u);
      const WsEvent& ev = got.events[0];
      ASSERT_EQ(ev.kind, WsEvent::Message);
      EXPECT_TRUE(ev.binary);
      EXPECT_EQ(ev.data, payload);
    }
  }
}

TEST(EncodeWsFrame, EveryMaskedFrameHasAFreshKey) {
  std::set<std::string> keys;
  // Four bytes of payload need only the two-byte header, so the key lies at bytes 2 to 5.
  for (int i = 0; i < 64; i++) keys.insert(encodeWsFrame(kOpText, "same", true).substr(2, 4));
  // 64 draws of 32 random bits: a repeat means the key is not fresh.
  EXPECT_EQ(keys.size(), 64u);
}

TEST(ClosePayload, CutWithoutSplittingCharacters) {
  struct Case {
    std::string name;
    int code;
    std::string reason;
    std::string want;
  };
  std::string e = "\xC3\xA9";         // 2 bytes
  std::string euro = "\xE2\x82\xAC";  // 3 bytes
  // The reason may take 123 bytes. With 121 letters a three-byte character would end at 124 and is
  // dropped whole, while a two-byte one ends exactly at 123 and stays. The last code, 66536, loses
  // its upper bits and becomes 1000.
  const Case cases[] = {
      {"empty", 1000, "", std::string("\x03\xE8", 2)},
      {"short", 4000, "bye",
       "\x0F\xA0"
       "bye"},
      {"exactly 123", 1000, std::string(123, 'a'), "\x03\xE8" + std::string(123, 'a')},
      {"124 cut to 123", 1000, std::string(124, 'a'), "\x03\xE8" + std::string(123, 'a')},
      {"two-byte character across the cut", 1000, std::string(122, 'a') + e + "zz",
       "\x03\xE8" + std::string(122, 'a')},
      {"three-byte character across the cut", 1000, std::string(121, 'a') + euro,
       "\x03\xE8" + std::string(121, 'a')},
      {"character ending at the cut", 1000, std::string(121, 'a') + e + "z",
       "\x03\xE8" + std::string(121, 'a') + e},
      {"code keeps its low 16 bits", 0x10000 + 1000, "", std::string("\x03\xE8", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = closePayload(c.code, c.reason);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), kMaxControlPayload);
  }
}

TEST(WsFrameParser, ControlFramesBetweenFragmentsInEveryPieceSize) {
  // Eight frames give six events, because three text fragments make one message. The lengths are
  // explicit where a literal contains zero bytes, which would otherwise end the string. The
  // payloads of 300 and 70000 bytes bring in both extended length forms.
  std::string wire = std::string("\x01\x02he", 4) + encodeWsFrame(kOpPing, "p", true) +
                     std::string("\x00\x01l", 3) + std::string("\x8A\x00", 2) +
                     std::string("\x80\x02lo", 4) + encodeWsFrame(kOpBinary, std::string(300, 'b'), true) +
                     encodeWsFrame(kOpText, std::string(70000, 't'), false) +
                     encodeWsFrame(kOpClose,
                                   "\x03\xE8"
                                   "ok",
                                   true);
  // Pieces cut inside headers, extended lengths, masking keys and payloads.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}, SIZE_MAX}) {
    SCOPED_TRACE(piece);
    Parsed got = parse(wire, piece);
    ASSERT_EQ(got.events.size(), 6u);
    // The ping and the pong come out first although the text began before them: a message is
    // reported only at its last fragment, and a control frame does not disturb the one being put
    // together.
    EXPECT_EQ(got.events[0].kind, WsEvent::Ping);
    EXPECT_EQ(got.events[0].data, "p");
    EXPECT_EQ(got.events[1].kind, WsEvent::Pong);
    EXPECT_EQ(got.events[2].kind, WsEvent::Message);
    EXPECT_EQ(got.events[2].data, "hello");
    // Text or binary is decided by the first fragment; the continuations carry opcode 0.
    EXPECT_FALSE(got.events[2].binary);
    EXPECT_TRUE(got.events[3].binary);
    EXPECT_EQ(got.events[3].data, std::string(300, 'b'));
    EXPECT_FALSE(got.events[4].binary);
    EXPECT_EQ(got.events[4].data, std::string(70000, 't'));
    EXPECT_EQ(got.events[5].kind, WsEvent::Close);
    EXPECT_EQ(got.events[5].code, 1000);
    EXPECT_EQ(got.events[5].reason, "ok");
  }
}

TEST(WsFrameParser, Refusals) {
  struct Case {
    std::string name;
    std::string wire;
    uint64_t limit;
    int code;
    std::string reason;
  };
  // 01 00 announces 256 bytes against a limit of 255. The two fragments in the last case carry 125
  // and 144 bytes: each fits, but together they make 269, so the limit has to count the message
  // and not the frame.
  const Case cases[] = {
      {"reserved bits", std::string("\xC1\x00", 2), 0, 1002, "reserved bits set"},
      {"unknown data opcode", std::string("\x83\x00", 2), 0, 1002, "unknown opcode"},
      {"unknown control opcode", std::string("\x8B\x00", 2), 0, 1002, "unknown opcode"},
      {"fragmented control frame", std::string("\x09\x00", 2), 0, 1002, "bad control frame"},
      {"long control frame", std::string("\x89\x7E\x00\x7E", 4), 0, 1002, "bad control frame"},
      {"continuation first", std::string("\x80\x00", 2), 0, 1002, "unexpected continuation"},
      {"new message inside one", std::string("\x01\x00\x81\x00", 4), 0, 1002,
       "unexpected new message"},
      {"frame over the limit", std::string("\x82\x7E\x01\x00", 4), 255, 1009,
       "message too big"},
      // Refused from the header alone: no masking key or payload follows.
      {"masked frame over the limit", std::string("\x82\xFE\x01\x00", 4), 255, 1009,
       "message too big"},
      {"reserved bits before the extended length", std::string("\xC1\xFF", 2), 0, 1002,
       "reserved bits set"},
      {"fragments over the limit", std::string("\x02\x7Dx", 3) + std::string(124, 'x') +
       std::string("\x80\x7E\x00\x90", 4), 255, 1009, "message too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fed byte by byte and all at once, the same input must give the same refusal.
    for (size_t piece : {size_t{1}, SIZE_MAX}) {
      Parsed got = parse(c.wire, piece, c.limit);
      ASSERT_FALSE(got.events.empty());
      // parse stops at an error, so a refusal is the last event.
      const WsEvent& ev = got.events.back();
      ASSERT_EQ(ev.kind, WsEvent::ProtocolError);
      EXPECT_EQ(ev.code, c.code);
      EXPECT_EQ(ev.reason, c.reason);
    }
  }
}

TEST(WsFrameParser, TruncatedInputGivesNoEvent) {
  const std::string frames[] = {
      std::string("\x81", 1),              // header cut
      std::string("\x81\x7e\x01", 3),      // 16-bit length cut
      std::string("\x81\x85\x01\x02", 4),  // masking key cut
      std::string("\x81\x05hel", 5),       // payload cut
      std::string("\x01\x01h", 3),         // a message begun, not ended
  };
  for (const std::string& f : frames) {
    SCOPED_TRACE(f.size());
    Parsed got = parse(f);
    // Input that merely stops is no error: the parser waits for more and reports nothing.
    EXPECT_TRUE(got.events.empty());
  }
}

// Resident memory of this process, in bytes.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  // The second number in statm is the resident size in pages. If the file cannot be read, both
  // values stay 0.
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Empty non-final fragments cost nothing: a message being assembled takes
// memory for its payload only, however many frames carry it.
TEST(WsFrameParser, EmptyFragmentsCostNoMemory) {
  // About 4.2 million fragments of two bytes each, so the input itself takes 8 MiB.
  constexpr size_t kFragments = 4 << 20;
  std::string input;
  // Reserved at full size so that the buffer does not grow and move while it is filled.
  input.reserve(2 * kFragments + 16);
  input.append("\x01\x00", 2);  // text, not final, empty
  for (size_t i = 1; i < kFragments; i++) input.append("\x00\x00", 2);
  input.append("\x80\x02hi", 4);  // the final fragment
  // Measured after the input is built, so that its 8 MiB are not charged to the parser.
  size_t before = residentBytes();
  // The limit of 1024 is far below the number of fragments, so empty ones must not count towards
  // it. The input is fed in one piece, without a copy.
  Parsed got = parse(input, SIZE_MAX, 1024);
  ASSERT_EQ(got.events.size(), 1u);
  const WsEvent& ev = got.events[0];
  ASSERT_EQ(ev.kind, WsEvent::Message);
  EXPECT_EQ(ev.data, "hi");
  EXPECT_FALSE(ev.binary);
  // One object per fragment would be 4 Mi strings: 128 MiB and more.
  EXPECT_LT(residentBytes() - std::min(before, residentBytes()), size_t{32} << 20);
}

}  // namespace
}  // namespace bgt
