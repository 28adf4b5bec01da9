#include "ws/ws_conn.h"

#include <atomic>
#include <cassert>
#include <cstring>
#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "ws/ws_frame.h"

namespace bgt {

namespace {

// The read buffer. Left uninitialised: an idle connection keeps only the
// pages its reads reached in memory.
constexpr size_t kReadBuffer = 65536;

// Frames queued on the loop's own thread are written at once, instead of at
// the end of the loop's turn, once this much waits.
constexpr size_t kFlushEarly = 262144;

// Frames are built in chunks of this size (room for a 64 KiB message and its
// header): small frames share one, so that a write hands the TLS layer full
// records; a larger frame gets a buffer of its own.
constexpr size_t kChunk = 65536 + 64;

// Spare chunks kept for reuse by every connection of the process: written
// chunks come back here while they are hot in the cache, instead of going
// back to the allocator (and, for a burst, to the system, whose fresh pages
// then fault in again).
constexpr size_t kSpareChunks = 64;

class ChunkPool {
 public:
  static ChunkPool& shared() {
    static ChunkPool* pool = new ChunkPool();
    return *pool;
  }
  std::unique_ptr<char[]> take() {
    {
      MutexLock lock(mu_);
      if (!spare_.empty()) {
        std::unique_ptr<char[]> c = std::move(spare_.back());
        spare_.pop_back();
        return c;
      }
    }
    return std::unique_ptr<char[]>(new char[kChunk]);
  }
  void give(std::unique_ptr<char[]> c) {
    MutexLock lock(mu_);
    if (spare_.size() < kSpareChunks) spare_.push_back(std::move(c));
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<char[]>> spare_ GUARDED_BY(mu_);
};

// Frames queued back to back: pooled chunks, and buffers of their own for
// frames larger than a chunk.
class FrameQueue {
 public:
  ~FrameQueue() { clear(); }

  // Room for a frame of `n` bytes at the end; valid until the next call.
  char* extend(size_t n) {
    if (pieces_.empty() || pieces_.back().size + n > pieces_.back().cap) {
      Piece p;
      p.pooled = n <= kChunk;
      p.cap = p.pooled ? kChunk : n;
      p.data = p.pooled ? ChunkPool::shared().take() : std::unique_ptr<char[]>(new char[n]);
      pieces_.push_back(std::move(p));
    }
    Piece& last = pieces_.back();
    char* at = last.data.get() + last.size;
    last.size += n;
    bytes_ += n;
    return at;
  }
  size_t size() const { return bytes_; }
  bool empty() const { return bytes_ == 0; }
  void appendTo(std::vector<ConstBuf>& bufs) const {
    for (const Piece& p : pieces_) bufs.push_back({p.data.get(), p.size});
  }
  // Empties it; pooled chunks go back to the pool.
  void clear() {
    for (Piece& p : pieces_) {
      if (p.pooled) ChunkPool::shared().give(std::move(p.data));
    }
    pieces_.clear();
    bytes_ = 0;
  }
  void swap(FrameQueue& other) {
    pieces_.swap(other.pieces_);
    std::swap(bytes_, other.bytes_);
  }

 private:
  struct Piece {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t cap = 0;
    bool pooled = false;
  };
  std::vector<Piece> pieces_;
  size_t bytes_ = 0;
};

Error closedError() { return Error("websocket closed"); }

}  // namespace

// The connection's state, shared by the handle and the callbacks in flight
// on the loop: a callback holds the core until it returns, also when the
// handle is gone.
struct WsConn::Core : std::enable_shared_from_this<WsConn::Core> {
  Core(std::unique_ptr<AsyncStream> s, std::string init, bool cl, int64_t max,
       std::optional<std::string> proto, TimerQueue& t)
      : loop(s->loop()),
        stream(std::move(s)),
        client(cl),
        maxMessage(max <= 0 ? kDefaultMaxMessage : static_cast<uint64_t>(max)),
        protocol(std::move(proto)),
        timers(t),
        initial(std::move(init)),
        parser(maxMessage) {}

  EventLoop& loop;

