/*
 * Builds outgoing WebSocket frames and turns incoming bytes back into messages and control events,
 * doing no I/O of its own. On the way out, one function computes the header size and another fills
 * a buffer of that size, drawing a masking key and masking the payload during the copy. On the way
 * in, feed alternates between collecting a header and taking a payload, with its progress held in
 * the parser's fields so that input may stop at any byte. Each header is checked before its
 * payload is accepted, and a completed frame either yields an event or lets the loop go on to the
 * next frame.
 */
#include "ws/ws_frame.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/openssl.h"
#include "base/utf8.h"

namespace bgt {

// The key is rotated by `offset` and repeated into eight bytes: offset 3 gives key bytes 3, 0, 1,
// 2, 3, 0, 1, 2. Eight is a multiple of four, so the same word fits every later block. Each block
// is loaded whole before it is stored, which is what lets masking run in place.
void maskCopy(char* dst, const char* src, size_t n, const uint8_t key[4], size_t offset) {
  uint8_t k[8];
  for (size_t i = 0; i < 8; i++) k[i] = key[(offset + i) % 4];
  uint64_t word;
  // Key and data are both loaded with memcpy, so the result depends on neither byte order nor
  // alignment.
  std::memcpy(&word, k, 8);
  size_t i = 0;
  // Four words per round, which the compiler turns into vector operations.
  for (; i + 32 <= n; i += 32) {
    uint64_t v[4];
    std::memcpy(v, src + i, 32);
    v[0] ^= word;
    v[1] ^= word;
    v[2] ^= word;
    v[3] ^= word;
    std::memcpy(dst + i, v, 32);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= word;
    std::memcpy(dst + i, &v, 8);
  }
  // Here i is a multiple of 8, so k[i % 8] carries on at the right key byte.
  for (; i < n; i++) dst[i] = static_cast<char>(static_cast<uint8_t>(src[i]) ^ k[i % 8]);
}

namespace {

// Masking keys come from the cryptographic random source, fetched for many
// frames at once: a call per frame costs more than masking a small frame.
void newMaskKey(uint8_t key[4]) {
  constexpr size_t kBatch = 1024;
  thread_local uint8_t keys[kBatch];
  // Starting at kBatch makes each thread's first call fill its own batch. One fill serves 1024 / 4
  // = 256 keys; kBatch must stay a multiple of 4, or `used` would step past the equality test and
  // the end of the array.
  thread_local size_t used = kBatch;
  if (used == kBatch) {
    initOpenSSL();
    if (RAND_bytes(keys, kBatch) != 1) {
      // The random source failing is not recoverable; a predictable key
      // would defeat the point of masking.
      std::abort();
    }
    used = 0;
  }
  std::memcpy(key, keys + used, 4);
  used += 4;
}

}  // namespace

// Must agree with the layout writeWsFrame produces, since encodeWsFrame sizes its buffer from
// this. A masked 200-byte payload needs 2 + 2 + 4 = 8 bytes; an unmasked one of 70000 needs 2 + 8
// = 10.
size_t wsFrameHeaderSize(size_t n, bool mask) {
  return 2 + (n < 126 ? 0 : n <= 65535 ? 2 : 8) + (mask ? 4 : 0);
}

size_t writeWsFrame(char* out, uint8_t opcode, std::string_view payload, bool mask) {
  size_t n = payload.size();
  size_t lenBytes = n < 126 ? 0 : n <= 65535 ? 2 : 8;
  size_t head = 2 + lenBytes + (mask ? 4 : 0);
  auto* p = reinterpret_cast<uint8_t*>(out);
  p[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0f));
  uint8_t maskBit = mask ? 0x80 : 0;
  if (lenBytes == 0) {
    p[1] = static_cast<uint8_t>(maskBit | n);
  } else if (lenBytes == 2) {
    p[1] = maskBit | 126;
    // Lengths go out high byte first: 300 becomes 0x01, 0x2c.
    p[2] = static_cast<uint8_t>(n >> 8);
    p[3] = static_cast<uint8_t>(n);
  } else {
    p[1] = maskBit | 127;
    for (int i = 0; i < 8; i++) p[2 + i] = static_cast<uint8_t>(uint64_t{n} >> (56 - 8 * i));
  }
  if (!mask) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(out + head, payload.data(), n);
    return head + n;
  }
  // The key is generated directly in its place in the header, then read back from there to mask
  // the payload.
  uint8_t* key = p + 2 + lenBytes;
  newMaskKey(key);
  maskCopy(out + head, payload.data(), n, key);
  return head + n;
}

