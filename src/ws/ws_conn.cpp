#include "ws/ws_conn.h"

#include <cassert>
#include <deque>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "net/poller.h"
#include "platform/task_pool.h"
#include "ws/ws_frame.h"

namespace bgt {

namespace {

// Frames below this size are gathered into one write; larger ones go out on
// their own, so no large payload is copied again.
constexpr size_t kCoalesceBelow = 16384;
constexpr size_t kCoalesceLimit = 65536;

constexpr size_t kNoPong = SIZE_MAX;

}  // namespace

// The state that the read and write tasks share with the owner. Held by
// shared_ptr: a task (and the poller's watch) keeps the core alive until it
// ends, also when the handle is gone.
struct WsConn::Core : std::enable_shared_from_this<WsConn::Core> {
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
  const std::unique_ptr<BufReader> r;  // the read task's alone once started
  const bool client;
  const uint64_t maxMessage;
  const std::optional<std::string> protocol;
  // The owner's: used only while the handle exists (never once `dropped`).
  TimerQueue& timers;

  // Set by Start before any task begins, read-only afterwards.
  MessageHandler onMessage;
  CloseHandler onClose;
  std::function<void(std::string)> onPong;
  // Frames read so far (a fragmented message being assembled): the read
  // task's alone, one task at a time, each starting after the last ended.
  std::unique_ptr<WsFrameReader> frames;
  // Set by Start: the stream can be watched by the poller. Otherwise the
  // read task waits in the stream's reads for as long as the connection
  // lasts.
  bool pollable = false;

  // State below is protected by mu.
  mutable Mutex mu;
  CondVar idle;     // wakes a drop that waits for the tasks to end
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
  bool inHandler GUARDED_BY(mu) = false;   // the read task is in (or entering) a handler
  bool begun GUARDED_BY(mu) = false;       // Start ran: tasks may begin
  // The write task runs (from when it is handed to the pool until it ends).
  bool writerRunning GUARDED_BY(mu) = false;
  // The read task runs (from when it is handed to the pool until it ends or
  // has watched the socket again), and the thread it runs on.
  bool readRunning GUARDED_BY(mu) = false;
  std::thread::id readThread GUARDED_BY(mu);
  std::thread::id writeThread GUARDED_BY(mu);
  // The poller's watch of the socket while the connection waits for its
  // peer; 0 when none. A watch whose callback was taken is still set here
  // until the read task it started clears it.
  Poller::Id watchId GUARDED_BY(mu) = 0;

  int remoteCode GUARDED_BY(mu) = kCloseAbnormal;
  std::string remoteReason GUARDED_BY(mu);
  TimerQueue::Id closeTimer GUARDED_BY(mu) = 0;

  bool isOpenLocked() const REQUIRES(mu) { return !closeSent && !closed && !writerDone; }

  void enqueue(std::string frame) REQUIRES(mu) {
    if (writerDone) return;  // never written: not counted either
    queuedBytes += frame.size();
    queue.push_back(std::move(frame));
    startWriter();
  }

  // Hands the write task to the pool when there is work for it and it is
  // not running yet: frames to write, or (after the peer's close in the
  // server role) the connection to end once they are written.
  void startWriter() REQUIRES(mu) {
    if (writerRunning || writerDone || !begun || dropped || closed) return;
    if (queue.empty() && !endAfterFlush) return;
    writerRunning = true;
    TaskPool::shared().run([self = shared_from_this()] { self->writeTask(); });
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

  // Acts on one event of the frame reader; false once reading has ended.
  bool handleEvent(WsEvent& ev) EXCLUDES(mu) {
    switch (ev.kind) {
      case WsEvent::Message: {
        if (enterHandler(true)) {
          if (onMessage) onMessage(std::move(ev.data), ev.binary);
          leaveHandler();
        }
        return true;
      }
      case WsEvent::Ping: {
        MutexLock lock(mu);
        if (isOpenLocked()) enqueuePong(ev.data);
        return true;
      }
      case WsEvent::Pong: {
        if (enterHandler(false)) {
          if (onPong) onPong(std::move(ev.data));
          leaveHandler();
        }
        return true;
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
          startWriter();
        }
        return true;
      }
      case WsEvent::ProtocolError:
        protocolError(ev.code, ev.reason);
        // Wait for the peer's close or the close timer to end the
        // connection; nothing more is understood.
        r->drain();
        return false;
      case WsEvent::ReadFailed:
        return false;
    }
    return false;
  }

  // True when the bytes buffered hold a whole frame, the start of one too
  // large for the buffer (whose reading then waits for the rest), or a
  // header that is refused, so that reading the next frame does not wait
  // for the peer.
  bool frameBuffered() const {
    std::string_view b = r->buffered();
    uint64_t size = wsFrameSize(b);
    if (size != 0 && (size <= b.size() || size > r->capacity())) return true;
    return frames->refusesFrame(b);
  }

