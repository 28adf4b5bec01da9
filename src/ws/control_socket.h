// The message connection that a control session runs over: start it with a
// message handler and a close handler, send messages, close it. WsConn is the
// real implementation; tests of the session use fakes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace bgt {

// Receives one whole message; `data` is the caller's to keep.
using MessageHandler = std::function<void(std::string data, bool binary)>;
// Receives how the connection ended (close code and reason), exactly once.
using CloseHandler = std::function<void(int code, std::string reason)>;

// Thread safety: Send and Close may be called from any thread, also from
// within the handlers.
class ControlSocket {
 public:
  virtual ~ControlSocket() = default;

  // Starts delivering messages and, at the end, the close; either handler may
  // be empty. Called once.
  virtual void Start(MessageHandler onMessage, CloseHandler onClose) = 0;

  // Queues one message; never waits for the network. Fails with
  // "websocket closed" once closing has begun.
  virtual Status Send(std::string_view bytes, bool binary) = 0;

  // Begins the closing handshake with `code` and `reason`; only the first call
  // has an effect.
  virtual void Close(int code, std::string_view reason) = 0;

  // Bytes queued by Send and not yet written to the network.
  virtual size_t QueuedBytes() const = 0;

  // Calls `fn` once, when QueuedBytes() is at most `mark` or sending has
  // ended (closing began, or the connection is over), so that a producer
  // that paused for a slow peer resumes. Never calls it from within this
  // call; a later call replaces a callback that has not run yet.
  virtual void OnQueuedBelow(size_t mark, std::function<void()> fn) = 0;
};

}  // namespace bgt
