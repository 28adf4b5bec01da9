// Fuzzes one connection's reading as the client does it: a BufReader over a
// stream reads the handshake answer, then a WsFrameParser is fed what the
// reader holds behind it and the stream's further pieces. The stream hands out its bytes in pieces whose sizes the
// input picks, from one byte up to more than the reader's buffer.
//
// Input: a flags byte, a message-limit byte, a byte giving the number of piece
// sizes (1 to 8) and those sizes, then the bytes that follow the head.
// - Answer mode (flag bit 0 clear): the stream is a valid 101 answer (behind
//   a 100 answer with bit 1, choosing a subprotocol with bit 2) followed by
//   the rest of the input. The answer must be read and accepted, and the
//   frames read behind it must be exactly those a reader over the rest of the
//   input alone finds: no byte after the head is lost or read twice.
// - Raw mode (bit 0 set): the stream is the rest of the input. Whatever the
//   answer reader returns stays within its limits, an accepted answer carries
//   the expected accept value, and the frames behind a 101 answer are read
//   until the input ends or breaks the protocol.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/buf_reader.h"
#include "net/stream.h"
#include "ws/handshake.h"
#include "ws/ws_frame.h"

namespace {

using namespace bgt;

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kProtocol = "bgt-tunnel.v1";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Feeds `chunk` to `p`, collecting its events; false after a protocol error.
bool feedAll(WsFrameParser& p, std::string_view chunk, std::vector<WsEvent>& out) {
  while (!chunk.empty()) {
    std::optional<WsEvent> ev;
    chunk.remove_prefix(p.feed(chunk, ev));
    if (!ev) continue;
    out.push_back(std::move(*ev));
    if (out.back().kind == WsEvent::ProtocolError) return false;
  }
  return true;
}

// The events in what `r` holds behind the answer and then in the rest of its
// stream, fed in the pieces the stream hands out.
std::vector<WsEvent> eventsBehind(BufReader& r, uint64_t maxMessage) {
  WsFrameParser p(maxMessage);
  std::vector<WsEvent> out;
  std::string first(r.buffered());
  r.consume(first.size());
  if (!feedAll(p, first, out)) return out;
  std::vector<char> buf(65536);
  for (;;) {
    Result<size_t> got = r.read(buf.data(), buf.size());
    if (!got.ok() || *got == 0) return out;
    if (!feedAll(p, std::string_view(buf.data(), *got), out)) return out;
  }
}

bool sameEvent(const WsEvent& a, const WsEvent& b) {
  return a.kind == b.kind && a.data == b.data && a.binary == b.binary && a.code == b.code &&
         a.reason == b.reason;
}

void answerMode(uint8_t flags, uint64_t maxMessage, const std::vector<size_t>& pieces,
                std::string_view frames) {
  bool interim = (flags & 2) != 0;
  bool chooses = (flags & 4) != 0;
  std::string bytes;
  if (interim) bytes += "HTTP/1.1 100 Continue\r\n\r\n";
  bytes +=
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(kKey) + "\r\n";
  if (chooses) bytes += "Sec-WebSocket-Protocol: " + std::string(kProtocol) + "\r\n";
  bytes += "\r\n";
  bytes.append(frames);

  MemoryStream stream(bytes, pieces);
  BufReader r(stream);
  Result<wsAnswer> a = readWsAnswer(r);
  if (!a.ok() || a->status != 101) fail("a valid answer is not read");
  Result<std::optional<std::string>> chosen =
      checkWsAnswer(*a, kKey, {"other", std::string(kProtocol)});
  if (!chosen.ok()) fail("a valid answer is refused");
  if (chosen->has_value() != chooses || (chooses && **chosen != kProtocol)) {
    fail("another subprotocol");
  }

  WsFrameParser direct(maxMessage);
  std::vector<WsEvent> want;
  feedAll(direct, frames, want);
  std::vector<WsEvent> got = eventsBehind(r, maxMessage);
  if (got.size() != want.size()) fail("frames behind the head read differently");
  for (size_t i = 0; i < want.size(); i++) {
    if (!sameEvent(want[i], got[i])) fail("frames behind the head read differently");
  }
}

void rawMode(uint64_t maxMessage, const std::vector<size_t>& pieces, std::string_view bytes) {
  MemoryStream stream(bytes, pieces);
  BufReader r(stream);
  Result<wsAnswer> a = readWsAnswer(r);
  if (!a.ok()) return;
  if (a->body.size() > kMaxHandshakeBody) fail("body over its limit");
  Result<std::optional<std::string>> chosen = checkWsAnswer(*a, kKey, {std::string(kProtocol)});
  if (a->status != 101) {
    if (chosen.ok() || !chosen.error().is(ErrorKind::Handshake) ||
        chosen.error().status() != a->status) {
      fail("a refusal that is not a handshake error with its status");
    }
    return;
  }
  if (chosen.ok()) {
    if (a->accept.size() != 1 || a->accept[0] != acceptKey(kKey)) fail("accept value");
    if (chosen->has_value() && **chosen != kProtocol) fail("a subprotocol not offered");
    if (a->extensions && !a->extensions->empty()) fail("extensions accepted");
  }
  for (const WsEvent& ev : eventsBehind(r, maxMessage)) {
    if (ev.kind == WsEvent::Message && ev.data.size() > maxMessage) fail("message over limit");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t flags = data[0];
  // Up to 255 KiB, so that messages outgrow the reader's 64 KiB buffer.
  uint64_t maxMessage = data[1] == 0 ? 1 : uint64_t{data[1]} * 1024;
  size_t count = 1 + data[2] % 8;
  if (size < 3 + count) return 0;
  std::vector<size_t> pieces;
  for (size_t i = 0; i < count; i++) {
    uint8_t b = data[3 + i];
    pieces.push_back(b < 128 ? size_t{1} + b : size_t{b - 127u} * 1024);
  }
  std::string_view rest(reinterpret_cast<const char*>(data) + 3 + count, size - 3 - count);
  if ((flags & 1) == 0) {
    answerMode(flags, maxMessage, pieces, rest);
  } else {
    rawMode(maxMessage, pieces, rest);
  }
  return 0;
}
