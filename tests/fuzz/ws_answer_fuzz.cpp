// Feeds arbitrary bytes, in pieces of a size the first byte picks, to the
// reader of the WebSocket handshake answer. It must end (the input is
// finite), and what it keeps must stay within its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/buf_reader.h"
#include "ws/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 16;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  bgt::MemoryStream in(bytes, piece);
  bgt::BufReader r(in, 4096);
  bgt::Result<bgt::wsAnswer> a = bgt::readWsAnswer(r);
  if (a.ok()) {
    if (a->body.size() > bgt::kMaxHandshakeBody) std::abort();
    if (a->status != 101 && !a->accept.empty()) std::abort();
    bgt::Error e = bgt::handshakeError(a->status, a->body);
    if (e.status() != a->status) std::abort();
  }
  return 0;
}
