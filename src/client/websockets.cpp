// Visitor WebSockets: each WsOpen becomes a WebSocket of the client's own to
// the local server, opened on the loop; messages then pass both ways as WsData
// and the closing of either side is carried over as WsClose. WebSocket
// streams have no credit, so memory is bounded here instead: a local server
// that sends faster than the control connection drains is no longer read
// until it has drained, and a local server that reads slower than the
// service sends loses its stream.
#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/utf8.h"
#include "client/client.h"
#include "client/requests.h"
#include "platform/memory.h"

namespace bgt {

namespace {

constexpr auto kLocalWsHandshakeTimeout = std::chrono::seconds(8);
constexpr int64_t kLocalWsMaxMessage = 1048576;

// Local WebSockets opened since the allocator last gave memory back, past
// which the end of the last one gives it back.
constexpr int kTrimAfterWebSockets = 100;

// The local server's WebSocket address for a visitor's path.
std::string localWsURL(bool secure, const std::string& host, int port, const std::string& path) {
  std::string url = secure ? "wss://" : "ws://";
  url.append(joinHostPort(host, port));
  if (path.empty() || path[0] != '/') url.push_back('/');
  url.append(path);
  return url;
}

}  // namespace

void Client::onWsOpen(uint32_t sid, const std::string& path, const HeaderPairs& headers,
                      const std::vector<std::string>& protocols) {
  // A stream id names one stream: an old stream under this id ends first.
  endStreamSilently(sid);
  if (refuseStream(sid, "", path)) return;
  auto ws = std::make_shared<wsStream>();
  ws->sid = sid;
  ws->path = path;
  ws->start = deps_.clock->wallNow();
  streams_[sid] = ws;
  HeaderPairs withoutLogin;
  const HeaderPairs& passed = login_ ? (withoutLogin = withoutAuthorization(headers)) : headers;
  if (deps_.observer != nullptr) ws->captureId = deps_.observer->onWsOpen(ws->start, path, passed);
  if (login_ && !login_->admits(headers)) {
    // Refused before any local connection: the service answers the visitor
    // with the Rst's status.
    static constexpr char kEvent[] = "failed (401 unauthorized)";
    ws->closed = true;
    removeStream(sid, ws.get());
    send(encodeRst(sid, 401, kLoginPage.substr(0, kLoginPage.size() - 1)));
    logWs(*ws, kEvent);
    captureWsEnd(*ws, WsEndedBy::Tunnel, 0, kEvent);
    return;
  }

  ForwardedHeaders fwd = requestHeaders(opts_, passed);
  ConnectOptions o;
  o.Protocols = protocols;
  o.Headers = std::move(fwd.pairs);
  o.Host = std::move(fwd.host);
  o.Timeout = kLocalWsHandshakeTimeout;
  o.MaxMessage = kLocalWsMaxMessage;
  o.Timers = deps_.timers;
  o.Loop = deps_.loop;
  o.Tls = deps_.LocalTls;
  o.ServerName = opts_.UpstreamSNI;
  std::string url = localWsURL(opts_.UpstreamTLS, localHost_, opts_.Port, path);
  std::weak_ptr<Client> weak = weak_from_this();
  deps_.ConnectLocalWs(url, o, [weak, ws](Result<std::unique_ptr<WsConn>> opened) {
    if (std::shared_ptr<Client> self = weak.lock()) {
      self->onLocalWsOpened(ws, std::move(opened));
    } else if (opened.ok()) {
      (*opened)->Close(1001, "tunnel closed");
      (*opened)->Start([](std::string, bool) {}, [](int, std::string) {});
    }
  });
}

void Client::onLocalWsOpened(const std::shared_ptr<wsStream>& ws,
                             Result<std::unique_ptr<WsConn>> opened) {
  MutexLock lock(mu_);
  if (!opened.ok()) {
    if (ws->closed) return;
    ws->closed = true;
    removeStream(ws->sid, ws.get());
    const Error& err = opened.error();
    const Error* refused = findKind(err, ErrorKind::Handshake);
    std::string why = refused != nullptr ? fmt("HTTP %d", refused->status()) : errCode(err);
    if (refused == nullptr) diagnoseLocalFailure(err);
    send(encodeRst(ws->sid, 502, "local websocket failed: " + why));
    logWs(*ws, "failed (" + why + ")");
    captureWsEnd(*ws, WsEndedBy::Local, 0, "failed (" + why + ")");
    return;
  }
  std::shared_ptr<WsConn> conn(std::move(opened.value()));
  // The close handler holds the connection until it has ended, so that its
  // closing handshake runs whatever happens to the stream; it lets go once
  // called, which it is exactly once.
  auto keep = std::make_shared<std::shared_ptr<WsConn>>(conn);
  liveLocalWs_++;
  std::weak_ptr<Client> weak = weak_from_this();
  localWsSinceTrim_++;
  auto ended = [weak, keep] {
    keep->reset();
    if (std::shared_ptr<Client> self = weak.lock()) {
      MutexLock lock(self->mu_);
      self->liveLocalWs_--;
      self->localWsGone_.broadcast();
      // The last of a crowd of local WebSockets has gone: what they held
      // goes back to the system instead of staying with the process.
      if (self->liveLocalWs_ == 0 && self->localWsSinceTrim_ >= kTrimAfterWebSockets) {
        self->localWsSinceTrim_ = 0;
        platform::releaseFreedMemory();
      }
    }
  };
  auto onClosed = [ended](int, std::string) { ended(); };
  bool current = findWs(ws->sid) == ws;
  if (ws->closed || !current) {
    conn->Close(1001, "tunnel closed");
    conn->Start([](std::string, bool) {}, onClosed);
    return;
  }
  ws->local = conn;
  send(encodeWsAccept(ws->sid, conn->Protocol()));
  logWs(*ws, "101");
  if (ws->captureId != 0) deps_.observer->onWsAccepted(ws->captureId, deps_.clock->wallNow());
  std::weak_ptr<wsStream> weakWs = ws;
  conn->Start(
      [weak, weakWs](std::string data, bool binary) {
        std::shared_ptr<Client> self = weak.lock();
        std::shared_ptr<wsStream> stream = weakWs.lock();
        if (self && stream) self->onLocalWsMessage(stream, std::move(data), binary);
      },
      [weak, weakWs, ended](int code, std::string reason) {
        std::shared_ptr<Client> self = weak.lock();
        std::shared_ptr<wsStream> stream = weakWs.lock();
        if (self && stream) self->onLocalWsClose(stream, code, reason);
        ended();
      });
}

void Client::holdForControlRoom(const std::shared_ptr<wsStream>& ws) {
  if (!ws_ || !ws->local || ws_->QueuedBytes() <= kControlHighWater) return;
  ws->local->PauseReading();
  pausedLocalWs_.push_back(ws);
  awaitControlDrain();
}

void Client::awaitControlDrain() {
  if (!ws_ || drainWaitOn_ == ws_.get()) return;
  drainWaitOn_ = ws_.get();
  std::weak_ptr<Client> weak = weak_from_this();
  ws_->OnQueuedBelow(kControlHighWater / 2, [weak] {
    if (std::shared_ptr<Client> self = weak.lock()) self->onControlDrained();
  });
}

void Client::onControlDrained() {
  MutexLock lock(mu_);
  std::vector<std::weak_ptr<wsStream>> paused;
  paused.swap(pausedLocalWs_);
  std::map<uint32_t, std::shared_ptr<httpStream>> parked;
  parked.swap(parkedForRoom_);
  drainWaitOn_ = nullptr;
  for (const std::weak_ptr<wsStream>& w : paused) {
    std::shared_ptr<wsStream> ws = w.lock();
    if (ws && ws->local && !ws->closed) ws->local->ResumeReading();
  }
  for (auto& [sid, sp] : parked) {
    sp->parked = false;
    // A stream that finds the connection full again parks anew, and the
    // next drain resumes it.
    pumpRead(sp);
  }
}

void Client::onLocalWsMessage(const std::shared_ptr<wsStream>& ws, std::string data, bool binary) {
  MutexLock lock(mu_);
  if (ws->closed) return;
  if (data.size() > static_cast<size_t>(kLocalWsMaxMessage)) {
    // The stream ends through the close handler.
    if (ws->local) ws->local->Close(1009, "message too big");
    return;
  }
  std::string scratch;
  std::string_view text = binary ? std::string_view(data) : lossyUTF8(data, scratch);
  Result<std::string> frame = encodeWsData(ws->sid, text, binary);
  // A text message that grew past the limit through the repair is dropped.
  if (frame.ok()) send(*frame);
  if (ws->captureId != 0) deps_.observer->onWsMessage(ws->captureId, false, text.size());
  holdForControlRoom(ws);
}

void Client::onLocalWsClose(const std::shared_ptr<wsStream>& ws, int code,
                            const std::string& reason) {
  MutexLock lock(mu_);
  if (ws->closed) return;
  ws->closed = true;
  forgetLocalWsQueue(*ws);
  removeStream(ws->sid, ws.get());
  send(encodeWsClose(ws->sid, sendableCloseCode(code), reason));
  logWs(*ws, fmt("closed %d", code));
  captureWsEnd(*ws, WsEndedBy::Local, code, reason);
}

std::shared_ptr<wsStream> Client::findWs(uint32_t sid) const {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return nullptr;
  auto* w = std::get_if<std::shared_ptr<wsStream>>(&it->second);
  return w != nullptr ? *w : nullptr;
}

void Client::closeSlowWs(const std::shared_ptr<wsStream>& ws) {
  // The local server reads slower than the visitor sends, and nothing tells
  // the visitor to wait: the stream ends instead of growing.
  constexpr char kReason[] = "local server too slow";
  ws->closed = true;
  forgetLocalWsQueue(*ws);
  removeStream(ws->sid, ws.get());
  // Its queue would never drain, and a close frame would wait behind it: the
  // connection ends at once and its memory goes with it.
  ws->local->Abort();
  send(encodeWsClose(ws->sid, 1008, kReason));
  logWs(*ws, "closed 1008");
  captureWsEnd(*ws, WsEndedBy::Tunnel, 1008, kReason);
}

void Client::forgetLocalWsQueue(wsStream& ws) {
  localWsQueued_ -= std::min(localWsQueued_, ws.queuedSeen);
  ws.queuedSeen = 0;
}

void Client::countLocalWsQueue(const std::shared_ptr<wsStream>& ws) {
  forgetLocalWsQueue(*ws);
  ws->queuedSeen = ws->local->QueuedBytes();
  localWsQueued_ += ws->queuedSeen;
  if (localWsQueued_ <= kMaxLocalWsQueued) return;
  // The estimate misses what other connections have written since they were
  // last looked at: count exactly before closing anything.
  size_t total = 0;
  std::shared_ptr<wsStream> largest;
  for (auto& [sid, record] : streams_) {
    auto* w = std::get_if<std::shared_ptr<wsStream>>(&record);
    if (w == nullptr || !(*w)->local || (*w)->closed) continue;
    wsStream& other = **w;
    other.queuedSeen = other.local->QueuedBytes();
    total += other.queuedSeen;
    if (!largest || other.queuedSeen > largest->queuedSeen) largest = *w;
  }
  localWsQueued_ = total;
  if (total > kMaxLocalWsQueued && largest) closeSlowWs(largest);
}

void Client::onWsData(const Frame& f) {
  std::shared_ptr<wsStream> ws = findWs(f.Sid);
  if (!ws || !ws->local || ws->closed) return;
  // Past this much queued towards one local WebSocket connection, the stream
  // is closed rather than left to grow.
  constexpr size_t kLocalWsQueueLimit = size_t{16} << 20;
  if (ws->local->QueuedBytes() > kLocalWsQueueLimit) {
    closeSlowWs(ws);
    return;
  }
  std::string scratch;
  std::string_view data = f.Binary ? f.Data : lossyUTF8(f.Data, scratch);
  // A connection that is closing refuses; its close handler ends the stream.
  (void)ws->local->Send(data, f.Binary);
  if (ws->captureId != 0) deps_.observer->onWsMessage(ws->captureId, true, data.size());
  countLocalWsQueue(ws);
}

void Client::onWsClose(const Frame& f) {
  std::shared_ptr<wsStream> ws = findWs(f.Sid);
  if (!ws) return;
  ws->closed = true;
  forgetLocalWsQueue(*ws);
  streams_.erase(f.Sid);
  if (ws->local) ws->local->Close(sendableCloseCode(f.Code), f.Reason);
  logWs(*ws, fmt("closed %d", f.Code));
  captureWsEnd(*ws, WsEndedBy::Visitor, f.Code, f.Reason);
}

}  // namespace bgt