  // --- the loop's thread alone ---
  // Closed once the connection is over (`over`), but kept until the core
  // goes: a write or read in progress still refers to it until its callback
  // has run, and every callback holds the core.
  std::unique_ptr<AsyncStream> stream;
  bool over = false;
  const bool client;
  const uint64_t maxMessage;
  const std::optional<std::string> protocol;
  // The owner's: used only while the handle exists (never once `dropped`).
  TimerQueue& timers;
  std::string initial;  // bytes behind the handshake answer, fed first
  MessageHandler onMessage;
  CloseHandler onClose;
  std::function<void(std::string)> onPong;
  WsFrameParser parser;
  std::unique_ptr<char[]> rbuf;
  bool reading = false;   // a read is in progress
  bool paused = false;    // PauseReading: no new read
  bool draining = false;  // after a protocol error: bytes are read and dropped
  bool writing = false;   // a write is in progress
  // The frames being written, the pong (if any) that goes before them, and
  // the list of their buffers that the write was handed.
  FrameQueue inflight;
  std::string inflightPong;
  std::vector<ConstBuf> bufs;

  // Set by the drop on any thread; read on the loop before each handler.
  std::atomic<bool> dropped{false};
  // Bytes queued and in flight; read by QueuedBytes from any thread.
  std::atomic<size_t> queued{0};

  // --- shared with other threads ---
  mutable Mutex mu;
  // Frames queued and not yet taken by a write, back to back.
  FrameQueue pending GUARDED_BY(mu);
  std::string pong GUARDED_BY(mu);  // the pong waiting to be written, if any
  bool begun GUARDED_BY(mu) = false;
  bool flushPosted GUARDED_BY(mu) = false;
  // A write is in progress: its completion flushes what was queued
  // meanwhile, so a frame queued then needs no flush of its own (and the
  // loop is not woken for every frame of a fast producer).
  bool writeBusy GUARDED_BY(mu) = false;
  bool closeSent GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;      // the connection is over
  bool writerDone GUARDED_BY(mu) = false;  // nothing more is written
  bool endAfterFlush GUARDED_BY(mu) = false;
  int remoteCode GUARDED_BY(mu) = kCloseAbnormal;
  std::string remoteReason GUARDED_BY(mu);
  TimerQueue::Id closeTimer GUARDED_BY(mu) = 0;
  size_t belowMark GUARDED_BY(mu) = 0;
  std::function<void()> belowFn GUARDED_BY(mu);

  bool isOpenLocked() const REQUIRES(mu) { return !closeSent && !closed && !writerDone; }

  // Has the loop write what is pending at the end of its turn.
  void scheduleFlushLocked() REQUIRES(mu) {
    if (flushPosted || writeBusy || !begun) return;
    flushPosted = true;
    loop.post([self = shared_from_this()] { self->flush(); });
  }

  // Queues one frame, built in place at the end of the pending bytes.
  void enqueueLocked(uint8_t opcode, std::string_view payload) REQUIRES(mu) {
    if (writerDone || closed) return;  // never written: not counted either
    size_t size = wsFrameHeaderSize(payload.size(), client) + payload.size();
    writeWsFrame(pending.extend(size), opcode, payload, client);
    queued += size;
    scheduleFlushLocked();
  }

  // Forgets every frame that will not be written. A write in progress stays
  // counted until it completes.
  void dropQueueLocked() REQUIRES(mu) {
    queued -= pending.size() + pong.size();
    pending.clear();
    pong.clear();
  }

  void closeLocked(int code, std::string_view reason) REQUIRES(mu) {
    if (closed) return;
    if (!closeSent) {
      enqueueLocked(kOpClose, closePayload(code, reason));
      closeSent = true;
      if (remoteCode == kCloseAbnormal) {
        remoteCode = code;
        remoteReason = std::string(reason);
      }
      // A producer waiting for room learns that sending has ended.
      if (belowFn) loop.post([self = shared_from_this()] { self->checkBelow(); });
    }
    if (closeTimer == 0 && !dropped) {
      closeTimer = timers.after(kCloseTimeout, [self = shared_from_this()] {
        self->loop.post([self] { self->cut(); });
      });
    }
  }

  // --- on the loop ---

  void begin() {
    if (dropped) return cut();
    if (!initial.empty()) {
      std::string first = std::move(initial);
      initial = std::string();
      if (!process(first.data(), first.size())) return;
    }
    startRead();
    flush();
  }

  void startRead() {
    if (reading || paused || over) return;
    if (!rbuf) rbuf.reset(new char[kReadBuffer]);
    reading = true;
    stream->readSome(rbuf.get(), kReadBuffer, [self = shared_from_this()](Result<size_t> got) {
      self->onRead(std::move(got));
    });
  }

