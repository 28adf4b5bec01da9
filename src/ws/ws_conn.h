// An open WebSocket connection: reading frames, answering pings and
// delivering whole messages; draining the send queue; the closing handshake
// with a time limit; and one report of how the connection ended. An idle
// connection costs no thread: the shared poller watches its socket, and
// reading and writing run as tasks on the shared task pool while there is
// something to read or write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/buf_reader.h"
#include "net/stream.h"
#include "net/timer_queue.h"
#include "ws/control_socket.h"

namespace bgt {

// How long the closing handshake may take before the network connection is
// closed regardless.
inline constexpr std::chrono::seconds kCloseTimeout{2};

// A WebSocket connection after a successful opening handshake, in the client
// role (outgoing frames masked) or the server role (unmasked; after the
// peer's close the writer ends the connection once its queue is written).
//
// The read task runs onMessage, onClose and OnPong, one at a time and in
// order, never with the connection's lock held, so handlers may call Send and
// Close. onClose comes exactly once, last, after the network connection was
// closed.
//
// Memory: a peer's pings are answered with at most one pong waiting in the
// queue (a newer ping's pong replaces an unsent older one), and a fragmented
// message costs its payload, however many fragments carry it.
//
// Dropping the object (destroying it) ends the connection at once: the
// network connection is shut down, a closing handshake in progress is cut
// short, and from then on no handler is called. It never waits for a running
// handler: when one runs (on another thread, or the drop comes from within
// it), the read task is left to end on its own, so a handler must hold what
// it uses, and the dropping thread may hold locks that handlers take.
// Otherwise it waits for a running read or write task to end, which takes
// only as long as its I/O needs to notice the shutdown. `timers` is not used
// after the drop.
//
// Thread safety: Send, Close, IsOpen, Protocol, QueuedBytes and
// WaitQueuedBelow are safe from any thread; Start and OnPong belong to the
// owner.
class WsConn : public ControlSocket {
 public:
  // `conn` is the connection, `reader` the buffered reader over it that read
  // the handshake answer (bytes it holds are the first frames).
  // `maxMessage` 0 or less: 64 MiB. `timers` runs the close timer and its
  // clock measures WaitQueuedBelow's deadline; it must outlive the object.
  WsConn(std::shared_ptr<Stream> conn, std::unique_ptr<BufReader> reader, bool client,
         int64_t maxMessage, std::optional<std::string> protocol,
         TimerQueue& timers = TimerQueue::shared());
  ~WsConn() override;
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  void Start(MessageHandler onMessage, CloseHandler onClose) override;
  Status Send(std::string_view data, bool binary) override;
  void Close(int code, std::string_view reason) override;

  // True until closing begins (a close frame queued) or the connection ended.
  bool IsOpen() const;
  // The subprotocol the server chose, if any.
  const std::optional<std::string>& Protocol() const;
  // Bytes queued (by Send, and pongs) and not yet written to the network, so
  // that producers can hold back while the peer is slow. 0 once the writer
  // has stopped: frames it will never write do not count.
  size_t QueuedBytes() const override;

  // Blocks until QueuedBytes() is at most `mark` (the writer signals as it
  // drains), the connection is closing or closed ("websocket closed"), or
  // `deadline` of the timer queue's clock passed (the time-out error).
  Status WaitQueuedBelow(size_t mark, SteadyTime deadline) override;

  // Receives pong payloads when set; set it before Start.
  std::function<void(std::string payload)> OnPong;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace bgt
