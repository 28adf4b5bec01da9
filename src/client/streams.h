// The records of forwarded streams: an HTTP request or a WebSocket that a
// visitor opened on the public address, named by the stream id the service
// chose. Also the queue that carries a request body from the control
// connection to the local request through an in-memory pipe, and the header
// names that never pass in either direction.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "net/local_http.h"
#include "ws/ws_conn.h"

namespace bgt {

// True for the header names that are never forwarded (compared in lower
// case): connection, keep-alive, proxy-connection, transfer-encoding,
// upgrade, te, trailer, http2-settings. Names listed inside a Connection
// header are not dropped.
bool hopByHop(std::string_view name);

// An in-memory pipe without a buffer: a write returns only once the reader
// has taken all of its bytes, or fails when the pipe was closed. Its read end
// is the body of a local request.
//
// Thread safety: safe; one reader and one writer at a time.
class BodyPipe : public BodySource {
 public:
  // Reads up to `n` bytes into `buf`. Returns the number read; 0 at the end
  // of the data. Fails with the error the writer closed with, or with
  // "read on closed pipe" after closeRead.
  Result<size_t> read(char* buf, size_t n) override EXCLUDES(mu_);

  // The local request reads no more: the same as closeRead.
  void abort() override { closeRead(); }

  // Hands `data` to the reader; returns once all of it was read. Fails with
  // "write on closed pipe" once either end was closed.
  Status write(std::string_view data) EXCLUDES(mu_);

  // Ends the data: the reader sees the end, or `err` when given. Only the
  // first close counts.
  void closeWrite(std::optional<Error> err = std::nullopt) EXCLUDES(mu_);

  // The reader is gone: writes fail from now on.
  void closeRead() EXCLUDES(mu_);

  // True when the data ended with nothing for the reader: no write came
  // before closeWrite without an error.
  bool endedEmpty() override EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  std::string_view pending_ GUARDED_BY(mu_);  // the writer's bytes not yet read
  bool writeClosed_ GUARDED_BY(mu_) = false;
  std::optional<Error> writeErr_ GUARDED_BY(mu_);
  bool readClosed_ GUARDED_BY(mu_) = false;
  bool written_ GUARDED_BY(mu_) = false;  // a write with data came
};

// The queue that carries one request body into the local request. Chunks
// are pushed by the frame dispatch and written into the pipe by a writer
// task, one at a time, as fast as the local request reads them. The task
// starts with the first chunk: a body that ends before any chunk came (most
// GETs) closes the pipe at once, without one.
//
// Thread safety: safe. push and destroy are called with the client's lock
// held; the writer task never holds the queue's lock while it writes into
// the pipe or reports a written chunk, so the lock order is the client's
// lock, then the queue's.
class reqBody : public std::enable_shared_from_this<reqBody> {
 public:
  using WrittenFn = std::function<void(size_t n)>;
  using SpawnFn = std::function<void(std::function<void()>)>;

  // Pushes a chunk, or the end marker when `chunk` is none. Returns the
  // bytes queued and not yet taken by the writer task.
  size_t push(std::optional<std::string> chunk) EXCLUDES(mu_);

  // Tears the queue down: the writer task ends, and the local request's
  // next body read fails with "request destroyed".
  void destroy() EXCLUDES(mu_);

 private:
  friend std::shared_ptr<reqBody> newReqBody(std::shared_ptr<BodyPipe> pw, WrittenFn onWritten,
                                             const SpawnFn& spawn);
  void writerTask() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cond_;
  std::deque<std::optional<std::string>> items_ GUARDED_BY(mu_);
  size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  bool dead_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;  // the writer task runs (or ran), or the end came
  std::shared_ptr<BodyPipe> pw_;
  WrittenFn onWritten_;
  SpawnFn spawn_;
};

// A body queue over `pw` whose writer task is started through `spawn` when
// the first chunk comes. `onWritten(n)` is called after the local request
// took a chunk of n bytes.
std::shared_ptr<reqBody> newReqBody(std::shared_ptr<BodyPipe> pw, reqBody::WrittenFn onWritten,
                                    const reqBody::SpawnFn& spawn);

// Wakes a stream's body reader: a resume token (room for one) or the end of
// the stream.
//
// Thread safety: safe.
class StreamWake {
 public:
  // Puts a token in when there is none; never waits.
  void resume() EXCLUDES(mu_);
  // Closes for good; wakes every waiter.
  void close() EXCLUDES(mu_);
  // Waits until a token arrives (taking it) or the wake is closed.
  void wait() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  bool token_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

// The initial send window of an HTTP stream.
inline constexpr int64_t kInitialStreamCredit = 262144;

// One forwarded HTTP request. Every field is guarded by the client's lock.
struct httpStream {
  uint32_t sid = 0;
  std::string method;
  std::string path;
  WallTime start;
  std::function<void()> cancel;   // cancels the local request; empty until it starts
  std::shared_ptr<reqBody> body;  // null when the request has no body
  bool hasReq = false;
  bool headSent = false;
  int status = 0;
  int64_t credit = kInitialStreamCredit;
  std::deque<std::string> queue;  // local body data read and not yet sent
  bool paused = false;
  bool ended = false;
  bool finished = false;
  int64_t bytes = 0;
  // Wakes the body reader after a pause, and for good once finished.
  std::shared_ptr<StreamWake> wake = std::make_shared<StreamWake>();

  // Marks the stream over, once; wakes its body reader.
  void markFinished();
  // Cancels the local request and tears the body queue down.
  void destroy();
};

// The close code passed on to the other side of a relayed WebSocket: 1005
// and 1006 (which never go on the wire) and codes outside the registered and
// private ranges become 1000.
int sendableCloseCode(int code);

// One forwarded WebSocket. Every field is guarded by the client's lock.
struct wsStream {
  uint32_t sid = 0;
  std::string path;
  WallTime start;
  std::shared_ptr<WsConn> local;  // null until the local connection is open
  bool closed = false;
};

}  // namespace bgt
