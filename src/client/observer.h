// What the client tells an observer about each forwarded stream and about
// the tunnel: the request inspector keeps records and metrics from it. The
// client works the same with or without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http_syntax.h"

namespace bgt {

struct LocalRequest;

enum class TunnelState { Connecting, Online, Reconnecting };

// How an HTTP stream ended.
enum class HttpOutcome {
  Answered,      // the local server's answer went out whole
  LocalFailure,  // the visitor got the client's own page (an error, or a login refusal)
  Aborted,       // the answer broke off after its head, or the stream was reset by the client
  Reset,         // the service reset the stream
  Cancelled,     // the control connection ended or the run stopped
};

// Why an HTTP stream failed, for the error counters; None for a stream that
// was answered.
enum class HttpFailure {
  None,
  LocalUnreachable,  // no answer head from the local server
  BadRequest,        // the request could not be sent to the local server
  HeadTooLarge,      // the local answer's head does not fit a frame
  LocalAborted,      // the local answer broke off
  TooManyStreams,    // refused past the bound on open streams
  BodyOverrun,       // the request body passed its bound
  ShuttingDown,      // arrived while the run stopped
  Unauthorized,      // refused for want of the run's visitor login
  ResetByService,
  Cancelled,
};

// Who ended a WebSocket stream.
enum class WsEndedBy { Visitor, Local, Tunnel };

// Receives the client's stream events. Every call but onTunnelState comes on
// the client's event loop with the client's lock held: an observer must not
// call back into the client from them, and must not block. The ids it hands
// out name its records; 0 means "not recorded", and later calls for it are
// still made (and ignored).
//
// Thread safety: as above; onTunnelState comes from any thread.
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;

  // A visitor's request arrived. `forwarded` is what goes to the local
  // server, or null when the request cannot be sent. `replayOf` names the
  // record a replay repeats (0 for a visitor's request).
  virtual uint64_t onHttpStart(WallTime at, std::string_view method, std::string_view path,
                               const HeaderPairs& visitorHeaders, const LocalRequest* forwarded,
                               uint64_t replayOf) = 0;
  // Request body bytes as they arrive from the visitor.
  virtual void onRequestBody(uint64_t id, std::string_view data) = 0;
  // The head of the answer the visitor gets (the local server's, or the
  // client's error page).
  virtual void onResponseHead(uint64_t id, WallTime at, int status, const HeaderPairs& headers) = 0;
  // Answer body bytes as they go to the visitor.
  virtual void onResponseBody(uint64_t id, std::string_view data) = 0;
  // The stream ended; `status` is the one logged, `note` the log's note.
  virtual void onHttpEnd(uint64_t id, WallTime at, HttpOutcome outcome, HttpFailure failure,
                         int status, std::string_view note) = 0;

  // A visitor's WebSocket arrived.
  virtual uint64_t onWsOpen(WallTime at, std::string_view path, const HeaderPairs& headers) = 0;
  // The local server accepted it.
  virtual void onWsAccepted(uint64_t id, WallTime at) = 0;
  // One message relayed: from the visitor towards the local server, or back.
  virtual void onWsMessage(uint64_t id, bool fromVisitor, size_t bytes) = 0;
  // The stream ended; `code` 0 when no close code applies (the local server
  // could not be reached, the tunnel went away).
  virtual void onWsEnd(uint64_t id, WallTime at, WsEndedBy by, int code,
                       std::string_view reason) = 0;

  // A stream ran out of credit and stopped reading its local answer.
  virtual void onCreditStall() = 0;

  // The tunnel's state: its id and public URL once known (empty before).
  virtual void onTunnelState(TunnelState state, const std::string& id, const std::string& url) = 0;
};

}  // namespace bgt
