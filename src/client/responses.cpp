// The answer direction of forwarded HTTP requests: the local response head
// becomes ResHead, the body is read from the local server only as far as the
// stream window, the connection limit and the room on the control
// connection allow, each piece straight into the buffer of its ResBody
// frame; and each stream ends in exactly one way (normal end, error page,
// abort, reset by the service, tear-down), with one log line for every end
// but the tear-down.
#include <algorithm>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/http_syntax.h"
#include "client/client.h"
#include "client/request_log.h"
#include "client/requests.h"

namespace bgt {

namespace {

// A response header name as it goes out: canonical when it is a token,
// unchanged otherwise.
std::string canonicalName(std::string_view name) {
  return validHeaderName(name) ? canonicalHeaderName(name) : std::string(name);
}

// Credit a service may grant is added up here; a total past this stays
// there, which is far more than any stream can use.
constexpr int64_t kMaxCredit = int64_t{1} << 50;

// The first body read of a stream takes at most this much, which most
// answers fit; a stream whose reads fill its buffer reads up to
// kMaxBodyRead at once.
constexpr size_t kFirstRead = 16384;

// Limits of a response head that can go out as a ResHead frame.
constexpr size_t kMaxHeadUnits = 16384;
constexpr size_t kMaxHeadPayload = 65536;

// The local response's header pairs as they go into ResHead: canonical
// names, hop-by-hop names dropped (and Content-Length of a chunked answer),
// sorted by name with the values of one name in the order received.
HeaderPairs responsePairs(const HeaderPairs& headers, bool chunked) {
  HeaderPairs pairs;
  pairs.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    std::string canon = canonicalName(name);
    if (hopByHop(canon)) continue;
    // A chunked answer's length is the chunks', not a Content-Length line's.
    if (chunked && ascii::iequals(canon, "content-length")) continue;
    pairs.emplace_back(std::move(canon), value);
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return pairs;
}

}  // namespace

void Client::removeStream(uint32_t sid, const void* record) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  const void* current =
      std::visit([](const auto& p) -> const void* { return p.get(); }, it->second);
  // A newer stream may have taken the id; it is not this one's to remove.
  if (current == record) streams_.erase(it);
}

void Client::unblock(const httpStream& st) {
  auto it = blocked_.find(st.sid);
  if (it != blocked_.end() && it->second.get() == &st) blocked_.erase(it);
}

void Client::logHTTP(const httpStream& st, int status, std::string_view note, uint64_t replayOf) {
  if (opts_.Quiet) return;
  int64_t ms = wholeMillis(st.start, deps_.clock->wallNow());
  int64_t waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(st.waited).count();
  if (opts_.LogJSON) {
    deps_.Out(
        httpLogJSON(st.start, st.method, st.path, status, ms, st.bytes, note, replayOf, waitedMs));
  } else {
    deps_.Out(httpLogText(st.start, st.method, st.path, status, ms, st.bytes, replayOf, waitedMs,
                          opts_.ColorOut));
  }
}

void Client::captureEnd(httpStream& st, HttpOutcome outcome, HttpFailure failure, int status,
                        std::string_view note) {
  if (st.captureId == 0) return;
  deps_.observer->onHttpEnd(st.captureId, deps_.clock->wallNow(), outcome, failure, status, note);
  st.captureId = 0;
}

void Client::captureWsEnd(wsStream& ws, WsEndedBy by, int code, std::string_view reason) {
  if (ws.captureId == 0) return;
  deps_.observer->onWsEnd(ws.captureId, deps_.clock->wallNow(), by, code, reason);
  ws.captureId = 0;
}

void Client::logWs(const wsStream& ws, std::string_view event) {
  if (opts_.Quiet) return;
  WallTime now = deps_.clock->wallNow();
  if (opts_.LogJSON) {
    deps_.Out(wsLogJSON(now, ws.path, event, wholeMillis(ws.start, now)));
  } else {
    deps_.Out(wsLogText(now, ws.path, event));
  }
}

