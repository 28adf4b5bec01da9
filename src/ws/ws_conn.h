// An open WebSocket connection on the event loop: frames are read as they
// arrive and turned into whole messages, pings answered, frames queued during
// one turn of the loop written together, the closing handshake run with a
// time limit, and how the connection ended reported once. An idle connection
// costs no thread, only its state and its read buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/async_stream.h"
#include "net/timer_queue.h"
#include "ws/control_socket.h"

namespace bgt {

// How long the closing handshake may take before the network connection is
// closed regardless.
inline constexpr std::chrono::seconds kCloseTimeout{2};

// A WebSocket connection after a successful opening handshake, in the client
// role (outgoing frames masked) or the server role (unmasked; after the
// peer's close the connection ends once its queue is written).
//
// The handlers (onMessage, onClose, OnPong) run on the stream's loop, one at
// a time and in order, never with the connection's lock held, so they may
// call Send, Close and the rest; they must not block. onClose comes exactly
// once, last, after the network connection was closed.
//
// Memory: a peer's pings are answered with at most one pong waiting in the
// queue (a newer ping's pong replaces an unsent older one), and a fragmented
// message costs its payload, however many fragments carry it.
//
// Dropping the object (destroying it) ends the connection at once: the
// network connection is shut down, a closing handshake in progress is cut
// short, and from then on no handler is called; a handler already running is
// not waited for. `timers` is not used after the drop.
//
// Thread safety: Send, Close, Abort, Protocol, QueuedBytes,
// OnQueuedBelow, PauseReading and ResumeReading are safe from any thread; Start and OnPong
// belong to the owner.
class WsConn : public ControlSocket {
 public:
  // `stream` is the connection; `initial` holds bytes read past the
  // handshake answer (the first frames). `maxMessage` 0 or less: 64 MiB.
  // `timers` runs the close timer; it must outlive the object.
  WsConn(std::unique_ptr<AsyncStream> stream, std::string initial, bool client,
         int64_t maxMessage, std::optional<std::string> protocol,
         TimerQueue& timers = TimerQueue::shared());
  ~WsConn() override;
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  void Start(MessageHandler onMessage, CloseHandler onClose) override;
  Status Send(std::string_view data, bool binary) override;
  void Close(int code, std::string_view reason) override;

  // The subprotocol the server chose, if any.
  const std::optional<std::string>& Protocol() const;
  // Bytes queued (by Send, and pongs) and not yet written to the network, so
  // that producers can hold back while the peer is slow. 0 once the
  // connection has stopped writing: frames it will never write do not count.
  size_t QueuedBytes() const override;
  void OnQueuedBelow(size_t mark, std::function<void()> fn) override;

  // Ends the connection at once, without a closing handshake: queued frames
  // are dropped, the network connection is shut down, and the close handler
  // runs with 1006. For a peer that reads too slowly for its frames (and so a
  // close frame) ever to reach it.
  void Abort();

  // Stops taking bytes from the network until ResumeReading (messages
  // already read are still delivered), so that a peer that sends faster than
  // its messages can be passed on is slowed down by TCP.
  void PauseReading();
  void ResumeReading();

  // Receives pong payloads when set; set it before Start.
  std::function<void(std::string payload)> OnPong;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace bgt
