// WebSocket framing without I/O: encoding one frame (with masking fused into
// the copy), and reading frames from a ByteReader into whole messages and
// control events, with every protocol check of the reading side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/buf_reader.h"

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
// key[(offset + i) % 4]; `dst` may equal `src`. Works eight bytes at a time.
void maskCopy(char* dst, const char* src, size_t n, const uint8_t key[4], size_t offset = 0);

// One final frame with `opcode` and `payload`, in one buffer of exactly its
// size. With `mask`, a fresh key from the cryptographic random source masks
// the payload.
std::string encodeWsFrame(uint8_t opcode, std::string_view payload, bool mask);

// The payload of a close frame: the low 16 bits of `code` big-endian, then
// `reason` cut to at most 123 bytes without splitting a UTF-8 character.
std::string closePayload(int code, std::string_view reason);

// The size of the frame at the start of `bytes`, header and payload, as far
// as its header tells; 0 while the header is incomplete.
uint64_t wsFrameSize(std::string_view bytes);

// What the reader found next.
struct WsEvent {
  enum Kind {
    Message,        // a whole data message: data, binary
    Ping,           // data: the ping payload
    Pong,           // data: the pong payload
    Close,          // code (1005 when absent) and reason (repaired UTF-8)
    ProtocolError,  // code 1002 or 1009, reason the message; stop reading frames
    ReadFailed,     // the input ended or failed; error holds why
  };
  Kind kind = ReadFailed;
  std::string data;
  bool binary = false;
  int code = 0;
  std::string reason;
  Error error;
};

// Reads frames and joins fragmented messages. Frame and message sizes are
// checked against the limit before any payload is read; masked and unmasked
// frames are accepted alike.
//
// Thread safety: not safe; the owner's reader thread alone uses it.
class WsFrameReader {
 public:
  // `in` must outlive the reader. `maxMessage` 0 means the 64 MiB default.
  WsFrameReader(ByteReader& in, uint64_t maxMessage);

  // Reads until the next event. After ProtocolError or ReadFailed the reader
  // must not be used again.
  WsEvent next();
  // Reads one frame: as next(), but a fragment that does not end its message
  // gives nothing (the message goes on being assembled).
  std::optional<WsEvent> nextFrame();
  // True when the frame whose first bytes are `bytes` is refused from its
  // header alone (so nextFrame() gives ProtocolError without reading its
  // payload); false while the header is incomplete.
  bool refusesFrame(std::string_view bytes) const;

 private:
  WsEvent protocolError(int code, const char* message) const;
  // The refusal of a frame with first byte `h0` and payload length `len`,
  // as far as its header and the message being assembled decide it.
  std::optional<WsEvent> checkHeader(uint8_t h0, uint64_t len) const;

  ByteReader& in_;
  uint64_t maxMessage_;
  // The message being assembled: its payload so far, appended to as each
  // fragment arrives, so that its memory follows the payload whatever the
  // number of fragments.
  std::string message_;
  bool pending_ = false;
  bool fragmentBinary_ = false;
};

}  // namespace bgt
