// WebSocket framing without I/O: encoding one frame (with masking fused into
// the copy), and parsing bytes as they arrive into whole messages and control
// events, with every protocol check of the reading side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>


namespace bgt {

// Frame opcodes.
enum WsOpcode : uint8_t {
  kOpContinuation = 0,
  kOpText = 1,
  kOpBinary = 2,
  kOpClose = 8,
  kOpPing = 9,
  kOpPong = 10,
};

// Close codes this layer produces or reports.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoCode = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseTooBig = 1009;

// The largest control frame payload, and the largest close reason sent.
inline constexpr size_t kMaxControlPayload = 125;
inline constexpr size_t kMaxCloseReason = 123;

// The message size limit when none is given: 64 MiB.
inline constexpr uint64_t kDefaultMaxMessage = 67108864;

// Copies `n` bytes from `src` to `dst`, each combined by exclusive or with
// key[(offset + i) % 4]; `dst` may equal `src`. Works 32 bytes at a time.
void maskCopy(char* dst, const char* src, size_t n, const uint8_t key[4], size_t offset = 0);

// The size of the header of a frame with an `n`-byte payload.
size_t wsFrameHeaderSize(size_t n, bool mask);

// Writes one final frame with `opcode` and `payload` at `out`, which has room
// for wsFrameHeaderSize(payload.size(), mask) + payload.size() bytes, and
// returns that size. With `mask`, a fresh key from the cryptographic random
// source masks the payload as it is copied, so each byte is touched once.
size_t writeWsFrame(char* out, uint8_t opcode, std::string_view payload, bool mask);

// One final frame with `opcode` and `payload`, in one buffer of exactly its
// size. With `mask`, a fresh key from the cryptographic random source masks
// the payload.
std::string encodeWsFrame(uint8_t opcode, std::string_view payload, bool mask);

// The payload of a close frame: the low 16 bits of `code` big-endian, then
// `reason` cut to at most 123 bytes without splitting a UTF-8 character.
std::string closePayload(int code, std::string_view reason);

// What the parser found next.
struct WsEvent {
  enum Kind {
    Message,        // a whole data message: data, binary
    Ping,           // data: the ping payload
    Pong,           // data: the pong payload
    Close,          // code (1005 when absent) and reason (repaired UTF-8)
    ProtocolError,  // code 1002 or 1009, reason the message; stop parsing
  };
  Kind kind = ProtocolError;
  std::string data;
  bool binary = false;
  int code = 0;
  std::string reason;
};

// Turns bytes, fed as they arrive in pieces of any size, into whole messages
// and control events, with every protocol check of the reading side. Frame
// and message sizes are checked against the limit from the header alone,
// before any payload is taken; masked and unmasked frames are accepted alike.
//
// Memory: a data frame's payload goes straight onto the end of the message
// being assembled as its bytes arrive, so a message costs its payload however
// many fragments and pieces carry it, and a message in one frame becomes the
// event's data without another copy.
//
// Thread safety: not safe; its owner alone feeds it.
class WsFrameParser {
 public:
  // `maxMessage` 0 means the 64 MiB default.
  explicit WsFrameParser(uint64_t maxMessage);

  // Consumes bytes from the front of `in` until one event is complete or
  // `in` is used up, and returns how many it consumed; sets `event` when an
  // event is complete (the bytes behind it are left for the next call).
  // After a ProtocolError event the parser must not be fed again.
  size_t feed(std::string_view in, std::optional<WsEvent>& event);

 private:
  WsEvent protocolError(int code, const char* message) const;
  // The refusal of a frame with first byte `h0` and payload length `len`,
  // as far as its header and the message being assembled decide it.
  std::optional<WsEvent> checkHeader(uint8_t h0, uint64_t len) const;
  // The event of the frame whose payload is complete, if it ends one.
  std::optional<WsEvent> endFrame();

  uint64_t maxMessage_;
  // The header being collected: at most 2 + 8 + 4 bytes.
  uint8_t header_[14] = {};
  size_t headerHave_ = 0;
  // The frame whose payload is being taken.
  bool inPayload_ = false;
  uint8_t opcode_ = 0;
  bool fin_ = false;
  bool masked_ = false;
  uint8_t key_[4] = {};
  uint64_t remaining_ = 0;
  size_t keyOffset_ = 0;  // payload bytes of this frame taken so far, modulo 4
  // The message being assembled, and a control frame's payload.
  std::string message_;
  std::string control_;
  bool pending_ = false;  // a fragmented message has begun
  bool fragmentBinary_ = false;
};

}  // namespace bgt
