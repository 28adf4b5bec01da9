// Feeds arbitrary bytes to the WebSocket frame parser. The first byte picks
// the message limit so that the size checks are reached with small inputs.
// Every whole message is re-encoded (masked and unmasked) and must read back
// unchanged; close payloads built from what was read must fit a control frame.
// What the parser allocates while parsing one event stays within a small
// multiple of its message limit, however many frames the event is made of.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ws/ws_frame.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Heap bytes allocated and not freed on this thread since counting started,
// and their highest value. The hooks run inside the allocator and must not
// allocate.
thread_local bool counting = false;
thread_local int64_t live = 0;
thread_local int64_t peak = 0;

void onMalloc(const volatile void*, size_t size) {
  if (!counting) return;
  live += static_cast<int64_t>(size);
  if (live > peak) peak = live;
}

void onFree(const volatile void* p) {
  if (!counting || p == nullptr) return;
  live -= static_cast<int64_t>(__sanitizer_get_allocated_size(p));
}

// The reader's next event, failing when reading it took more memory at once
// than the largest message it may assemble allows: the message grows by
// doubling (old and new buffer for a moment) and a frame may be read whole.
// Feeds `in` until the parser completes one event, counting the memory that
// takes; nothing when the input ends first.
std::optional<bgt::WsEvent> nextWithin(bgt::WsFrameParser& parser, std::string_view& in,
                                       uint64_t maxMessage) {
  std::optional<bgt::WsEvent> ev;
  live = peak = 0;
  counting = true;
  in.remove_prefix(parser.feed(in, ev));
  counting = false;
  if (static_cast<uint64_t>(peak) > 4 * maxMessage + 4096) {
    std::fprintf(stderr, "parsing one event held %lld bytes with a message limit of %llu\n",
                 static_cast<long long>(peak), static_cast<unsigned long long>(maxMessage));
    std::abort();
  }
  return ev;
}

void roundTrip(const bgt::WsEvent& ev, bool mask) {
  std::string wire = bgt::encodeWsFrame(ev.binary ? bgt::kOpBinary : bgt::kOpText, ev.data, mask);
  bgt::WsFrameParser again(0);
  std::optional<bgt::WsEvent> back;
  check(again.feed(wire, back) == wire.size());
  check(back && back->kind == bgt::WsEvent::Message);
  check(back->data == ev.data);
  check(back->binary == ev.binary);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint64_t maxMessage = 1 + static_cast<uint64_t>(data[0]) * 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  bgt::WsFrameParser parser(maxMessage);
  for (;;) {
    std::optional<bgt::WsEvent> next = nextWithin(parser, bytes, maxMessage);
    if (!next) return 0;
    bgt::WsEvent& ev = *next;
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
    }
  }
}
