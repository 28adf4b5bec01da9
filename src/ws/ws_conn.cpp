#include "ws/ws_conn.h"

#include <cassert>
#include <deque>
#include <utility>

#include "base/mutex.h"
#include "ws/ws_frame.h"

namespace bgt {

namespace {

// Frames below this size are gathered into one write; larger ones go out on
// their own, so no large payload is copied again.
constexpr size_t kCoalesceBelow = 16384;
constexpr size_t kCoalesceLimit = 65536;

}  // namespace

// The state that the reader and writer threads share with the owner. Held by
// shared_ptr so that a thread may outlive the WsConn handle (when the handle
// is destroyed from the reader's own handler).
struct WsConn::Core {
  Core(std::shared_ptr<Stream> c, std::unique_ptr<BufReader> rd, bool cl, int64_t max,
       std::optional<std::string> proto, TimerQueue& t)
      : conn(std::move(c)),
        r(std::move(rd)),
        client(cl),
        maxMessage(max <= 0 ? kDefaultMaxMessage : static_cast<uint64_t>(max)),
        protocol(std::move(proto)),
        timers(t) {}

  // Set at construction, read-only afterwards.
  const std::shared_ptr<Stream> conn;
  const std::unique_ptr<BufReader> r;  // the reader thread's alone once started
  const bool client;
  const uint64_t maxMessage;
  const std::optional<std::string> protocol;
  TimerQueue& timers;

  // Set by Start before the threads begin, read-only afterwards.
  MessageHandler onMessage;
  CloseHandler onClose;
  std::function<void(std::string)> onPong;

  // State below is protected by mu.
  mutable Mutex mu;
  CondVar cond;  // wakes the writer
  std::deque<std::string> queue GUARDED_BY(mu);
  size_t queuedBytes GUARDED_BY(mu) = 0;
  bool endAfterFlush GUARDED_BY(mu) = false;
  bool closeSent GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  bool writerStop GUARDED_BY(mu) = false;  // the handle is going away
  // Set by Start once the thread handles are stored: the threads wait for it,
  // so a handler that destroys the handle sees them.
  bool begun GUARDED_BY(mu) = false;

  int remoteCode GUARDED_BY(mu) = kCloseAbnormal;
  std::string remoteReason GUARDED_BY(mu);
  TimerQueue::Id closeTimer GUARDED_BY(mu) = 0;

  bool isOpenLocked() const REQUIRES(mu) { return !closeSent && !closed; }

  void awaitBegin() EXCLUDES(mu) {
    MutexLock lock(mu);
    while (!begun) cond.wait(mu);
  }

  void enqueue(std::string frame) REQUIRES(mu) {
    queuedBytes += frame.size();
    queue.push_back(std::move(frame));
    cond.broadcast();
  }

  void closeLocked(int code, std::string_view reason) REQUIRES(mu) {
    if (closed) return;
    if (!closeSent) {
      closeSent = true;
      enqueue(encodeWsFrame(kOpClose, closePayload(code, reason), client));
      if (remoteCode == kCloseAbnormal) {
        remoteCode = code;
        remoteReason = std::string(reason);
      }
    }
    if (closeTimer == 0) {
      // The timer holds the stream, not the core: it only has to end the
      // network connection, whatever else has happened by then.
      closeTimer = timers.after(kCloseTimeout, [c = conn] { c->shutdown(); });
    }
  }

  void protocolError(int code, const std::string& message) EXCLUDES(mu) {
    MutexLock lock(mu);
    remoteCode = code;
    remoteReason = message;
    closeLocked(code, message);
  }

  void readLoop() EXCLUDES(mu) {
    awaitBegin();
    WsFrameReader frames(*r, maxMessage);
    for (bool reading = true; reading;) {
      WsEvent ev = frames.next();
      switch (ev.kind) {
        case WsEvent::Message: {
          bool deliver;
          {
            MutexLock lock(mu);
            deliver = isOpenLocked();
          }
          if (deliver && onMessage) onMessage(std::move(ev.data), ev.binary);
          break;
        }
        case WsEvent::Ping: {
          MutexLock lock(mu);
          if (isOpenLocked()) enqueue(encodeWsFrame(kOpPong, ev.data, client));
          break;
        }
        case WsEvent::Pong:
          if (onPong) onPong(std::move(ev.data));
          break;
        case WsEvent::Close: {
          MutexLock lock(mu);
          if (!closeSent) {
            remoteCode = ev.code;
            remoteReason = ev.reason;
            closeLocked(ev.code == kCloseNoCode ? kCloseNormal : ev.code, ev.reason);
          }
          if (!client) {
            endAfterFlush = true;
            cond.broadcast();
          }
          break;
        }
        case WsEvent::ProtocolError:
          protocolError(ev.code, ev.reason);
          // Wait for the peer's close or the close timer to end the
          // connection; nothing more is understood.
          r->drain();
          reading = false;
          break;
        case WsEvent::ReadFailed:
          reading = false;
          break;
      }
    }
    finish();
  }

