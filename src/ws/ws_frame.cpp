#include "ws/ws_frame.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "base/openssl.h"
#include "base/utf8.h"

namespace bgt {

void maskCopy(char* dst, const char* src, size_t n, const uint8_t key[4], size_t offset) {
  uint8_t k[8];
  for (size_t i = 0; i < 8; i++) k[i] = key[(offset + i) % 4];
  uint64_t word;
  std::memcpy(&word, k, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= word;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; i++) dst[i] = static_cast<char>(static_cast<uint8_t>(src[i]) ^ k[i % 8]);
}

namespace {

// Masking keys come from the cryptographic random source, fetched for many
// frames at once: a call per frame costs more than masking a small frame.
void newMaskKey(uint8_t key[4]) {
  constexpr size_t kBatch = 1024;
  thread_local uint8_t keys[kBatch];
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

std::string encodeWsFrame(uint8_t opcode, std::string_view payload, bool mask) {
  size_t n = payload.size();
  size_t lenBytes = n < 126 ? 0 : n <= 65535 ? 2 : 8;
  size_t head = 2 + lenBytes + (mask ? 4 : 0);
  std::string out(head + n, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  p[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0f));
  uint8_t maskBit = mask ? 0x80 : 0;
  if (lenBytes == 0) {
    p[1] = static_cast<uint8_t>(maskBit | n);
  } else if (lenBytes == 2) {
    p[1] = maskBit | 126;
    p[2] = static_cast<uint8_t>(n >> 8);
    p[3] = static_cast<uint8_t>(n);
  } else {
    p[1] = maskBit | 127;
    for (int i = 0; i < 8; i++) p[2 + i] = static_cast<uint8_t>(uint64_t{n} >> (56 - 8 * i));
  }
  if (!mask) {
    if (n > 0) std::memcpy(out.data() + head, payload.data(), n);
    return out;
  }
  uint8_t* key = p + 2 + lenBytes;
  newMaskKey(key);
  maskCopy(out.data() + head, payload.data(), n, key);
  return out;
}

std::string closePayload(int code, std::string_view reason) {
  std::string_view cut = byteSlice(reason, kMaxCloseReason);
  std::string out;
  out.reserve(2 + cut.size());
  out.push_back(static_cast<char>((code >> 8) & 0xff));
  out.push_back(static_cast<char>(code & 0xff));
  out.append(cut);
  return out;
}

WsFrameReader::WsFrameReader(ByteReader& in, uint64_t maxMessage)
    : in_(in), maxMessage_(maxMessage == 0 ? kDefaultMaxMessage : maxMessage) {}

WsEvent WsFrameReader::protocolError(int code, const char* message) const {
  WsEvent ev;
  ev.kind = WsEvent::ProtocolError;
  ev.code = code;
  ev.reason = message;
  return ev;
}

namespace {

// The payload length and header size of the frame at the start of `bytes`,
// or nothing while the bytes that give the length are incomplete (the
// masking key may still be missing).
struct FrameHead {
  uint64_t len;
  size_t size;
};

std::optional<FrameHead> frameHead(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  uint64_t len = byte(1) & 0x7f;
  size_t k = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (bytes.size() < 2 + k) return std::nullopt;
  if (k > 0) {
    len = 0;
    for (size_t i = 0; i < k; i++) len = (len << 8) | byte(2 + i);
  }
  return FrameHead{len, 2 + k + ((byte(1) & 0x80) != 0 ? 4 : 0)};
}

}  // namespace

uint64_t wsFrameSize(std::string_view bytes) {
  std::optional<FrameHead> h = frameHead(bytes);
  if (!h || bytes.size() < h->size) return 0;
  // A length that overflows is refused by the reader from the header alone.
  return h->len > UINT64_MAX - h->size ? UINT64_MAX : h->size + h->len;
}

std::optional<WsEvent> WsFrameReader::checkHeader(uint8_t h0, uint64_t len) const {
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
    if (opcode != kOpContinuation && pending_) {
      return protocolError(kCloseProtocolError, "unexpected new message");
    }
    if (opcode == kOpContinuation && !pending_) {
      return protocolError(kCloseProtocolError, "unexpected continuation");
    }
    if (message_.size() + len > maxMessage_) {
      return protocolError(kCloseTooBig, "message too big");
    }
  }
  return std::nullopt;
}

bool WsFrameReader::refusesFrame(std::string_view bytes) const {
  std::optional<FrameHead> h = frameHead(bytes);
  return h && checkHeader(static_cast<uint8_t>(bytes[0]), h->len).has_value();
}

WsEvent WsFrameReader::next() {
  for (;;) {
    if (std::optional<WsEvent> ev = nextFrame()) return std::move(*ev);
  }
}

std::optional<WsEvent> WsFrameReader::nextFrame() {
  {
    WsEvent failed;
    failed.kind = WsEvent::ReadFailed;
    uint8_t h[2];
    if (Status s = in_.readFull(reinterpret_cast<char*>(h), 2); !s) {
      failed.error = s.error();
      return failed;
    }
    bool fin = (h[0] & 0x80) != 0;
    uint8_t opcode = h[0] & 0x0f;
    bool masked = (h[1] & 0x80) != 0;
    if ((h[0] & 0x70) != 0) return protocolError(kCloseProtocolError, "reserved bits set");

    uint64_t len = h[1] & 0x7f;
    if (len >= 126) {
      uint8_t ext[8];
      size_t k = len == 126 ? 2 : 8;
      if (Status s = in_.readFull(reinterpret_cast<char*>(ext), k); !s) {
        failed.error = s.error();
        return failed;
      }
      len = 0;
      for (size_t i = 0; i < k; i++) len = (len << 8) | ext[i];
    }
    // Everything that can be refused from the header alone is refused before
    // the payload is read.
    if (std::optional<WsEvent> refused = checkHeader(h[0], len)) return refused;
    bool control = opcode > 7;

    uint8_t key[4] = {0, 0, 0, 0};
    if (masked) {
      if (Status s = in_.readFull(reinterpret_cast<char*>(key), 4); !s) {
        failed.error = s.error();
        return failed;
      }
    }
    if (!control && (pending_ || !fin)) {
      // A fragment: read straight onto the end of the message.
      size_t at = message_.size();
      message_.resize(at + static_cast<size_t>(len));
      if (Status st = in_.readFull(message_.data() + at, static_cast<size_t>(len)); !st) {
        failed.error = st.error();
        return failed;
      }
      if (masked)
        maskCopy(message_.data() + at, message_.data() + at, static_cast<size_t>(len), key);
      if (opcode != kOpContinuation) fragmentBinary_ = opcode == kOpBinary;
      pending_ = true;
      if (!fin) return std::nullopt;
      WsEvent ev;
      ev.kind = WsEvent::Message;
      ev.binary = fragmentBinary_;
      ev.data = std::move(message_);
      message_ = std::string();
      pending_ = false;
      return ev;
    }

    // A whole frame: a control frame, or a message in one frame, read into a
    // buffer of exactly its size that becomes the message.
    std::string payload(static_cast<size_t>(len), '\0');
    if (Status s = in_.readFull(payload.data(), payload.size()); !s) {
      failed.error = s.error();
      return failed;
    }
    if (masked) maskCopy(payload.data(), payload.data(), payload.size(), key);

    WsEvent ev;
    if (!control) {
      ev.kind = WsEvent::Message;
      ev.binary = opcode == kOpBinary;
      ev.data = std::move(payload);
      return ev;
    }
    if (opcode == kOpClose) {
      ev.kind = WsEvent::Close;
      ev.code = kCloseNoCode;
      if (payload.size() >= 2) {
        ev.code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
      }
      if (payload.size() > 2) ev.reason = lossyUTF8(std::string_view(payload).substr(2));
    } else {
      ev.kind = opcode == kOpPing ? WsEvent::Ping : WsEvent::Pong;
      ev.data = std::move(payload);
    }
    return ev;
  }
}

}  // namespace bgt