std::string encodeWsFrame(uint8_t opcode, std::string_view payload, bool mask) {
  std::string out(wsFrameHeaderSize(payload.size(), mask) + payload.size(), '\0');
  writeWsFrame(out.data(), opcode, payload, mask);
  return out;
}

std::string closePayload(int code, std::string_view reason) {
  // The two code bytes plus 123 bytes of reason make 125, the most a control frame may carry.
  std::string_view cut = byteSlice(reason, kMaxCloseReason);
  std::string out;
  out.reserve(2 + cut.size());
  out.push_back(static_cast<char>((code >> 8) & 0xff));
  out.push_back(static_cast<char>(code & 0xff));
  out.append(cut);
  return out;
}

WsFrameParser::WsFrameParser(uint64_t maxMessage)
    : maxMessage_(maxMessage == 0 ? kDefaultMaxMessage : maxMessage) {}

WsEvent WsFrameParser::protocolError(int code, const char* message) const {
  WsEvent ev;
  ev.kind = WsEvent::ProtocolError;
  ev.code = code;
  ev.reason = message;
  return ev;
}

std::optional<WsEvent> WsFrameParser::checkHeader(uint8_t h0, uint64_t len) const {
  bool fin = (h0 & 0x80) != 0;
  uint8_t opcode = h0 & 0x0f;
  if ((h0 & 0x70) != 0) return protocolError(kCloseProtocolError, "reserved bits set");
  if (len > maxMessage_) return protocolError(kCloseTooBig, "message too big");

  bool control = opcode > 7;
  if (control) {
    if (!fin || len > kMaxControlPayload) {
      return protocolError(kCloseProtocolError, "bad control frame");
    }
    if (opcode > kOpPong) return protocolError(kCloseProtocolError, "unknown opcode");
  } else {
    if (opcode > kOpBinary) return protocolError(kCloseProtocolError, "unknown opcode");
    // Control frames skip these checks and leave pending_ alone, so a ping may arrive between two
    // fragments of a message.
    if (opcode != kOpContinuation && pending_) {
      return protocolError(kCloseProtocolError, "unexpected new message");
    }
    if (opcode == kOpContinuation && !pending_) {
      return protocolError(kCloseProtocolError, "unexpected continuation");
    }
    // Limits the sum of the fragments: with a limit of 100 and 60 bytes assembled, a fragment
    // announcing 50 is refused before its payload is taken.
    if (message_.size() + len > maxMessage_) {
      return protocolError(kCloseTooBig, "message too big");
    }
  }
  return std::nullopt;
}

