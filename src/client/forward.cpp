// Incoming HTTP requests: each ReqHead starts an exchange with the local
// server on the loop; the body frames go straight to its socket, with a
// Credit for the bytes the socket took; the answer's head goes out as
// ResHead and its body is read piece by piece under the stream's credit
// (responses.cpp).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "client/client.h"
#include "client/requests.h"

namespace bgt {

bool Client::refuseStream(uint32_t sid, const std::string& method, const std::string& path) {
  if (streams_.size() < kMaxOpenStreams) return false;
  static constexpr char kReason[] = "too many open streams";
  send(encodeRst(sid, 503, kReason));
  StreamObserver* obs = deps_.observer.get();
  if (method.empty()) {
    wsStream ws;
    ws.sid = sid;
    ws.path = path;
    ws.start = deps_.clock->wallNow();
    if (obs != nullptr) ws.captureId = obs->onWsOpen(ws.start, path, {});
    logWs(ws, fmt("failed (%s)", kReason));
    captureWsEnd(ws, WsEndedBy::Tunnel, 0, kReason);
    return true;
  }
  httpStream st;
  st.sid = sid;
  st.method = method;
  st.path = path;
  st.start = deps_.clock->wallNow();
  if (obs != nullptr) st.captureId = obs->onHttpStart(st.start, method, path, {}, nullptr, 0);
  logHTTP(st, 503, kReason);
  captureEnd(st, HttpOutcome::Aborted, HttpFailure::TooManyStreams, 503, kReason);
  return true;
}

void Client::onReqHead(uint32_t sid, const std::string& method, const std::string& path,
                       const HeaderPairs& headers) {
  // A stream id names one stream: an old stream under this id ends first,
  // silently, so that none of its late frames go out under the new one.
  endStreamSilently(sid);
  if (refuseStream(sid, method, path)) return;
  auto sp = std::make_shared<httpStream>();
  sp->sid = sid;
  sp->method = method;
  sp->path = path;
  sp->start = deps_.clock->wallNow();
  streams_[sid] = sp;

  StreamObserver* obs = deps_.observer.get();
  if (stopping_) {
    if (obs != nullptr)
      sp->captureId = obs->onHttpStart(sp->start, method, path, headers, nullptr, 0);
    failHTTP(sp, 503, "tunnel client is shutting down", HttpFailure::ShuttingDown);
    return;
  }
  // With a visitor login, the Authorization field goes no further than here:
  // not to the local server, not into a record.
  HeaderPairs withoutLogin;
  const HeaderPairs& passed = login_ ? (withoutLogin = withoutAuthorization(headers)) : headers;
  if (login_ && !login_->admits(headers)) {
    if (obs != nullptr)
      sp->captureId = obs->onHttpStart(sp->start, method, path, passed, nullptr, 0);
    refuseLogin(sp);
    return;
  }
  Result<BuiltRequest> built = buildLocalRequest(opts_, method, path, passed);
  if (!built.ok()) {
    if (obs != nullptr)
      sp->captureId = obs->onHttpStart(sp->start, method, path, passed, nullptr, 0);
    failHTTP(sp, 400,
             fmt("burrowgate: bad request for the local server (%s)", built.error().message()),
             HttpFailure::BadRequest);
    return;
  }
  LocalRequest req = toLocalRequest(std::move(built.value()));
  if (obs != nullptr) sp->captureId = obs->onHttpStart(sp->start, method, path, passed, &req, 0);

  // The exchange is the stream's, so its handlers hold the stream weakly.
  std::weak_ptr<Client> weak = weak_from_this();
  std::weak_ptr<httpStream> weakStream = sp;
  LocalExchangeHandler h;
  h.onHead = [weak, weakStream](Result<LocalResponseHead> head) {
    std::shared_ptr<Client> self = weak.lock();
    std::shared_ptr<httpStream> stream = weakStream.lock();
    if (self && stream) self->onLocalHead(stream, std::move(head));
  };
  h.onBodyWritten = [weak, weakStream](size_t n) {
    std::shared_ptr<Client> self = weak.lock();
    std::shared_ptr<httpStream> stream = weakStream.lock();
    if (self && stream) self->onBodyWritten(stream, n);
  };
  if (opts_.WaitLocalMs > 0) {
    h.onWaiting = [weak] {
      if (std::shared_ptr<Client> self = weak.lock()) self->onLocalWaiting();
    };
  }
  sp->exchange = deps_.Local->start(std::move(req), std::move(h));
}

void Client::onBodyWritten(const std::shared_ptr<httpStream>& sp, size_t n) {
  MutexLock lock(mu_);
  if (sp->finished || !countQueuedBody(sp)) return;
  send(encodeCredit(sp->sid, static_cast<uint32_t>(n)));
}

bool Client::countQueuedBody(const std::shared_ptr<httpStream>& sp) {
  size_t now = sp->exchange ? sp->exchange->bodyQueued() : 0;
  queuedBodies_ = queuedBodies_ - sp->bodyQueued + now;
  sp->bodyQueued = now;
  if (now > kMaxQueuedRequestBody || queuedBodies_ > kMaxQueuedRequestBodies) {
    resetHTTP(sp, 413, "request body sent past its credit", 413, HttpFailure::BodyOverrun);
    return false;
  }
  return true;
}

void Client::onReqBodyFrame(const Frame& f) {
  auto it = streams_.find(f.Sid);
  if (it == streams_.end()) return;
  auto* h = std::get_if<std::shared_ptr<httpStream>>(&it->second);
  if (h == nullptr || (*h)->finished || !(*h)->exchange) return;
  std::shared_ptr<httpStream> sp = *h;
  if (f.Type == kReqEnd) {
    sp->exchange->endBody();
    return;
  }
  // An empty piece adds nothing; only ReqEnd ends the body.
  if (f.Data.empty()) return;
  if (sp->captureId != 0) deps_.observer->onRequestBody(sp->captureId, f.Data);
  size_t taken = sp->exchange->writeBody(f.Data);
  if (!countQueuedBody(sp)) return;
  if (taken > 0) send(encodeCredit(sp->sid, static_cast<uint32_t>(taken)));
}

}  // namespace bgt
