// The bytes of HTTP/1.1 the service reads and writes itself: finding the end
// of a request head as it arrives, and the plain-text answers it gives.
// Pure functions; no sockets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bgt::devservice {

// The largest request head the service reads.
inline constexpr size_t kMaxRequestHead = 64 * 1024;

// Where a request head stands in the bytes received so far.
struct HeadScan {
  enum class State { Incomplete, Complete, BareLineFeed, TooLarge } state = State::Incomplete;
  size_t size = 0;  // when complete: the head's length, blank line included
};

// Looks at `bytes`, of which the first `scanned` were looked at before (and
// updates it). A line that ends in a bare LF is refused at once: such a head
// would never be seen complete.
HeadScan scanHead(std::string_view bytes, size_t& scanned);

// A plain-text answer, "Connection: close" when `close` (HTTP/1.1) or
// "Connection: keep-alive" when not (HTTP/1.0).
std::string textAnswer(unsigned version, int status, std::string_view body, bool close,
                       std::string_view contentType = "text/plain; charset=utf-8");

}  // namespace bgt::devservice