size_t WsFrameParser::feed(std::string_view in, std::optional<WsEvent>& event) {
  size_t used = 0;
  for (;;) {
    if (!inPayload_) {
      // The header: two bytes, the extended length they announce, then the
      // masking key. Everything that can be refused from the header is
      // refused as soon as the bytes that decide it are there: the reserved
      // bits with the first two, the rest once the length is known.
      auto take = [&](size_t need) {
        size_t n = std::min(need - headerHave_, in.size() - used);
        std::memcpy(header_ + headerHave_, in.data() + used, n);
        headerHave_ += n;
        used += n;
      };
      auto lengthEnd = [this] {
        if (headerHave_ < 2) return size_t{2};
        uint8_t len7 = header_[1] & 0x7f;
        return size_t{2} + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
      };
      // The target is recomputed each round because it grows from 2 to 4 or 10 once the second
      // byte is known.
      for (size_t need = lengthEnd(); headerHave_ < need; need = lengthEnd()) {
        if (used == in.size()) return used;
        take(need);
        if (headerHave_ >= 2 && (header_[0] & 0x70) != 0) {
          headerHave_ = 0;
          event = protocolError(kCloseProtocolError, "reserved bits set");
          return used;
        }
      }
      uint8_t h0 = header_[0];
      uint64_t len = header_[1] & 0x7f;
      size_t at = 2;
      if (len >= 126) {
        size_t k = len == 126 ? 2 : 8;
        len = 0;
        for (size_t i = 0; i < k; i++) len = (len << 8) | header_[at + i];
        at += k;
      }
      // With part of the masking key already collected, the header was checked by an earlier call
      // and is not checked again.
      if (headerHave_ == at) {
        if (std::optional<WsEvent> refused = checkHeader(h0, len)) {
          headerHave_ = 0;
          event = std::move(refused);
          return used;
        }
      }
      masked_ = (header_[1] & 0x80) != 0;
      if (masked_) {
        if (headerHave_ < at + 4) take(at + 4);
        // The partial key stays in header_, and the next call resumes from headerHave_.
        if (headerHave_ < at + 4) return used;
        std::memcpy(key_, header_ + at, 4);
      }
      headerHave_ = 0;
      fin_ = (h0 & 0x80) != 0;
      opcode_ = h0 & 0x0f;
      remaining_ = len;
      keyOffset_ = 0;
      inPayload_ = true;
      if (opcode_ > 7) {
        // endFrame copies control_ rather than moving it out, so the previous control payload is
        // still there.
        control_.clear();
      } else {
        // A continuation keeps the text or binary kind set by the message's first frame.
        if (opcode_ != kOpContinuation) {
          fragmentBinary_ = opcode_ == kOpBinary;
          pending_ = true;
        }
        // A message in one frame gets a buffer of exactly its size; later
        // fragments grow the message as strings do.
        if (message_.empty()) message_.reserve(static_cast<size_t>(len));
      }
    }

    // The payload, straight onto the message (or the control payload).
    size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - used));
    if (take > 0) {
      std::string& dst = opcode_ > 7 ? control_ : message_;
      size_t at = dst.size();
      dst.append(in.data() + used, take);
      // The key position counts from the start of the frame, not of the message or the piece:
      // after a first piece of 5 bytes, the next starts at key_[1].
      if (masked_) maskCopy(dst.data() + at, dst.data() + at, take, key_, keyOffset_);
      keyOffset_ = (keyOffset_ + take) % 4;
      remaining_ -= take;
      used += take;
    }
    // An empty payload passes straight through, so a frame without one completes even when the
    // input ends at its header.
    if (remaining_ > 0) return used;
    inPayload_ = false;
    if (std::optional<WsEvent> ev = endFrame()) {
      event = std::move(ev);
      return used;
    }
    if (used == in.size()) return used;
  }
}

std::optional<WsEvent> WsFrameParser::endFrame() {
  WsEvent ev;
  if (opcode_ <= 7) {
    if (!fin_) return std::nullopt;
    ev.kind = WsEvent::Message;
    ev.binary = fragmentBinary_;
    ev.data = std::move(message_);
    // A moved-from string has unspecified contents, while the size check and the reserve in feed
    // rely on message_ being empty between messages.
    message_ = std::string();
    pending_ = false;
    return ev;
  }
  if (opcode_ == kOpClose) {
    ev.kind = WsEvent::Close;
    ev.code = kCloseNoCode;
    if (control_.size() >= 2) {
      // The casts to unsigned stop a byte such as 0xe8 from being sign-extended; 0x03, 0xe8 gives
      // 1000.
      ev.code = (static_cast<uint8_t>(control_[0]) << 8) | static_cast<uint8_t>(control_[1]);
    }
    if (control_.size() > 2) ev.reason = lossyUTF8(std::string_view(control_).substr(2));
    return ev;
  }
  // checkHeader has refused opcodes above kOpPong, so only ping and pong reach this point.
  ev.kind = opcode_ == kOpPing ? WsEvent::Ping : WsEvent::Pong;
  ev.data = control_;
  return ev;
}

}  // namespace bgt
