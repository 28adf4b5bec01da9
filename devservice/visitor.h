// The public listener's side of a visitor WebSocket: the upgrade goes to the
// tunnel client as a stream and, once the client accepts it, becomes a
// WebSocket session relayed over that stream.
#pragma once

#include <memory>

#include "base/http_syntax.h"
#include "devservice/control.h"
#include "devservice/loop.h"

namespace bgt::devservice {

// Starts serving an accepted connection of the public listener.
template <class Stream>
void serveVisitor(ServerContext& ctx, Stream stream, std::shared_ptr<void> slot,
                  tcp::endpoint remote);

// Takes over `stream` after the upgrade request `req` (whose fields are
// `headers`) and relays the WebSocket over `conn`. Holds `slot` while it lives.
template <class Stream>
void upgradeVisitor(ServerContext& ctx, Stream stream,
                    std::shared_ptr<http::request<http::empty_body>> req, HeaderPairs headers,
                    std::shared_ptr<ControlConn> conn, std::shared_ptr<void> slot,
                    tcp::endpoint remote);

}  // namespace bgt::devservice
