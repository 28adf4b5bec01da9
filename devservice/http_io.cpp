/*
 * Finds the end of a request head across partial reads and builds complete text answers; the
 * caller keeps the scan position between calls to scanHead.
 */
#include "devservice/http_io.h"

#include <boost/beast/http/status.hpp>

#include "base/format.h"

namespace bgt::devservice {

HeadScan scanHead(std::string_view view, size_t& scanned) {
  HeadScan out;
  // Steps back three bytes because the blank line may be split between reads: with 10 bytes
  // scanned the search starts at 7.
  size_t end = view.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
  size_t headSize = end == std::string_view::npos ? view.size() : end + 4;
  for (size_t i = scanned; i < headSize; ++i) {
    // Only bytes up to the head's end are tested, as a body may hold bare line feeds.
    if (view[i] == '\n' && (i == 0 || view[i - 1] != '\r')) {
      out.state = HeadScan::State::BareLineFeed;
      return out;
    }
  }
  scanned = headSize;
  if (end != std::string_view::npos) {
    out.state = HeadScan::State::Complete;
    out.size = headSize;
  } else if (view.size() > kMaxRequestHead) {
    out.state = HeadScan::State::TooLarge;
  }
  return out;
}

std::string textAnswer(unsigned version, int status, std::string_view body, bool close,
                       std::string_view contentType) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string out = fmt("HTTP/%d.%d %d %s\r\n", version / 10, version % 10, status,
                        std::string_view(reason.data(), reason.size()));
  out.append("Server: burrowgate-devservice\r\nContent-Type: ")
      .append(contentType)
      .append("\r\nCache-Control: no-store\r\n");
  // Only the choice that differs from the version's default is written: HTTP/1.1 stays open by
  // itself, HTTP/1.0 closes.
  if (version >= 11 && close) out.append("Connection: close\r\n");
  if (version < 11 && !close) out.append("Connection: keep-alive\r\n");
  out.append(fmt("Content-Length: %d\r\n\r\n", body.size())).append(body);
  return out;
}

}  // namespace bgt::devservice
