// The proxy listener: an HTTP/1.1 proxy for CONNECT only, on the service's
// event loop, that opens tunnels to the targets clients name and relays their
// bytes, with the faults the admin API injects.
#pragma once

#include <memory>

#include "devservice/loop.h"

namespace bgt::devservice {

// Starts serving an accepted connection of the proxy listener (plain TCP
// whatever the other listeners speak). Holds `slot` while it lives.
void serveProxy(ServerContext& ctx, PlainStream stream, std::shared_ptr<void> slot,
                tcp::endpoint remote);

// Resets every open tunnel now (both of its connections); returns how many.
// On the loop.
int resetProxyTunnels(ServerContext& ctx);

}  // namespace bgt::devservice
