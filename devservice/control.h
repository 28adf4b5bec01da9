// The service's end of a control connection: waits for Hello, sends Ready,
// answers keepalives, decodes the client's frames and hands stream frames to
// the visitor side; and the small interfaces that keep this code free of the
// WebSocket library (WsPeer) and of the visitor sockets (StreamChannel).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/mutex.h"
#include "protocol/frame.h"

namespace bgt::devservice {

class Core;

// One accepted WebSocket, driven asynchronously on its own strand. Sends and
// closes are queued and never wait for the network.
//
// Thread safety: safe.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // Queues one message.
  virtual void send(std::string data, bool binary) = 0;
  // Queues a close frame behind the messages already queued; later sends are
  // dropped. Only the first close counts.
  virtual void close(int code, std::string reason) = 0;
  // Drops the network connection at once, without a close frame.
  virtual void cut() = 0;
  // Bytes queued and not yet written.
  virtual size_t queuedBytes() const = 0;
  // Runs `fn` on the peer's strand after `delay`, unless the service stops.
  virtual void runAfter(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// Callbacks of a WsPeer, called on its strand: each complete message, then
// exactly once the end with the close code and reason (the peer's when it
// closed first, ours when we did, 1006 when the connection broke).
struct WsHandlers {
  std::function<void(std::string data, bool binary)> onMessage;
  std::function<void(int code, std::string reason)> onClose;
  // Asked before each read; false postpones reading (back-pressure).
  std::function<bool()> canRead;
};

// The visitor side of one stream, fed by the control connection's reader. The
// calls must not block: they only queue or hand over.
//
// Thread safety: implementations are safe.
class StreamChannel {
 public:
  virtual ~StreamChannel() = default;
  // A frame of the client for this stream. `f.Data` is only valid during the call.
  virtual void onFrame(const Frame& f) = 0;
  // The control connection is gone.
  virtual void onGone() = 0;
};

// Cuts a close reason to the 123 bytes a close frame can carry, on a
// character boundary.
std::string closeReason(std::string_view reason);

// One control connection.
//
// Thread safety: safe. The WsPeer calls onMessage/onClose on its strand, one at
// a time; every other method may be called from any thread.
class ControlConn : public std::enable_shared_from_this<ControlConn> {
 public:
  ControlConn(Core& core, std::string tunnelId, uint64_t serial, std::string clientVersion);

  // Starts the connection on `peer`. Call once, before the peer reads.
  void start(std::shared_ptr<WsPeer> peer);
  WsHandlers handlers();

  const std::string& tunnelId() const { return tunnelId_; }
  uint64_t serial() const { return serial_; }

  // Sends a frame (binary) or a text message; dropped when silent or closed.
  void send(std::string frame);
  void sendText(std::string text);
  // Sends a raw message even when silent (fault injection).
  void sendRaw(std::string bytes, bool text);
  // Goaway with `reason`, then a close with `code` and `closeText`.
  void goawayAndClose(std::string_view reason, int code, std::string_view closeText);
  void close(int code, std::string_view reason);
  void cut();
  void setSilent(bool on);
  // Sends Ready now (also a second time).
  void sendReady();

  // Registers a visitor stream; returns its id, or 0 when the connection is
  // not ready or has ended.
  uint32_t openStream(std::shared_ptr<StreamChannel> ch);
  void closeStream(uint32_t sid);

  // Lets go of the WebSocket and the streams without any network activity.
  // For the service's stop, once nothing runs on the peer's strand any more.
  void release();

  bool ready() const;
  size_t queuedBytes() const;
  nlohmann::json statusJson() const;

 private:
  void onMessage(std::string data, bool binary);
  void onClose(int code, std::string reason);
  void onHello();
  void protocolError(const std::string& msg);

  Core& core_;
  const std::string tunnelId_;
  const uint64_t serial_;
  const std::string clientVersion_;  // from the "ver." subprotocol

  mutable Mutex mu_;
  std::shared_ptr<WsPeer> peer_ GUARDED_BY(mu_);
  bool hello_ GUARDED_BY(mu_) = false;
  bool ready_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  bool silent_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  std::string helloClient_ GUARDED_BY(mu_);
  std::string helloVersion_ GUARDED_BY(mu_);
  uint32_t nextSid_ GUARDED_BY(mu_) = 1;
  std::map<uint32_t, std::shared_ptr<StreamChannel>> streams_ GUARDED_BY(mu_);
  uint64_t framesIn_ GUARDED_BY(mu_) = 0;
  uint64_t framesOut_ GUARDED_BY(mu_) = 0;
};

}  // namespace bgt::devservice
