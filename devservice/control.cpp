// The service's end of a control connection.

#include "devservice/control.h"

#include "base/format.h"
#include "base/utf8.h"
#include "devservice/core.h"
#include "devservice/stream_relay.h"

namespace bgt::devservice {

namespace {

using json = nlohmann::json;

// What the service answers to each keepalive text message.
constexpr std::string_view kKeepaliveAnswer{"\0bg-pong", 8};

bool isStreamFrameFromClient(uint8_t type) {
  switch (type) {
    case kResHead:
    case kResBody:
    case kResEnd:
    case kWsAccept:
    case kWsData:
    case kWsClose:
    case kCredit:
    case kRst:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string closeReason(std::string_view reason) {
  // A close frame's payload is the code's two bytes and at most 123 more.
  return std::string(byteSlice(reason, 123));
}

ControlConn::ControlConn(Core& core, std::string tunnelId, uint64_t serial,
                         std::string clientVersion)
    : core_(core),
      tunnelId_(std::move(tunnelId)),
      serial_(serial),
      clientVersion_(std::move(clientVersion)) {}

void ControlConn::start(std::shared_ptr<WsPeer> peer) {
  MutexLock l(mu_);
  peer_ = std::move(peer);
}

WsHandlers ControlConn::handlers() {
  // The peer holds the connection alive until it reports the end.
  auto self = shared_from_this();
  WsHandlers h;
  h.onMessage = [self](std::string data, bool binary) { self->onMessage(std::move(data), binary); };
  h.onClose = [self](int code, std::string reason) { self->onClose(code, std::move(reason)); };
  return h;
}

void ControlConn::send(std::string frame) {
  std::shared_ptr<WsPeer> p;
  {
    MutexLock l(mu_);
    if (silent_ || ended_ || closing_ || !peer_) return;
    p = peer_;
    ++framesOut_;
  }
  core_.counters.framesOut.fetch_add(1, std::memory_order_relaxed);
  p->send(std::move(frame), true);
}

void ControlConn::sendText(std::string text) {
  std::shared_ptr<WsPeer> p;
  {
    MutexLock l(mu_);
    if (silent_ || ended_ || closing_ || !peer_) return;
    p = peer_;
  }
  p->send(std::move(text), false);
}

void ControlConn::sendRaw(std::string bytes, bool text) {
  std::shared_ptr<WsPeer> p;
  {
    MutexLock l(mu_);
    if (ended_ || !peer_) return;
    p = peer_;
  }
  p->send(std::move(bytes), !text);
}

void ControlConn::goawayAndClose(std::string_view reason, int code, std::string_view closeText) {
  std::shared_ptr<WsPeer> p;
  {
    MutexLock l(mu_);
    if (ended_ || closing_ || !peer_) return;
    closing_ = true;
    p = peer_;
  }
  core_.log(fmt("burrowgate-devservice: tunnel %s: goaway %s, close %d %s", tunnelId_, reason, code,
                closeText));
  p->send(encodeGoaway(reason), true);
  p->close(code, closeReason(closeText));
}

void ControlConn::close(int code, std::string_view reason) {
  std::shared_ptr<WsPeer> p;
  {
    MutexLock l(mu_);
    if (ended_ || closing_ || !peer_) return;
    closing_ = true;
    p = peer_;
  }
  p->close(code, closeReason(reason));
}

void ControlConn::cut() {
  std::shared_ptr<WsPeer> p;
  {
    MutexLock l(mu_);
    if (ended_ || !peer_) return;
    p = peer_;
  }
  p->cut();
}

void ControlConn::setSilent(bool on) {
  MutexLock l(mu_);
  silent_ = on;
}

void ControlConn::sendReady() {
  std::shared_ptr<WsPeer> p;
  Core::ReadySettings rs = core_.readySettings();
  {
    MutexLock l(mu_);
    if (ended_ || closing_ || silent_ || !peer_) return;
    ready_ = true;
    p = peer_;
    ++framesOut_;
  }
  json limits{{"requestBodyWindow", kRequestBodyWindow},
              {"maxBodyPiece", kMaxBodyPiece},
              {"maxWsMessage", kMaxWsMessage}};
  nlohmann::ordered_json olimits = nlohmann::ordered_json::parse(limits.dump());
  core_.counters.readySent.fetch_add(1, std::memory_order_relaxed);
  core_.counters.framesOut.fetch_add(1, std::memory_order_relaxed);
  p->send(encodeReady(tunnelId_, core_.tunnelURL(tunnelId_), &olimits, rs.minClient), true);
}

uint32_t ControlConn::openStream(std::shared_ptr<StreamChannel> ch) {
  MutexLock l(mu_);
  if (!ready_ || ended_ || closing_) return 0;
  uint32_t sid = nextSid_++;
  if (nextSid_ == 0) nextSid_ = 1;
  streams_[sid] = std::move(ch);
  core_.counters.streamsOpened.fetch_add(1, std::memory_order_relaxed);
  return sid;
}

void ControlConn::closeStream(uint32_t sid) {
  MutexLock l(mu_);
  streams_.erase(sid);
}

void ControlConn::release() {
  MutexLock l(mu_);
  ended_ = true;
  peer_.reset();
  streams_.clear();
}

bool ControlConn::ready() const {
  MutexLock l(mu_);
  return ready_ && !ended_ && !closing_;
}

size_t ControlConn::queuedBytes() const {
  std::shared_ptr<WsPeer> p;
  {
    MutexLock l(mu_);
    p = peer_;
  }
  return p ? p->queuedBytes() : 0;
}

json ControlConn::statusJson() const {
  MutexLock l(mu_);
  return json{{"serial", serial_},
              {"hello", hello_},
              {"client", helloClient_},
              {"version", helloVersion_},
              {"subprotocolVersion", clientVersion_},
              {"ready", ready_ && !ended_ && !closing_},
              {"silent", silent_},
              {"streams", streams_.size()},
              {"framesIn", framesIn_},
              {"framesOut", framesOut_}};
}

void ControlConn::protocolError(const std::string& msg) {
  core_.counters.protocolErrors.fetch_add(1, std::memory_order_relaxed);
  core_.log(
      fmt("burrowgate-devservice: tunnel %s: protocol error from client (%s)", tunnelId_, msg));
  close(1002, "protocol error: " + msg);
}

void ControlConn::onMessage(std::string data, bool binary) {
  if (!binary) {
    // A keepalive: answered with a text message unless told to stay silent.
    core_.counters.keepalives.fetch_add(1, std::memory_order_relaxed);
    sendText(std::string(kKeepaliveAnswer));
    return;
  }
  core_.counters.framesIn.fetch_add(1, std::memory_order_relaxed);
  Result<Frame> r = decodeFrame(data);
  if (!r) {
    protocolError(r.error().message());
    return;
  }
  const Frame& f = *r;
  bool hello;
  std::shared_ptr<StreamChannel> ch;
  {
    MutexLock l(mu_);
    ++framesIn_;
    hello = hello_;
    if (hello && f.Type != kHello) {
      auto it = streams_.find(f.Sid);
      if (it != streams_.end()) ch = it->second;
    }
  }
  if (f.Type == kHello) {
    if (hello) {
      protocolError("second hello");
      return;
    }
    {
      MutexLock l(mu_);
      hello_ = true;
      helloClient_ = f.Client;
      helloVersion_ = f.Version;
    }
    core_.counters.hellos.fetch_add(1, std::memory_order_relaxed);
    core_.noteHello(f.Client, f.Version);
    core_.log(
        fmt("burrowgate-devservice: tunnel %s: hello from %s %s", tunnelId_, f.Client, f.Version));
    onHello();
    return;
  }
  if (!hello) {
    protocolError(fmt("frame type 0x%x before hello", static_cast<unsigned>(f.Type)));
    return;
  }
  if (!isStreamFrameFromClient(f.Type)) return;  // service-only types: nothing to do
  if (f.Type == kRst) core_.counters.rstReceived.fetch_add(1, std::memory_order_relaxed);
  if (f.Type == kCredit) {
    core_.counters.creditReceived.fetch_add(f.Bytes, std::memory_order_relaxed);
  }
  if (f.Type == kResBody) {
    core_.counters.resBodyBytes.fetch_add(f.Data.size(), std::memory_order_relaxed);
  }
  // Frames for streams that ended are normal (they crossed on the wire).
  if (ch) ch->onFrame(f);
}

void ControlConn::onHello() {
  Core::ReadySettings rs = core_.readySettings();
  if (!rs.send) {
    core_.log(fmt("burrowgate-devservice: tunnel %s: holding Ready back (admin)", tunnelId_));
    return;
  }
  if (rs.delayMs <= 0) {
    sendReady();
    return;
  }
  std::shared_ptr<WsPeer> p;
  {
    MutexLock l(mu_);
    p = peer_;
  }
  if (!p) return;
  std::weak_ptr<ControlConn> weak = shared_from_this();
  p->runAfter(std::chrono::milliseconds(rs.delayMs), [weak] {
    if (auto self = weak.lock()) self->sendReady();
  });
}

void ControlConn::onClose(int code, std::string reason) {
  std::map<uint32_t, std::shared_ptr<StreamChannel>> streams;
  {
    MutexLock l(mu_);
    ended_ = true;
    streams.swap(streams_);
    // Break the cycle connection -> peer -> handlers -> connection.
    peer_.reset();
  }
  core_.detach(tunnelId_, this, code, reason);
  core_.log(fmt("burrowgate-devservice: tunnel %s: control connection %d closed (%d %s)", tunnelId_,
                static_cast<int>(serial_), code, reason));
  for (auto& [sid, ch] : streams) ch->onGone();
}

}  // namespace bgt::devservice
