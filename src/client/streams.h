// The records of forwarded streams: an HTTP request or a WebSocket that a
// visitor opened on the public address, named by the stream id the service
// chose; and the header names that never pass in either direction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/local_http.h"
#include "protocol/frame.h"
#include "ws/ws_conn.h"

namespace bgt {

// True for the header names that are never forwarded (compared in lower
// case): connection, keep-alive, proxy-connection, transfer-encoding,
// upgrade, te, trailer, http2-settings. Names listed inside a Connection
// header are not dropped.
bool hopByHop(std::string_view name);

// One forwarded HTTP request. Every field is guarded by the client's lock
// and belongs to the loop's thread.
struct httpStream {
  uint32_t sid = 0;
  std::string method;
  std::string path;
  WallTime start;
  // The exchange with the local server; null before it starts and once the
  // stream is over.
  std::shared_ptr<LocalExchange> exchange;
  bool headSent = false;
  int status = 0;
  int64_t credit = kInitialStreamWindow;
  // A body read is in flight into `buf`; `reserved` bytes of the connection
  // limit are held for it meanwhile.
  bool reading = false;
  int64_t reserved = 0;
  // Waits for credit (in the client's blocked table) or for room on the
  // control connection.
  bool parked = false;
  bool finished = false;
  int64_t bytes = 0;
  // How long the stream waited for a local server that refused it.
  SteadyDuration waited = SteadyDuration::zero();
  // Request body bytes the exchange holds and has not written yet, as last
  // counted into the client's total.
  size_t bodyQueued = 0;
  // The observer's record of the stream; 0 when none (or once it ended).
  uint64_t captureId = 0;
  // The read buffer: room for a frame header, then the body bytes. Held
  // only while the stream reads (a waiting stream lets it go and keeps its
  // size); it grows while reads fill it.
  std::unique_ptr<char[]> buf;
  size_t bufSize = 0;      // body bytes it holds, or held
  bool bufFilled = false;  // the last read filled it

  // Marks the stream over, once, and ends its exchange.
  void markFinished();
};

// One forwarded WebSocket. Every field is guarded by the client's lock.
struct wsStream {
  uint32_t sid = 0;
  std::string path;
  WallTime start;
  std::shared_ptr<WsConn> local;  // null until the local connection is open
  bool closed = false;
  // The bytes queued towards the local server when last looked at, as
  // counted into the client's estimate.
  size_t queuedSeen = 0;
  // The observer's record of the stream; 0 when none (or once it ended).
  uint64_t captureId = 0;
};

}  // namespace bgt
