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

constexpr size_t kNoPong = SIZE_MAX;

}  // namespace

// The state that the reader and writer threads share with the owner. Held by
// shared_ptr: the threads are never joined, so each keeps the core alive
// until it ends.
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
  // The owner's: used only while the handle exists (never once `dropped`).
  TimerQueue& timers;

  // Set by Start before the threads begin, read-only afterwards.
  MessageHandler onMessage;
  CloseHandler onClose;
  std::function<void(std::string)> onPong;

  // State below is protected by mu.
  mutable Mutex mu;
  CondVar cond;     // wakes the writer
  CondVar drained;  // wakes WaitQueuedBelow: the queue shrank or the writer stopped
  std::deque<std::string> queue GUARDED_BY(mu);
  size_t queuedBytes GUARDED_BY(mu) = 0;
  // The position in `queue` of the pong not yet taken by the writer, so
  // that the answer to a newer ping replaces it instead of queueing another.
  size_t pongAt GUARDED_BY(mu) = kNoPong;
  bool endAfterFlush GUARDED_BY(mu) = false;
  bool closeSent GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  bool writerDone GUARDED_BY(mu) = false;  // the writer stopped; nothing more is written
  bool writing GUARDED_BY(mu) = false;     // the writer is writing frames it took
  bool dropped GUARDED_BY(mu) = false;     // the handle is gone: no more handlers
  bool inHandler GUARDED_BY(mu) = false;   // the reader is in (or entering) a handler
  // Set by Start once the thread handles are stored: the threads wait for it,
  // so a handler that destroys the handle sees them.
  bool begun GUARDED_BY(mu) = false;

  int remoteCode GUARDED_BY(mu) = kCloseAbnormal;
  std::string remoteReason GUARDED_BY(mu);
  TimerQueue::Id closeTimer GUARDED_BY(mu) = 0;

  bool isOpenLocked() const REQUIRES(mu) { return !closeSent && !closed && !writerDone; }

  void awaitBegin() EXCLUDES(mu) {
    MutexLock lock(mu);
    while (!begun) cond.wait(mu);
  }

  void enqueue(std::string frame) REQUIRES(mu) {
    if (writerDone) return;  // never written: not counted either
    queuedBytes += frame.size();
    queue.push_back(std::move(frame));
    cond.broadcast();
  }

  void enqueuePong(std::string_view payload) REQUIRES(mu) {
    std::string frame = encodeWsFrame(kOpPong, payload, client);
    if (pongAt != kNoPong) {
      queuedBytes -= queue[pongAt].size();
      queuedBytes += frame.size();
      queue[pongAt] = std::move(frame);
      return;
    }
    if (writerDone) return;
    pongAt = queue.size();
    enqueue(std::move(frame));
  }

  // Forgets every frame that will not be written, so that nobody waits on
  // them.
  void dropQueueLocked() REQUIRES(mu) {
    queue.clear();
    queuedBytes = 0;
    pongAt = kNoPong;
    drained.broadcast();
  }

  void closeLocked(int code, std::string_view reason) REQUIRES(mu) {
    if (closed) return;
    if (!closeSent) {
      closeSent = true;
      enqueue(encodeWsFrame(kOpClose, closePayload(code, reason), client));
      drained.broadcast();  // waiters for room learn that sending has ended
      if (remoteCode == kCloseAbnormal) {
        remoteCode = code;
        remoteReason = std::string(reason);
      }
    }
    if (closeTimer == 0 && !dropped) {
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
          if (enterHandler(true)) {
            if (onMessage) onMessage(std::move(ev.data), ev.binary);
            leaveHandler();
          }
          break;
        }
        case WsEvent::Ping: {
          MutexLock lock(mu);
          if (isOpenLocked()) enqueuePong(ev.data);
          break;
        }
        case WsEvent::Pong: {
          if (enterHandler(false)) {
            if (onPong) onPong(std::move(ev.data));
            leaveHandler();
          }
          break;
        }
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
    bool report;
    {
      MutexLock lock(mu);
      if (closed) return;
      closed = true;
      if (closeTimer != 0 && !dropped) timers.cancel(closeTimer);
      closeTimer = 0;
      dropQueueLocked();
      cond.broadcast();
      code = remoteCode;
      reason = remoteReason;
      report = !dropped;
      inHandler = report;
    }
    conn->shutdown();
    if (report) {
      if (onClose) onClose(code, std::move(reason));
      leaveHandler();
    }
  }

  // Decides under the lock whether the reader calls a handler now (never
  // once the handle is dropped; with `whileOpen`, only while the connection
  // is open), and marks it as in a handler, so that a drop that comes later
  // knows it must not wait for this thread.
  bool enterHandler(bool whileOpen) EXCLUDES(mu) {
    MutexLock lock(mu);
    inHandler = !dropped && (!whileOpen || isOpenLocked());
    return inHandler;
  }

  void leaveHandler() EXCLUDES(mu) {
    MutexLock lock(mu);
    inHandler = false;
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

  void stopWriter() REQUIRES(mu) {
    writerDone = true;
    dropQueueLocked();
  }

  void writeLoop() EXCLUDES(mu) {
    awaitBegin();
    for (;;) {
      std::deque<std::string> frames;
      size_t bytes;
      {
        MutexLock lock(mu);
        while (queue.empty() && !closed && !endAfterFlush && !dropped) cond.wait(mu);
        if (closed || dropped) {
          stopWriter();  // frames still queued are dropped
          return;
        }
        if (queue.empty()) {
          // endAfterFlush: everything, the close reply included, is written.
          stopWriter();
          conn->shutdown();
          return;
        }
        frames.swap(queue);
        pongAt = kNoPong;
        bytes = queuedBytes;
        writing = true;
      }
      Status written = writeFrames(frames);
      MutexLock lock(mu);
      writing = false;
      if (!written) {
        // The reader fails next and finishes the connection.
        stopWriter();
        conn->shutdown();
        return;
      }
      // Frames queued while these were written are still counted.
      queuedBytes -= bytes;
      drained.broadcast();
    }
  }
};