  void onRead(Result<size_t> got) {
    reading = false;
    if (over) return;
    if (!got.ok() || *got == 0) return finish();
    if (!process(rbuf.get(), *got)) return;
    startRead();
  }

  // Feeds `n` bytes to the parser and acts on every event; false once the
  // connection is over.
  bool process(const char* data, size_t n) {
    if (draining) return true;
    std::string_view rest(data, n);
    while (!rest.empty()) {
      std::optional<WsEvent> ev;
      size_t used = parser.feed(rest, ev);
      rest.remove_prefix(used);
      if (ev) handle(*ev);
      if (over) return false;
      if (draining) return true;
      if (!ev && used == 0) break;
    }
    return true;
  }

  bool openForHandlers() {
    if (dropped) return false;
    MutexLock lock(mu);
    return isOpenLocked();
  }

  void handle(WsEvent& ev) {
    switch (ev.kind) {
      case WsEvent::Message:
        if (openForHandlers() && onMessage) onMessage(std::move(ev.data), ev.binary);
        return;
      case WsEvent::Ping: {
        MutexLock lock(mu);
        if (!isOpenLocked()) return;
        std::string frame = encodeWsFrame(kOpPong, ev.data, client);
        queued -= pong.size();
        queued += frame.size();
        pong = std::move(frame);
        scheduleFlushLocked();
        return;
      }
      case WsEvent::Pong:
        if (!dropped && onPong) onPong(std::move(ev.data));
        return;
      case WsEvent::Close: {
        MutexLock lock(mu);
        if (!closeSent) {
          remoteCode = ev.code;
          remoteReason = ev.reason;
          closeLocked(ev.code == kCloseNoCode ? kCloseNormal : ev.code, ev.reason);
        }
        if (!client) {
          endAfterFlush = true;
          scheduleFlushLocked();
        }
        return;
      }
      case WsEvent::ProtocolError: {
        MutexLock lock(mu);
        remoteCode = ev.code;
        remoteReason = ev.reason;
        closeLocked(ev.code, ev.reason);
        // Nothing more is understood: what the peer sends until its close
        // or the close timer ends the connection is read and dropped.
        draining = true;
        return;
      }
    }
  }

  // Writes what is pending, unless a write is in progress (its completion
  // comes back here). What the socket takes at once is written at once, so
  // that the chunks go back to the pool while they are hot; the rest is
  // written as the socket drains. May run inside a handler (a Send on the
  // loop), so it calls nothing of the owner's itself.
  void flush() {
    for (;;) {
      {
        MutexLock lock(mu);
        flushPosted = false;
        if (writing || over) return;
        if (closed || dropped) {
          dropQueueLocked();
          return;
        }
        if (pending.empty() && pong.empty()) {
          if (endAfterFlush && !writerDone) {
            // Everything, the close reply included, is written.
            writerDone = true;
            stream->shutdown();
          }
          return;
        }
        inflight.swap(pending);
        inflightPong.swap(pong);
        writeBusy = true;
      }
      writing = true;
      bufs.clear();
      if (!inflightPong.empty()) bufs.push_back({inflightPong.data(), inflightPong.size()});
      inflight.appendTo(bufs);
      size_t total = inflight.size() + inflightPong.size();
      size_t put = stream->writeNow(bufs.data(), bufs.size());
      if (put == total) {
        // Written: the room it made is announced from the loop, not from
        // within a caller that may hold its own locks.
        endWrite();
        if (belowWaiting()) loop.post([self = shared_from_this()] { self->checkBelow(); });
        continue;
      }
      // The rest waits for the socket.
      size_t skip = 0;
      while (put >= bufs[skip].size) put -= bufs[skip++].size;
      bufs[skip].data += put;
      bufs[skip].size -= put;
      stream->write(bufs.data() + skip, bufs.size() - skip,
                    [self = shared_from_this()](Status written) { self->onWritten(written); });
      return;
    }
  }

  // Ends the write in progress: its frames leave the count and the queue.
  void endWrite() {
    writing = false;
    size_t bytes = inflight.size() + inflightPong.size();
    inflightPong.clear();
    inflight.clear();
    {
      MutexLock lock(mu);
      writeBusy = false;
    }
    if (!over) queued -= bytes;  // else finish() has cleared the count
  }

  bool belowWaiting() {
    MutexLock lock(mu);
    return static_cast<bool>(belowFn);
  }

