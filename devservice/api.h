// The API listener's side of the development service: the REST API, the admin
// endpoints and the control WebSocket upgrade.
#pragma once

#include <memory>

#include "devservice/loop.h"

namespace bgt::devservice {

// Starts serving an accepted connection of the API listener (REST, admin,
// control upgrade).
template <class Stream>
void serveApi(ServerContext& ctx, Stream stream, std::shared_ptr<void> slot, tcp::endpoint remote);

}  // namespace bgt::devservice
