// The state of the streams between a visitor and the tunnel client, apart from
// the sockets, threads and locks that carry them: each class takes events (a
// client's frame, a visitor's message, the outcome of a write) and says what
// to do next (frames for the client, bytes or messages for the visitor). The
// visitor listener drives them; tests feed them events directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_syntax.h"
#include "protocol/frame.h"

namespace bgt::devservice {

// What the client sent on one HTTP stream, as the visitor's side takes it.
struct HttpEvent {
  enum Type {
    Head,        // the response head: status, headers
    Body,        // a piece of the response body: data
    End,         // the response is complete
    Rst,         // the client reset the stream: status holds the code, data the reason
    Gone,        // the control connection ended
    Violation,   // the client sent response body beyond the granted window
    VisitorGone  // the visitor hung up while the service waited for the client
  } type;
  int status = 0;
  HeaderPairs headers;
  std::string data;
};

// The client's side of one HTTP stream: its frames queued as events for the
// visitor's thread, and the credit both ways. Request body may be sent while
// the client's Credit allows; response body counts against what the visitor
// took, and a client that sends beyond it violates the window: what is still
// queued goes and the stream ends.
//
// Thread safety: unsafe; the owner locks.
class HttpStreamState {
 public:
  // What the owner must do after a transition.
  struct Effect {
    bool wake = false;          // an event is queued or the window grew: wake the visitor's thread
    bool abortVisitor = false;  // end the visitor's connection now (reset or violation)
  };

  Effect onFrame(const Frame& f);
  // The control connection ended.
  Effect onGone();

  // Request body that may be sent now; 0 or less when none.
  int64_t window() const { return reqWindow_; }
  void spend(int64_t n) { reqWindow_ -= n; }
  // Request body sent and not yet granted back.
  int64_t inflight() const { return kInitialStreamWindow - reqWindow_; }
  // The visitor took `n` bytes of response body: the client may send that many more.
  void consumed(int64_t n) { allowance_ += n; }
  bool violated() const { return violated_; }

  bool hasEvent() const { return !events_.empty(); }
  // The oldest queued event, or nothing.
  std::optional<HttpEvent> take();

 private:
  bool violated_ = false;
  // Both start at the window the Ready frame advertises: request body the
  // service may send ahead of the client's Credit, and response body the
  // client may send ahead of the service's.
  int64_t reqWindow_ = kInitialStreamWindow;
  int64_t allowance_ = kInitialStreamWindow;
  std::deque<HttpEvent> events_;
};

// One HTTP stream as the visitor's thread relays it, once the request head is
// sent: checks the order of the client's events, frames the response body for
// the visitor (never past a declared length), grants what the visitor took
// back to the client, and decides how the stream ends and whether the
// visitor's connection may serve another request. It also keeps the stream's
// outcome for the log line.
//
// After a step with `write` set, the owner writes `toVisitor` and reports the
// outcome with onWritten() before feeding the next event.
//
// Thread safety: unsafe; used by the visitor's thread only.
class HttpRelay {
 public:
  struct Step {
    // Before anything else: from now on an abort of the stream must shut the
    // visitor's connection down (its response has begun).
    bool headWritten = false;
    std::vector<std::string> toClient;  // frames, in order
    int resets = 0;                     // of which Rst frames
    // Response body the visitor took: give it back to the stream's window.
    int64_t granted = 0;
    // The client sent response body beyond the window (count and log it).
    bool violation = false;
    // A complete error response for the visitor, written after the frames;
    // the connection closes after it.
    std::optional<std::pair<int, std::string>> page;
    // Bytes to write to the visitor, then call onWritten().
    bool write = false;
    std::string toVisitor;
    // What follows: the next event, or the end of the stream and whether the
    // visitor's connection may serve another request.
    enum class Then { NextEvent, Close, KeepAlive } then = Then::NextEvent;
  };

  // `headOnly`: a HEAD request; `keepAlive`: the visitor's connection may serve
  // another request once this one is answered in full; `canChunk`: an HTTP/1.1
  // visitor.
  HttpRelay(uint32_t sid, bool headOnly, bool keepAlive, bool canChunk)
      : sid_(sid), headOnly_(headOnly), keepAlive_(keepAlive), canChunk_(canChunk) {}