WsConn::WsConn(std::shared_ptr<Stream> conn, std::unique_ptr<BufReader> reader, bool client,
               int64_t maxMessage, std::optional<std::string> protocol, TimerQueue& timers)
    : core_(std::make_shared<Core>(std::move(conn), std::move(reader), client, maxMessage,
                                   std::move(protocol), timers)) {}

WsConn::~WsConn() {
  bool handlerRunning;
  {
    MutexLock lock(core_->mu);
    core_->dropped = true;
    handlerRunning = core_->inHandler;
    if (core_->closeTimer != 0) {
      // The timer queue may go away with the owner; the shutdown below does
      // what the timer would have done.
      core_->timers.cancel(core_->closeTimer);
      core_->closeTimer = 0;
    }
    core_->dropQueueLocked();
    core_->cond.broadcast();
  }
  core_->conn->shutdown();
  // The threads see the shut-down stream and `dropped`, and end without
  // calling a handler. When none is running they are joined, which takes no
  // longer than their I/O needs to notice the shutdown, so that nothing of
  // theirs outlives the handle. A running handler (or this destructor called
  // from one) is not waited for: the reader is left to end on its own, holding
  // only the shared core.
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) {
    if (handlerRunning || reader_.get_id() == std::this_thread::get_id()) {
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
  if (core_->queue.empty() && !core_->writing) {
    // Nothing is ahead of this frame: the connection may take it at once,
    // which spares waking the writer. What it does not take (or all of it,
    // when it would have to wait) goes to the writer as usual.
    size_t put = core_->conn->writeSome(frame);
    if (put == frame.size()) return {};
    frame.erase(0, put);
  }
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

Status WsConn::WaitQueuedBelow(size_t mark, SteadyTime deadline) {
  const Clock& clock = core_->timers.clock();
  MutexLock lock(core_->mu);
  for (;;) {
    if (!core_->isOpenLocked()) return Error("websocket closed");
    if (core_->queuedBytes <= mark) return {};
    if (!clock.waitUntil(core_->drained, core_->mu, deadline)) {
      if (core_->queuedBytes <= mark) return {};
      return timeoutError();
    }
  }
}

}  // namespace bgt