void Client::onLocalHead(const std::shared_ptr<httpStream>& sp, Result<LocalResponseHead> res) {
  MutexLock lock(mu_);
  if (sp->finished) return;
  if (sp->exchange) sp->waited = sp->exchange->waited();
  if (!res.ok()) {
    diagnoseLocalFailure(res.error());
    failHTTP(sp, 502,
             fmt("burrowgate: could not reach %s (%s). Is your server running?", LocalURL(),
                 errCode(res.error())),
             HttpFailure::LocalUnreachable);
    return;
  }
  HeaderPairs pairs = responsePairs(res->Headers, res->Chunked);
  std::string head = encodeResHead(sp->sid, res->Status, pairs);
  if (headerBytes(pairs) > kMaxHeadUnits || head.size() - kFrameHeaderSize > kMaxHeadPayload ||
      res->Status < 200 || res->Status > 599) {
    failHTTP(sp, 502, "burrowgate: the local response headers are too large to tunnel",
             HttpFailure::HeadTooLarge);
    return;
  }
  sp->status = res->Status;
  sp->headSent = true;
  send(head);
  if (sp->captureId != 0) {
    deps_.observer->onResponseHead(sp->captureId, deps_.clock->wallNow(), res->Status, pairs);
  }
  // A small answer usually arrives whole with its head: its pieces are read
  // from the buffer at once, and its frames go out together.
  pumpRead(sp);
}

int64_t Client::allowance(const httpStream& st) const {
  return std::min<int64_t>(
      {static_cast<int64_t>(kMaxBodyRead), st.credit, kConnectionLimit - outstanding_});
}

void Client::pumpRead(const std::shared_ptr<httpStream>& sp) {
  httpStream& st = *sp;
  while (!st.finished && !st.reading && st.exchange) {
    if (ws_ && ws_->QueuedBytes() > kControlHighWater) {
      parkForControlRoom(sp);
      return;
    }
    int64_t n = allowance(st);
    if (n <= 0 && st.exchange->bodyComplete()) {
      // The last byte went out with the credit: the end needs none.
      (void)onBodyRead(sp, size_t{0});
      return;
    }
    if (n <= 0) {
      // Out of credit or over the connection limit: the stream stops
      // reading, and TCP slows the local server down.
      st.parked = true;
      st.buf.reset();
      auto [at, added] = blocked_.emplace(st.sid, sp);
      if (!added) at->second = sp;
      if (added && deps_.observer != nullptr) deps_.observer->onCreditStall();
      return;
    }
    unblock(st);
    // The buffer starts at 16 KiB, which most answers fit, and grows to what
    // the stream may read once a read filled it. A stream that waited gets
    // its buffer back at the size it had.
    auto want = static_cast<size_t>(n);
    if (st.bufSize == 0) st.bufSize = std::min(want, kFirstRead);
    if (st.bufFilled && st.bufSize < want) {
      st.bufSize = want;
      st.buf.reset();
    }
    if (!st.buf) st.buf.reset(new char[kFrameHeaderSize + st.bufSize]);
    n = std::min<int64_t>(n, static_cast<int64_t>(st.bufSize));
    // The read's bytes are held against the connection limit until they
    // are sent, so that reads in flight never overrun it.
    st.reserved = n;
    outstanding_ += n;
    st.reading = true;
    std::weak_ptr<Client> weak = weak_from_this();
    std::weak_ptr<httpStream> weakStream = sp;
    std::optional<Result<size_t>> got =
        st.exchange->readBody(st.buf.get() + kFrameHeaderSize, static_cast<size_t>(n),
                              [weak, weakStream](Result<size_t> r) {
                                std::shared_ptr<Client> self = weak.lock();
                                std::shared_ptr<httpStream> stream = weakStream.lock();
                                if (!self || !stream) return;
                                MutexLock lock(self->mu_);
                                if (self->onBodyRead(stream, std::move(r))) self->pumpRead(stream);
                              });
    if (!got) return;  // the callback goes on
    if (!onBodyRead(sp, std::move(*got))) return;
  }
}

