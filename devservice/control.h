// The service's end of a control connection: waits for Hello, sends Ready,
// answers keepalives, decodes the client's frames and hands stream frames to
// the visitor side; and the small interfaces that keep this code free of the
// WebSocket code (WsPeer) and of the visitor sockets (StreamChannel).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devservice/affinity.h"
#include "protocol/frame.h"

namespace bgt::devservice {

class Core;

// One accepted WebSocket on the event loop. Sends and closes are queued and
// never wait for the network.
//
// Thread safety: loop only, except where an implementation says otherwise.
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
  // Runs `fn` on the loop after `delay`, unless the service stops.
  virtual void runAfter(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Between cork() and the matching uncork(), messages are only queued; the
  // last uncork() writes them together.
  virtual void cork() {}
  virtual void uncork() {}
};

// Callbacks of a WsPeer, called on the loop: each complete message, then
// exactly once the end with the close code and reason (the peer's when it
// closed first, ours when we did, 1006 when the connection broke).
struct WsHandlers {
  std::function<void(std::string data, bool binary)> onMessage;
  std::function<void(int code, std::string reason)> onClose;
  // Asked before each read; false pauses reading (back-pressure) and hands
  // onPaused the function that resumes it.
  std::function<bool()> canRead;
  std::function<void(std::function<void()> resume)> onPaused;
  // After each write, with the bytes still queued.
  std::function<void(size_t queued)> onWritten;
  // After the messages of one read were handled, before what they caused is
  // written.
  std::function<void()> onBatchEnd;
};

// The visitor side of one stream, fed by the control connection's reader. The
// calls must not block.
class StreamChannel {
 public:
  virtual ~StreamChannel() = default;
  // A frame of the client for this stream. `f.Data` is only valid during the call.
  virtual void onFrame(const Frame& f) = 0;
  // The control connection is gone.
  virtual void onGone() = 0;
  // The frames that came in one read were all handed over: what they call
  // for is best done now, together.
  virtual void onBatchEnd() {}
};

// Cuts a close reason to the 123 bytes a close frame can carry, on a
// character boundary.
std::string closeReason(std::string_view reason);

// What the control connection may hold queued for the client before visitor
// WebSockets stop being read; they resume once it is below half of this.
inline constexpr size_t kControlQueueLimit = 8 * 1024 * 1024;

// One control connection.
//
// Thread safety: owned by the event loop; every method runs there.
class ControlConn : public std::enable_shared_from_this<ControlConn> {
 public:
  ControlConn(Core& core, std::string tunnelId, uint64_t serial, std::string clientVersion);

  // Starts the connection on `peer`. Call once, before the peer reads.
  void start(std::shared_ptr<WsPeer> peer);
  WsHandlers handlers();

  // Frames sent while one lives leave in one write.
  class Batch {
   public:
    explicit Batch(const ControlConn& conn) : peer_(conn.peer_) {
      if (peer_) peer_->cork();
    }
    ~Batch() {
      if (peer_) peer_->uncork();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    const std::shared_ptr<WsPeer> peer_;
  };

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
  // For the service's stop, once the loop has ended.
  void release();

  bool ready() const;
  size_t queuedBytes() const;
  // Calls `resume` once the queue towards the client is below half of
  // kControlQueueLimit (at once when it is already), or when the connection
  // ends.
  void whenDrained(std::function<void()> resume);
  nlohmann::json statusJson() const;

 private:
  void onMessage(std::string data, bool binary);
  void onClose(int code, std::string reason);
  void onWritten(size_t queued);
  void onBatchEnd();
  void onHello();
  void protocolError(const std::string& msg);
  void resumeWaiters();

  Core& core_;
  const std::string tunnelId_;
  const uint64_t serial_;
  const std::string clientVersion_;  // from the "ver." subprotocol
  LoopAffinity loop_;

  std::shared_ptr<WsPeer> peer_;
  bool hello_ = false;
  bool ready_ = false;
  bool ended_ = false;
  bool silent_ = false;
  bool closing_ = false;
  std::string helloClient_;
  std::string helloVersion_;
  uint32_t nextSid_ = 1;
  std::map<uint32_t, std::shared_ptr<StreamChannel>> streams_;
  std::vector<std::function<void()>> drainWaiters_;
  // Streams that got frames in the read being handled.
  std::vector<std::shared_ptr<StreamChannel>> touched_;
  uint64_t framesIn_ = 0;
  uint64_t framesOut_ = 0;
};

}  // namespace bgt::devservice
