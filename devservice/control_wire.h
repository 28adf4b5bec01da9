// The control connection's WebSocket on the event loop, once its handshake is
// answered: the framing of both directions written for this one peer, so that
// every frame read in one turn is handled before anything is written, and the
// frames queued in one turn leave in one write.
#pragma once

#include <memory>

#include "devservice/control.h"
#include "devservice/loop.h"

namespace bgt::devservice {

// Starts the WebSocket on `stream`, whose handshake has been answered;
// `pending` holds the bytes read past the handshake request. Incoming messages
// over `maxMessage` bytes close the connection with 1009. The session holds
// `slot` while it lives. `handlers` receives the session before it reads.
template <class Stream>
void startControlWire(ServerContext& ctx, Stream stream, beast::flat_buffer pending,
                      size_t maxMessage, std::shared_ptr<void> slot,
                      const std::function<WsHandlers(std::shared_ptr<WsPeer>)>& handlers);

}  // namespace bgt::devservice