bool Client::onBodyRead(const std::shared_ptr<httpStream>& sp, Result<size_t> got) {
  httpStream& st = *sp;
  const int64_t asked = st.reserved;
  st.reading = false;
  outstanding_ -= st.reserved;
  st.reserved = 0;
  if (st.finished) return false;
  if (!got.ok()) {
    abortHTTP(sp);
    return false;
  }
  if (*got == 0) {
    finishHTTP(st);
    removeStream(st.sid, &st);
    send(encodeResEnd(st.sid));
    logHTTP(st, st.status, "");
    captureEnd(st, HttpOutcome::Answered, HttpFailure::None, st.status, "");
    pumpBlocked(0);
    return false;
  }
  auto n = static_cast<int64_t>(*got);
  st.bufFilled = n == asked;
  st.credit -= n;
  st.bytes += n;
  outstanding_ += n;
  inflight_[st.sid] += n;
  // One read may hold several frames' worth. Each frame goes out with its
  // header written in the 5 bytes in front of its piece; behind the first,
  // those are the previous piece's last bytes, which were already sent
  // (Send copies) and are put back afterwards.
  char* data = st.buf.get() + kFrameHeaderSize;
  if (st.captureId != 0) deps_.observer->onResponseBody(st.captureId, std::string_view(data, *got));
  for (size_t at = 0; at < *got; at += kMaxBodyPiece) {
    size_t len = std::min(kMaxBodyPiece, *got - at);
    char* head = data + at - kFrameHeaderSize;
    char saved[kFrameHeaderSize];
    std::memcpy(saved, head, kFrameHeaderSize);
    writeFrameHeader(head, kResBody, st.sid);
    send(std::string_view(head, kFrameHeaderSize + len));
    std::memcpy(head, saved, kFrameHeaderSize);
  }
  return true;
}

void Client::parkForControlRoom(const std::shared_ptr<httpStream>& sp) {
  sp->parked = true;
  sp->buf.reset();
  parkedForRoom_[sp->sid] = sp;
  awaitControlDrain();
}

void Client::pumpBlocked(uint32_t except) {
  // A stream that ends while the others are pumped asks for another round;
  // the round runs here rather than nested, however many streams end.
  if (pumping_) {
    pumpAgain_ = true;
    return;
  }
  pumping_ = true;
  do {
    pumpAgain_ = false;
    // Pumping may unblock streams (and never blocks one that is not pumped),
    // so walk a copy in ascending id order.
    std::vector<std::shared_ptr<httpStream>> waiting;
    for (const auto& [sid, sp] : blocked_) {
      if (sid != except) waiting.push_back(sp);
    }
    for (const std::shared_ptr<httpStream>& sp : waiting) {
      if (kConnectionLimit - outstanding_ <= 0) break;
      pumpRead(sp);
    }
    except = 0;
  } while (pumpAgain_);
  pumping_ = false;
}

void Client::onCredit(uint32_t sid, uint32_t count) {
  int64_t held = 0;
  if (auto it = inflight_.find(sid); it != inflight_.end()) held = it->second;
  int64_t given = std::min<int64_t>(count, held);
  if (held - given < 1) {
    inflight_.erase(sid);
  } else {
    inflight_[sid] = held - given;
  }
  outstanding_ -= given;
  if (auto it = streams_.find(sid); it != streams_.end()) {
    if (auto* h = std::get_if<std::shared_ptr<httpStream>>(&it->second)) {
      std::shared_ptr<httpStream> sp = *h;
      sp->credit = std::min(sp->credit + static_cast<int64_t>(count), kMaxCredit);
      if (sp->headSent) pumpRead(sp);
    }
  }
  pumpBlocked(sid);
}