  void finish() EXCLUDES(mu) {
    int code;
    std::string reason;
    {
      MutexLock lock(mu);
      if (closed) return;
      closed = true;
      if (closeTimer != 0) timers.cancel(closeTimer);
      cond.broadcast();
      code = remoteCode;
      reason = remoteReason;
    }
    conn->shutdown();
    if (onClose) onClose(code, std::move(reason));
  }

  // Writes `frames` in order, gathering small ones into fewer writes.
  Status writeFrames(std::deque<std::string>& frames) {
    std::string batch;
    for (std::string& f : frames) {
      if (f.size() >= kCoalesceBelow) {
        if (!batch.empty()) {
          if (Status s = conn->write(batch); !s) return s;
          batch.clear();
        }
        if (Status s = conn->write(f); !s) return s;
        continue;
      }
      batch.append(f);
      if (batch.size() >= kCoalesceLimit) {
        if (Status s = conn->write(batch); !s) return s;
        batch.clear();
      }
    }
    if (!batch.empty()) return conn->write(batch);
    return {};
  }

  void writeLoop() EXCLUDES(mu) {
    awaitBegin();
    for (;;) {
      std::deque<std::string> frames;
      size_t bytes;
      {
        MutexLock lock(mu);
        while (queue.empty() && !closed && !endAfterFlush && !writerStop) cond.wait(mu);
        if (closed || writerStop) return;  // frames still queued are dropped
        if (queue.empty()) {
          // endAfterFlush: everything, the close reply included, is written.
          conn->shutdown();
          return;
        }
        frames.swap(queue);
        bytes = queuedBytes;
      }
      if (Status s = writeFrames(frames); !s) {
        // The reader fails next and finishes the connection.
        conn->shutdown();
        return;
      }
      MutexLock lock(mu);
      queuedBytes -= bytes;
    }
  }
};

WsConn::WsConn(std::shared_ptr<Stream> conn, std::unique_ptr<BufReader> reader, bool client,
               int64_t maxMessage, std::optional<std::string> protocol, TimerQueue& timers)
    : core_(std::make_shared<Core>(std::move(conn), std::move(reader), client, maxMessage,
                                   std::move(protocol), timers)) {}

WsConn::~WsConn() {
  core_->conn->shutdown();
  {
    MutexLock lock(core_->mu);
    core_->writerStop = true;
    core_->cond.broadcast();
    if (!reader_.joinable() && core_->closeTimer != 0) {
      // Never started: no reader will finish the connection and cancel it.
      core_->timers.cancel(core_->closeTimer);
    }
  }
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      // Destroyed from its own handler: the reader returns from it, finds the
      // stream shut down and ends; it touches only the shared core.
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

void WsConn::Start(MessageHandler onMessage, CloseHandler onClose) {
  assert(!reader_.joinable() && "Start is called once");
  core_->onMessage = std::move(onMessage);
  core_->onClose = std::move(onClose);
  core_->onPong = OnPong;
  MutexLock lock(core_->mu);
  writer_ = std::thread([c = core_] { c->writeLoop(); });
  reader_ = std::thread([c = core_] { c->readLoop(); });
  core_->begun = true;
  core_->cond.broadcast();
}

Status WsConn::Send(std::string_view data, bool binary) {
  {
    MutexLock lock(core_->mu);
    if (!core_->isOpenLocked()) return Error("websocket closed");
  }
  // Encoding (and masking) happens outside the lock; the state is checked
  // again when the frame is queued.
  std::string frame = encodeWsFrame(binary ? kOpBinary : kOpText, data, core_->client);
  MutexLock lock(core_->mu);
  if (!core_->isOpenLocked()) return Error("websocket closed");
  core_->enqueue(std::move(frame));
  return {};
}

void WsConn::Close(int code, std::string_view reason) {
  MutexLock lock(core_->mu);
  core_->closeLocked(code, reason);
}

bool WsConn::IsOpen() const {
  MutexLock lock(core_->mu);
  return core_->isOpenLocked();
}

const std::optional<std::string>& WsConn::Protocol() const { return core_->protocol; }

size_t WsConn::QueuedBytes() const {
  MutexLock lock(core_->mu);
  return core_->queuedBytes;
}

}  // namespace bgt