  // The visitor went away while sending the request body.
  Step onRequestBodyFailed();
  // The rest of the request body stays unread on the visitor's connection,
  // which therefore cannot serve another request.
  void bodyLeftUnread() { keepAlive_ = false; }
  // The next event of the stream. `violated`: as for onWritten().
  Step onEvent(HttpEvent ev, bool violated);
  // No event came in time.
  Step onNoAnswer();
  // The write of the last step's bytes succeeded or failed. `violated`: the
  // stream has seen a window violation (which shuts the visitor's connection
  // down, so a failed write then says nothing about the visitor).
  Step onWritten(bool ok, bool violated);

  // How the stream went, and the response body bytes the visitor got.
  const std::string& outcome() const { return outcome_; }
  uint64_t written() const { return written_; }
  bool headSent() const { return headSent_; }

 private:
  // Resets the stream with `code` and `reason` and ends it.
  Step reset(int code, std::string_view reason);
  // Likewise, and answers the visitor with `status` and `page` unless its
  // response has begun.
  Step fail(int code, std::string_view reason, int status, std::string_view page);
  Step visitorGone(bool violated);
  Step violation();
  Step afterEnd();

  const uint32_t sid_;
  const bool headOnly_;
  bool keepAlive_;
  const bool canChunk_;
  bool headSent_ = false;
  bool chunked_ = false;
  std::optional<uint64_t> length_;
  uint64_t written_ = 0;
  std::string outcome_ = "no answer";
  // What the write in flight was for.
  enum class Pending { None, Head, Body, End } pending_ = Pending::None;
  int64_t pendingGrant_ = 0;
};

// One WebSocket stream between a visitor and the client. The client first
// answers the upgrade (WsAccept, or Rst to refuse it); until the visitor's
// WebSocket is open, the client's messages and its close wait here. Either
// side's close ends the stream; messages after the end are dropped. WebSocket
// streams have no credit: a visitor that falls behind by more than
// `queueLimit` bytes ends the stream.
//
// Thread safety: unsafe; the owner locks.
class WsRelay {
 public:
  enum class Answer { Waiting, Accepted, Refused, Gone };
  struct Message {
    std::string data;
    bool binary = false;
  };
  // What the owner must do after a transition, in this order.
  struct Step {
    bool answered = false;           // the upgrade's answer is known: wake its waiter
    std::vector<Message> toVisitor;  // to the visitor's WebSocket (text repaired to UTF-8)
    std::optional<std::pair<int, std::string>> closeVisitor;  // code, reason
    std::vector<std::string> toClient;                        // frames
    int resets = 0;                                           // of which Rst frames
  };

  WsRelay(uint32_t sid, size_t queueLimit) : sid_(sid), queueLimit_(queueLimit) {}
  void setSid(uint32_t sid) { sid_ = sid; }
  uint32_t sid() const { return sid_; }

  // A frame of the client for this stream.
  Step onFrame(const Frame& f);
  // The control connection ended.
  Step onGone();
  // The visitor's WebSocket is open: what waited is delivered.
  Step onAttached();
  // After messages went to the visitor: `queued` bytes are still unwritten.
  Step onVisitorBacklog(size_t queued);
  // The visitor's WebSocket ended with `code` and `reason`; tells the client
  // unless the stream had ended already.
  Step onVisitorClosed(int code, std::string_view reason);

  Answer answer() const { return answer_; }
  const std::string& protocol() const { return protocol_; }
  // For a refused upgrade: the Rst's code and reason.
  int refusalCode() const { return refusalCode_; }
  const std::string& refusalReason() const { return refusalReason_; }
  bool attached() const { return attached_; }
  bool ended() const { return ended_; }

 private:
  void end(Step& s, int code, std::string_view reason);
  void overflow(Step& s);

  uint32_t sid_;
  const size_t queueLimit_;
  Answer answer_ = Answer::Waiting;
  std::string protocol_;
  int refusalCode_ = 0;
  std::string refusalReason_;
  bool ended_ = false;  // closed by either side
  bool attached_ = false;
  std::vector<Message> pending_;  // as the client sent them, until attached
  size_t pendingBytes_ = 0;
  std::optional<std::pair<int, std::string>> pendingClose_;
};

}  // namespace bgt::devservice