void Client::onRst(uint32_t sid) {
  releaseInflight(sid);
  auto it = streams_.find(sid);
  if (it != streams_.end()) {
    StreamRecord record = it->second;
    streams_.erase(it);
    if (auto* w = std::get_if<std::shared_ptr<wsStream>>(&record)) {
      wsStream& ws = **w;
      if (!ws.closed) {
        ws.closed = true;
        if (ws.local) ws.local->Close(1011, "tunnel reset");
        captureWsEnd(ws, WsEndedBy::Tunnel, 0, "reset by server");
      }
    } else {
      httpStream& st = *std::get<std::shared_ptr<httpStream>>(record);
      if (!st.finished) {
        finishHTTP(st);
        logHTTP(st, st.headSent ? st.status : 499, "reset by server");
        captureEnd(st, HttpOutcome::Reset, HttpFailure::ResetByService,
                   st.headSent ? st.status : 499, "reset by server");
      }
    }
  }
  // The released bytes may let streams blocked on the connection limit go on.
  pumpBlocked(0);
}

void Client::finishHTTP(httpStream& st) {
  st.markFinished();
  unblock(st);
  if (st.parked) parkedForRoom_.erase(st.sid);
  st.parked = false;
  // A read in flight ends with the exchange: its bytes are given back here,
  // and its callback finds the stream over.
  outstanding_ -= st.reserved;
  st.reserved = 0;
  queuedBodies_ -= st.bodyQueued;
  st.bodyQueued = 0;
}

void Client::failHTTP(const std::shared_ptr<httpStream>& sp, int status, const std::string& message,
                      HttpFailure failure) {
  if (sp->finished) return;
  if (sp->headSent) {
    abortHTTP(sp);
    return;
  }
  answerWithPage(sp, status, message + "\n", {}, message, failure);
}

void Client::refuseLogin(const std::shared_ptr<httpStream>& sp) {
  // Logged like any answer: the refusal is the answer this visitor gets.
  answerWithPage(sp, 401, kLoginPage, {{"www-authenticate", std::string(kLoginChallenge)}}, "",
                 HttpFailure::Unauthorized);
}

void Client::answerWithPage(const std::shared_ptr<httpStream>& sp, int status,
                            std::string_view page, const HeaderPairs& extra,
                            const std::string& note, HttpFailure failure) {
  httpStream& st = *sp;
  finishHTTP(st);
  removeStream(st.sid, &st);
  HeaderPairs pageHeaders = {{"content-type", "text/plain; charset=utf-8"},
                             {"content-length", std::to_string(page.size())},
                             {"cache-control", "no-store"}};
  pageHeaders.insert(pageHeaders.end(), extra.begin(), extra.end());
  send(encodeResHead(st.sid, status, pageHeaders));
  std::string_view piece = page.substr(0, kMaxBodyPiece);
  send(encodeResBody(st.sid, piece).value());
  send(encodeResEnd(st.sid));
  st.bytes = static_cast<int64_t>(page.size());
  logHTTP(st, status, note);
  if (st.captureId != 0) {
    deps_.observer->onResponseHead(st.captureId, deps_.clock->wallNow(), status, pageHeaders);
    deps_.observer->onResponseBody(st.captureId, piece);
    captureEnd(st, HttpOutcome::LocalFailure, failure, status, note);
  }
  pumpBlocked(0);
}

void Client::abortHTTP(const std::shared_ptr<httpStream>& sp) {
  resetHTTP(sp, 502, "local response aborted", 502, HttpFailure::LocalAborted);
}

void Client::resetHTTP(const std::shared_ptr<httpStream>& sp, int code, const std::string& reason,
                       int logStatus, HttpFailure failure) {
  httpStream& st = *sp;
  if (st.finished) return;
  finishHTTP(st);
  removeStream(st.sid, &st);
  releaseInflight(st.sid);
  send(encodeRst(st.sid, code, reason));
  logHTTP(st, st.headSent ? st.status : logStatus, reason);
  captureEnd(st, HttpOutcome::Aborted, failure, st.headSent ? st.status : logStatus, reason);
  // The released bytes may let streams blocked on the connection limit go on.
  pumpBlocked(0);
}

void Client::endStreamSilently(uint32_t sid) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  StreamRecord record = it->second;
  streams_.erase(it);
  endSilently(record, "tunnel closed");
}

}  // namespace bgt