  void onWritten(const Status& written) {
    endWrite();
    if (over) return;
    if (!written) {
      {
        MutexLock lock(mu);
        writerDone = true;
        dropQueueLocked();
      }
      checkBelow();
      // The read ends next and finishes the connection.
      cut();
      return;
    }
    checkBelow();
    flush();
  }

  // Runs the OnQueuedBelow callback when its condition holds.
  void checkBelow() {
    std::function<void()> fn;
    {
      MutexLock lock(mu);
      if (!belowFn) return;
      if (queued > belowMark && isOpenLocked()) return;
      fn = std::move(belowFn);
      belowFn = nullptr;
    }
    fn();
  }

  // Ends the network connection: the read in progress ends and finishes the
  // connection; without one, it finishes now.
  void cut() {
    if (over) return;
    stream->shutdown();
    if (!reading) finish();
  }

  void finish() {
    int code;
    std::string reason;
    bool report;
    std::function<void()> below;
    {
      MutexLock lock(mu);
      if (closed) return;
      closed = true;
      writerDone = true;
      if (closeTimer != 0 && !dropped) timers.cancel(closeTimer);
      closeTimer = 0;
      dropQueueLocked();
      queued = 0;
      code = remoteCode;
      reason = remoteReason;
      report = !dropped;
      below = std::move(belowFn);
      belowFn = nullptr;
    }
    // Operations in progress end with an error, holding the core.
    over = true;
    stream->close();
    if (below && report) below();
    MessageHandler m = std::move(onMessage);
    CloseHandler c = std::move(onClose);
    onPong = nullptr;
    if (report && c) c(code, std::move(reason));
  }
};

WsConn::WsConn(std::unique_ptr<AsyncStream> stream, std::string initial, bool client,
               int64_t maxMessage, std::optional<std::string> protocol, TimerQueue& timers)
    : core_(std::make_shared<Core>(std::move(stream), std::move(initial), client, maxMessage,
                                   std::move(protocol), timers)) {}

WsConn::~WsConn() {
  Core& c = *core_;
  c.dropped = true;
  {
    MutexLock lock(c.mu);
    if (c.closeTimer != 0) {
      // The timer queue may go away with the owner; the cut below does what
      // the timer would have done.
      c.timers.cancel(c.closeTimer);
      c.closeTimer = 0;
    }
    c.dropQueueLocked();
    c.belowFn = nullptr;
  }
  c.loop.post([core = core_] { core->cut(); });
}

void WsConn::Abort() {
  Core& c = *core_;
  {
    MutexLock lock(c.mu);
    c.writerDone = true;
    c.dropQueueLocked();
  }
  c.loop.post([core = core_] { core->cut(); });
}

void WsConn::Start(MessageHandler onMessage, CloseHandler onClose) {
  Core& c = *core_;
  c.onMessage = std::move(onMessage);
  c.onClose = std::move(onClose);
  c.onPong = OnPong;
  MutexLock lock(c.mu);
  assert(!c.begun && "Start is called once");
  c.begun = true;
  c.flushPosted = true;  // begin() flushes what was queued before
  c.loop.post([core = core_] { core->begin(); });
}

Status WsConn::Send(std::string_view data, bool binary) {
  Core& c = *core_;
  bool now;
  {
    // The frame is built (and masked) straight into the queue.
    MutexLock lock(c.mu);
    if (!c.isOpenLocked()) return closedError();
    c.enqueueLocked(binary ? kOpBinary : kOpText, data);
    now = c.pending.size() >= kFlushEarly && c.begun;
  }
  if (now && c.loop.onLoop()) c.flush();
  return {};
}

void WsConn::Close(int code, std::string_view reason) {
  MutexLock lock(core_->mu);
  core_->closeLocked(code, reason);
}

const std::optional<std::string>& WsConn::Protocol() const { return core_->protocol; }

size_t WsConn::QueuedBytes() const { return core_->queued; }

void WsConn::OnQueuedBelow(size_t mark, std::function<void()> fn) {
  {
    MutexLock lock(core_->mu);
    core_->belowMark = mark;
    core_->belowFn = std::move(fn);
  }
  core_->loop.post([core = core_] {
    if (!core->dropped) core->checkBelow();
  });
}

void WsConn::PauseReading() {
  core_->loop.dispatch([core = core_] { core->paused = true; });
}

void WsConn::ResumeReading() {
  core_->loop.dispatch([core = core_] {
    core->paused = false;
    core->startRead();
  });
}

}  // namespace bgt
