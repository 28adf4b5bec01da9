// The HTTP heads on the visitor's side of the service: the request head as the
// visitor sent it (its fields in order, the checks it must pass before it is
// routed or tunnelled, the tunnel its Host names) and the response head the
// service writes back. Pure functions over text; no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_syntax.h"

namespace bgt::devservice {

// `s` without the spaces and tabs around it (optional white space of HTTP).
std::string_view trimOws(std::string_view s);

// True for the header fields that describe one connection only (given in
// lower case); they are never passed on to the next hop.
bool hopByHop(std::string_view lowerName);

// The tunnel id a Host header names: the label in front of the tunnel
// `domain`, lower-cased, when the host is exactly one label under it (with or
// without a port and a final dot). Empty for every other host, so that a name
// outside the domain, or deeper inside it, reaches no tunnel.
std::string tunnelOfHost(std::string_view host, std::string_view domain);

// The elements of a comma-separated header value, without the spaces and tabs
// around them; empty elements are dropped.
std::vector<std::string> splitList(std::string_view value);

// The header fields of a request head exactly as sent: in their order, with
// the names in their letter case, folded continuation lines joined to the
// value before them. `head` runs from the request line to the blank line and
// has been accepted by the parser already.
HeaderPairs headerPairs(std::string_view head);

// Why a request head must be refused before it is routed, or nothing. Its
// body must be framed one way only, the same at every hop: Transfer-Encoding
// ending in a single chunked (HTTP/1.1 only) or one plain Content-Length, never
// both. And it must name one host: the Host that picks the tunnel must be the
// one the local server sees. `version` is 10 or 11.
std::optional<std::string_view> headProblem(unsigned version, const HeaderPairs& headers);

// The status to refuse a request head with because the client's decoder would
// refuse the ReqHead or WsOpen frame made of it (`frameSize` bytes), or 0.
int headLimitStatus(std::string_view method, std::string_view target, const HeaderPairs& h,
                    size_t frameSize);

// A response head as the visitor gets it.
struct ResponseHead {
  std::string text;                // status line to blank line
  bool chunked = false;            // the body goes out in chunks
  std::optional<uint64_t> length;  // the body's declared length; 0 when it has none
};

// The client's response head for the visitor. Hop-by-hop fields, fields whose
// name or value is unsafe to write, and Content-Length (written again from
// the value it agrees on, dropped when the values are bad or differ) are
// removed. `noBody`: the answer has no body whatever its head says (HEAD, 204,
// 304). A body of unknown length is chunked when `canChunk` (an HTTP/1.1
// visitor) and ends with the connection otherwise. `close` adds
// Connection: close.
ResponseHead responseHead(int status, const HeaderPairs& headers, bool noBody, bool close,
                          bool canChunk);

}  // namespace bgt::devservice
