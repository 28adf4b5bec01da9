/*
 * Decides what each stream between a visitor and the tunnel client does next, without touching a
 * socket. For HTTP, HttpStreamState turns the client's frames into a queue of events and counts
 * the bytes allowed each way; HttpRelay takes the events one at a time and answers each with a
 * Step. A Step with write set must be reported through onWritten() before the next event, because
 * pending_ holds just one write and credit goes back to the client there. WsRelay needs no such
 * pairing, but holds messages and a close until onAttached().
 */
#include "devservice/stream_relay.h"

#include <algorithm>
#include <cassert>

#include "base/format.h"
#include "base/utf8.h"
#include "devservice/control.h"
#include "devservice/http_head.h"

namespace bgt::devservice {

// HttpStreamState

HttpStreamState::Effect HttpStreamState::onFrame(const Frame& f) {
  Effect e;
  switch (f.Type) {
    case kCredit:
      // The cap of 2^40 bytes bounds the window however many Credit frames arrive. No event is
      // queued; the wake alone lets the sender look at window() again.
      reqWindow_ = std::min<int64_t>(reqWindow_ + f.Bytes, int64_t{1} << 40);
      break;
    case kResHead:
      events_.push_back(HttpEvent{HttpEvent::Head, f.S, f.H, {}});
      break;
    case kResBody:
      // Body that arrives after the violation is dropped without a wake, so the Violation event is
      // queued once.
      if (violated_) return e;
      // The whole frame counts on arrival and consumed() raises the allowance again. With 10 bytes
      // left, a 10-byte frame leaves 0 and passes; an 11-byte frame gives -1 and ends the stream.
      allowance_ -= static_cast<int64_t>(f.Data.size());
      if (allowance_ < 0) {
        // The stream ends here: what is still queued for the visitor goes,
        // and a thread blocked writing to the visitor is woken.
        violated_ = true;
        events_.clear();
        events_.push_back(HttpEvent{HttpEvent::Violation, 0, {}, {}});
        e.abortVisitor = true;
      } else {
        events_.push_back(HttpEvent{HttpEvent::Body, 0, {}, std::string(f.Data)});
      }
      break;
    case kResEnd:
      events_.push_back(HttpEvent{HttpEvent::End, 0, {}, {}});
      break;
    case kRst:
      // Unlike a violation, a reset leaves earlier events in the queue, so the relay still takes
      // those first.
      events_.push_back(HttpEvent{HttpEvent::Rst, f.Code, {}, std::string(f.Data)});
      e.abortVisitor = true;
      break;
    default:
      return e;  // WebSocket frames on an HTTP stream: nothing to do
  }
  e.wake = true;
  return e;
}

HttpStreamState::Effect HttpStreamState::onGone() {
  events_.push_back(HttpEvent{HttpEvent::Gone, 0, {}, {}});
  return Effect{true, true};
}

std::optional<HttpEvent> HttpStreamState::take() {
  if (events_.empty()) return std::nullopt;
  HttpEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// HttpRelay

HttpRelay::Step HttpRelay::reset(int code, std::string_view reason) {
  Step s;
  s.toClient.push_back(encodeRst(sid_, code, reason));
  s.resets = 1;
  s.then = Step::Then::Close;
  return s;
}

HttpRelay::Step HttpRelay::fail(int code, std::string_view reason, int status,
                                std::string_view page) {
  Step s = reset(code, reason);
  // Once the head is out, a second status line would land in the middle of the response, so a late
  // failure only resets and closes.
  if (!headSent_) s.page.emplace(status, std::string(page));
  return s;
}

HttpRelay::Step HttpRelay::violation() {
  outcome_ += ", response body beyond the granted window";
  Step s = fail(400, "response body beyond the granted window", 502,
                "the tunnel client sent too much\n");
  s.violation = true;
  return s;
}

HttpRelay::Step HttpRelay::visitorGone(bool violated) {
  // A violation shuts the visitor's connection down itself: it is what ended
  // the stream, whatever the visitor's side then saw.
  if (violated) return violation();
  // The text is added to what outcome_ already holds: "200, visitor went away" after a head, "no
  // answer: visitor went away" before one.
  outcome_ += headSent_ ? ", visitor went away" : ": visitor went away";
  return reset(499, "visitor went away");
}

HttpRelay::Step HttpRelay::afterEnd() {
  Step s;
  // A body shorter than its declared length cannot be mended: close.
  bool whole = !length_ || written_ == *length_;
  // With 100 bytes declared and 60 written, the visitor still expects 40 and would read the next
  // response's head as body.
  s.then = whole && keepAlive_ ? Step::Then::KeepAlive : Step::Then::Close;
  return s;
}

HttpRelay::Step HttpRelay::onRequestBodyFailed() {
  outcome_ = "visitor went away during the request body";
  return reset(499, "visitor went away");
}

HttpRelay::Step HttpRelay::onNoAnswer() {
  // outcome_ is left alone: before a head it already reads "no answer".
  return fail(504, "no answer", 504, "the tunnel client did not answer\n");
}

HttpRelay::Step HttpRelay::onEvent(HttpEvent ev, bool violated) {
  constexpr std::string_view kBadResponse = "the tunnel client sent a bad response\n";
  Step s;
  switch (ev.type) {
    case HttpEvent::Head: {
      // A second head and the interim 1xx statuses are both refused; the error page goes out only
      // if no head was relayed before.
      if (headSent_ || ev.status < 200) return fail(502, "bad response head", 502, kBadResponse);
      bool noBody = headOnly_ || ev.status == 204 || ev.status == 304;
      ResponseHead head = responseHead(ev.status, ev.headers, noBody, !keepAlive_, canChunk_);
      chunked_ = head.chunked;
      length_ = head.length;
      outcome_ = std::to_string(ev.status);
      // Set before the write is known to succeed: part of the head may reach the visitor even if
      // it fails, so no error page may follow.
      headSent_ = true;
      s.headWritten = true;
      s.write = true;
      s.toVisitor = std::move(head.text);
      pending_ = Pending::Head;
      return s;
    }
    case HttpEvent::Body: {
      if (!headSent_) return fail(502, "body before head", 502, kBadResponse);
      // The client is granted back all it sent, also what is cut off here.
      auto n = static_cast<int64_t>(ev.data.size());
      if (length_) {
        // Never write past the declared length.
        uint64_t room = *length_ - std::min(*length_, written_);
        // With 100 declared and 90 written, a 25-byte piece is cut to 10, while n stays 25 for the
        // grant.
        if (ev.data.size() > room) ev.data.resize(room);
      }
      // An empty chunk would read as the end of a chunked body, so nothing is written and the
      // grant is settled as if a write had succeeded.
      if (ev.data.empty()) {
        pending_ = Pending::Body;
        pendingGrant_ = n;
        return onWritten(true, false);
      }
      // Counts body bytes without chunk framing, and does so before the write's outcome is known.
      written_ += ev.data.size();
      if (chunked_) {
        // The size line is hexadecimal: 26 bytes of data are preceded by 1a.
        std::string size = fmt("%x\r\n", ev.data.size());
        s.toVisitor.reserve(size.size() + ev.data.size() + 2);
        s.toVisitor.append(size).append(ev.data).append("\r\n");
      } else {
        s.toVisitor = std::move(ev.data);
      }
      s.write = true;
      pending_ = Pending::Body;
      pendingGrant_ = n;
      return s;
    }
    case HttpEvent::End:
      if (!headSent_) return fail(502, "end before head", 502, kBadResponse);
      // Without chunking there is no terminator to write, so the stream ends at once; otherwise
      // onWritten() ends it after the last chunk.
      if (!chunked_) return afterEnd();
      s.write = true;
      s.toVisitor = "0\r\n\r\n";
      pending_ = Pending::End;
      return s;
    case HttpEvent::Rst:
      // The client ended the stream itself, so no Rst goes back to it.
      outcome_ += headSent_ ? ", reset by the client" : ": reset by the client (502)";
      if (!headSent_) s.page.emplace(502, "the tunnel client reset the request\n");
      s.then = Step::Then::Close;
      return s;
    case HttpEvent::Gone:
      outcome_ += headSent_ ? ", tunnel went offline" : ": tunnel went offline (502)";
      if (!headSent_) s.page.emplace(502, "tunnel offline\n");
      s.then = Step::Then::Close;
      return s;
    case HttpEvent::VisitorGone:
      if (headSent_ && length_ && written_ >= *length_) {
        // The visitor has the whole answer (no body, or all of the declared
        // length) and hung up before the client's ResEnd: nothing to reset.
        outcome_ += ", visitor left after the answer";
        s.then = Step::Then::Close;
        return s;
      }
      return visitorGone(violated);
    case HttpEvent::Violation:
      return violation();
  }
  return s;
}

HttpRelay::Step HttpRelay::onWritten(bool ok, bool violated) {
  // Cleared first, so that a second report of the same write cannot grant the same bytes twice.
  Pending was = std::exchange(pending_, Pending::None);
  switch (was) {
    case Pending::Head:
      if (!ok) return visitorGone(violated);
      return Step{};
    case Pending::Body: {
      if (!ok) return visitorGone(violated);
      Step s;
      // Credit waits for the write, so a slow visitor slows the client down.
      s.granted = std::exchange(pendingGrant_, 0);
      if (s.granted > 0) {
        s.toClient.push_back(encodeCredit(sid_, static_cast<uint32_t>(s.granted)));
      }
      return s;
    }
    case Pending::End:
      // The client has already finished its response, so there is nothing to reset; only the
      // visitor's connection closes.
      if (!ok) {
        Step s;
        s.then = Step::Then::Close;
        return s;
      }
      return afterEnd();
    case Pending::None:
      break;
  }
  assert(!"onWritten without a write");
  return Step{};
}

// WsRelay

namespace {

// WebSocket text must be valid UTF-8, and a receiver may fail the connection over it; binary data
// passes unchanged.
WsRelay::Message toVisitor(std::string data, bool binary) {
  if (!binary) data = lossyUTF8(data);
  return WsRelay::Message{std::move(data), binary};
}

}  // namespace

void WsRelay::end(Step& s, int code, std::string_view reason) {
  // The first end wins: later closes, resets or a lost tunnel do not replace its code and reason.
  if (ended_) return;
  ended_ = true;
  if (attached_) {
    s.closeVisitor.emplace(code, closeReason(reason));
  } else if (answer_ == Answer::Accepted) {
    pendingClose_.emplace(code, closeReason(reason));
  }
}

void WsRelay::overflow(Step& s) {
  // The client sends faster than the visitor reads and WebSocket streams
  // have no credit: end this stream rather than grow without bound.
  end(s, 1008, "visitor too slow");
  s.toClient.push_back(encodeRst(sid_, 502, "visitor too slow"));
  ++s.resets;
}

WsRelay::Step WsRelay::onFrame(const Frame& f) {
  Step s;
  switch (f.Type) {
    case kWsAccept:
      // Only the first answer counts; a repeated accept neither changes protocol_ nor wakes the
      // waiter again.
      if (answer_ == Answer::Waiting) {
        answer_ = Answer::Accepted;
        protocol_ = f.Protocol.value_or("");
        s.answered = true;
      }
      break;
    case kRst:
      if (answer_ == Answer::Waiting) {
        answer_ = Answer::Refused;
        refusalCode_ = f.Code;
        refusalReason_ = f.Reason;
        s.answered = true;
      } else {
        end(s, 1011, "tunnel reset");
      }
      break;
    case kWsData:
      // Data sent before the accept is dropped as well.
      if (ended_ || answer_ != Answer::Accepted) break;
      if (attached_) {
        s.toVisitor.push_back(toVisitor(std::string(f.Data), f.Binary));
      } else {
        pendingBytes_ += f.Data.size();
        pending_.push_back(Message{std::string(f.Data), f.Binary});
        // Exactly queueLimit_ bytes still pass. On overflow the messages already held stay, and
        // onAttached() delivers them ahead of the close.
        if (pendingBytes_ > queueLimit_) overflow(s);
      }
      break;
    case kWsClose:
      end(s, sendableCloseCode(f.Code), f.Reason);
      break;
    default:
      break;
  }
  return s;
}

WsRelay::Step WsRelay::onGone() {
  Step s;
  if (answer_ == Answer::Waiting) {
    answer_ = Answer::Gone;
    s.answered = true;
  } else {
    end(s, 1001, "tunnel offline");
  }
  return s;
}

WsRelay::Step WsRelay::onAttached() {
  Step s;
  // From here onFrame() hands messages out directly, so the owner must deliver this step's backlog
  // before a later step's messages to keep their order.
  attached_ = true;
  for (Message& m : pending_) s.toVisitor.push_back(toVisitor(std::move(m.data), m.binary));
  pending_.clear();
  pendingBytes_ = 0;
  if (pendingClose_) s.closeVisitor = std::exchange(pendingClose_, std::nullopt);
  return s;
}

WsRelay::Step WsRelay::onVisitorBacklog(size_t queued) {
  Step s;
  if (queued > queueLimit_) overflow(s);
  return s;
}

WsRelay::Step WsRelay::onVisitorClosed(int code, std::string_view reason) {
  Step s;
  if (!ended_) s.toClient.push_back(encodeWsClose(sid_, sendableCloseCode(code), reason));
  // Makes end() a no-op from now on, so a close from the client that crosses this one is not sent
  // to the visitor.
  ended_ = true;
  return s;
}

}  // namespace bgt::devservice
