/*
 * Tests header names against a fixed list, ignoring case, and ends a forwarded HTTP stream's hold
 * on its exchange and read buffer.
 */
#include "client/streams.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/ascii.h"

namespace bgt {

bool hopByHop(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding",
      "upgrade",    "te",         "trailer",          "http2-settings"};
  for (std::string_view n : kNames) {
    if (ascii::iequals(name, n)) return true;
  }
  return false;
}

void httpStream::markFinished() {
  // Later calls change nothing, so the exchange is closed at most once.
  if (finished) return;
  finished = true;
  if (exchange) {
    exchange->close();
    exchange.reset();
  }
  buf.reset();
  bufSize = 0;
}

}  // namespace bgt
