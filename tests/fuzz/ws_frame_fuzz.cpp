// Feeds arbitrary bytes to the WebSocket frame reader. The first byte picks
// the message limit so that the size checks are reached with small inputs.
// Every whole message is re-encoded (masked and unmasked) and must read back
// unchanged; close payloads built from what was read must fit a control frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/buf_reader.h"
#include "ws/ws_frame.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void roundTrip(const bgt::WsEvent& ev, bool mask) {
  std::string wire = bgt::encodeWsFrame(ev.binary ? bgt::kOpBinary : bgt::kOpText, ev.data, mask);
  bgt::MemoryReader in(wire);
  bgt::WsFrameReader again(in, 0);
  bgt::WsEvent back = again.next();
  check(back.kind == bgt::WsEvent::Message);
  check(back.data == ev.data);
  check(back.binary == ev.binary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint64_t maxMessage = 1 + static_cast<uint64_t>(data[0]) * 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  bgt::MemoryReader in(bytes);
  bgt::WsFrameReader reader(in, maxMessage);
  for (;;) {
    bgt::WsEvent ev = reader.next();
    switch (ev.kind) {
      case bgt::WsEvent::Message:
        check(ev.data.size() <= maxMessage);
        roundTrip(ev, false);
        roundTrip(ev, true);
        continue;
      case bgt::WsEvent::Ping:
      case bgt::WsEvent::Pong:
        check(ev.data.size() <= bgt::kMaxControlPayload);
        continue;
      case bgt::WsEvent::Close:
        check(ev.code >= 0 && ev.code <= 0xffff);
        check(bgt::closePayload(ev.code, ev.reason).size() <= bgt::kMaxControlPayload);
        continue;
      case bgt::WsEvent::ProtocolError:
        check(ev.code == bgt::kCloseProtocolError || ev.code == bgt::kCloseTooBig);
        return 0;
      case bgt::WsEvent::ReadFailed:
        return 0;
    }
  }
}