  // Hands the read task to the pool. Called with `readRunning` set.
  void startReader() {
    TaskPool::shared().run([self = shared_from_this()] { self->readTask(); });
  }

  // Asks the poller to start the read task once the socket is readable;
  // false when it cannot watch the socket. Ends the read task's turn.
  bool watchLocked() REQUIRES(mu) {
    Poller::Id id = Poller::shared().watch(conn->pollHandle(), [self = shared_from_this()] {
      self->startReader();
    });
    if (id == 0) return false;
    watchId = id;
    readRunning = false;
    readThread = {};
    idle.broadcast();
    return true;
  }

  // Reads and acts on frames while they can be read without waiting for the
  // peer (a frame begun may be waited for), then watches the socket again
  // and ends. For a stream the poller cannot watch it reads, waiting, until
  // the connection ends.
  void readTask() EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      watchId = 0;
      readRunning = true;
      readThread = std::this_thread::get_id();
      if (dropped) {
        // The drop shut the connection down; nobody hears of it any more.
        endReading();
        return;
      }
    }
    for (;;) {
      if (pollable && !frameBuffered()) {
        Result<size_t> got = r->fillNow();
        if (got.ok() && *got > 0) continue;
        if (!got.ok() && isWouldBlock(got.error())) {
          MutexLock lock(mu);
          if (!dropped && !closed && watchLocked()) return;
          if (dropped) {
            endReading();
            return;
          }
          // The poller refused the socket: read on, waiting.
          pollable = false;
          continue;
        }
        // The end of the stream or a failure: the connection is over.
        break;
      }
      std::optional<WsEvent> ev = frames->nextFrame();
      if (ev && !handleEvent(*ev)) break;
    }
    finish();
    MutexLock lock(mu);
    endReading();
  }

  void endReading() REQUIRES(mu) {
    readRunning = false;
    readThread = {};
    idle.broadcast();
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
      if (!writerRunning) writerDone = true;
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

  // Decides under the lock whether the read task calls a handler now (never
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

  void endWriting() REQUIRES(mu) {
    writerRunning = false;
    writeThread = {};
    idle.broadcast();
  }

  // Writes what is queued until the queue is empty, then ends; started
  // again by the next frame queued.
  void writeTask() EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      writeThread = std::this_thread::get_id();
    }
    for (;;) {
      std::deque<std::string> frames;
      size_t bytes;
      {
        MutexLock lock(mu);
        if (closed || dropped) {
          stopWriter();  // frames still queued are dropped
          endWriting();
          return;
        }
        if (queue.empty()) {
          if (endAfterFlush) {
            // Everything, the close reply included, is written.
            stopWriter();
            conn->shutdown();
          }
          endWriting();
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
        // The read task fails next and finishes the connection.
        stopWriter();
        conn->shutdown();
        endWriting();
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
  Core& c = *core_;
  MutexLock lock(c.mu);
  c.dropped = true;
  bool handlerRunning = c.inHandler;
  if (c.closeTimer != 0) {
    // The timer queue may go away with the owner; the shutdown below does
    // what the timer would have done.
    c.timers.cancel(c.closeTimer);
    c.closeTimer = 0;
  }
  c.dropQueueLocked();
  // The tasks see the shut-down stream and `dropped`, and end without
  // calling a handler. A watch still pending is ended here: no read task
  // will start for it.
  c.conn->shutdown();
  if (c.watchId != 0 && Poller::shared().cancel(c.watchId)) c.watchId = 0;
  // Running tasks (and one the poller is starting) are waited for, which
  // takes no longer than their I/O needs to notice the shutdown, so that
  // nothing of theirs outlives the handle. A running handler (or this
  // destructor called from one) is not waited for: the read task is left to
  // end on its own, holding only the shared core.
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    bool reading = (c.readRunning || c.watchId != 0) && !handlerRunning && c.readThread != self;
    bool writing = c.writerRunning && c.writeThread != self;
    if (!reading && !writing) break;
    c.idle.wait(c.mu);
  }
}

void WsConn::Start(MessageHandler onMessage, CloseHandler onClose) {
  Core& c = *core_;
  assert(!c.frames && "Start is called once");
  c.onMessage = std::move(onMessage);
  c.onClose = std::move(onClose);
  c.onPong = OnPong;
  c.frames = std::make_unique<WsFrameReader>(*c.r, c.maxMessage);
  c.pollable = c.conn->pollHandle() >= 0;
  MutexLock lock(c.mu);
  c.begun = true;
  c.readRunning = true;
  // With nothing read ahead the connection waits for its peer from the
  // start; else the read task begins with what the handshake left.
  bool waiting = c.pollable && c.r->buffered().empty() && !c.conn->readPending();
  if (!waiting || !c.watchLocked()) c.startReader();
  c.startWriter();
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
