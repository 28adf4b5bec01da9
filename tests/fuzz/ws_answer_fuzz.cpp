// Feeds arbitrary bytes, in pieces of a size the first byte picks, to the
// reader of the WebSocket handshake answer, and checks what it read as the
// answer to a request with a fixed key and two offered subprotocols. Reading
// must end (the input is finite) and keep within its limits; an answer is
// accepted only as a 101 with exactly the expected accept value, a chosen
// subprotocol among those offered and no extensions; anything but a 101 is
// refused as a handshake error carrying its status.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/buf_reader.h"
#include "ws/handshake.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  static const std::string accept = bgt::acceptKey(key);
  static const std::vector<std::string> offered = {"bgt-tunnel.v1", "chat"};
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 16;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  bgt::MemoryStream in(bytes, piece);
  bgt::BufReader r(in, 4096);
  bgt::Result<bgt::wsAnswer> a = bgt::readWsAnswer(r);
  if (!a.ok()) return 0;
  if (a->body.size() > bgt::kMaxHandshakeBody) fail("body over its limit");
  if (a->status != 101 && !a->accept.empty()) fail("accept values kept for a refusal");

  bgt::Result<std::optional<std::string>> chosen = bgt::checkWsAnswer(*a, key, offered);
  if (!chosen.ok()) {
    if (a->status != 101 &&
        (!chosen.error().is(bgt::ErrorKind::Handshake) || chosen.error().status() != a->status)) {
      fail("a refusal that is not a handshake error with its status");
    }
    return 0;
  }
  if (a->status != 101) fail("a refusal accepted");
  if (a->accept.size() != 1 || a->accept[0] != accept) fail("a wrong accept value accepted");
  if (*chosen) {
    if (**chosen != offered[0] && **chosen != offered[1]) fail("a subprotocol not offered");
  } else {
    for (const std::string& p : a->protocol) {
      if (p.find_first_not_of(" \t") != std::string::npos) fail("a chosen subprotocol dropped");
    }
  }
  if (a->extensions && !a->extensions->empty()) fail("extensions accepted");
  return 0;
}
