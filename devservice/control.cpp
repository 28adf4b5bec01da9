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

// The types onMessage passes on to a stream. A frame of another type that decodes and comes after
// hello is dropped there without closing the connection.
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
  loop_.check();
  peer_ = std::move(peer);
}

WsHandlers ControlConn::handlers() {
  // The peer holds the connection alive until it reports the end.
  auto self = shared_from_this();
  // canRead and onPaused stay unset, so the control connection itself never asks its peer to pause
  // reading.
  WsHandlers h;
  h.onMessage = [self](std::string data, bool binary) { self->onMessage(std::move(data), binary); };
  h.onClose = [self](int code, std::string reason) { self->onClose(code, std::move(reason)); };
  h.onWritten = [self](size_t queued) { self->onWritten(queued); };
  h.onBatchEnd = [self] { self->onBatchEnd(); };
  return h;
}

// A dropped frame is not counted: both counters move only once the frame is sure to go to the
// peer.
void ControlConn::send(std::string frame) {
  loop_.check();
  if (silent_ || ended_ || closing_ || !peer_) return;
  ++framesOut_;
  core_.counters.add(core_.counters.framesOut);
  peer_->send(std::move(frame), true);
}

void ControlConn::sendText(std::string text) {
  loop_.check();
  if (silent_ || ended_ || closing_ || !peer_) return;
  peer_->send(std::move(text), false);
}

// Looks at neither silent_ nor closing_ and leaves framesOut_ alone. The flag is inverted because
// the peer asks for binary, not text.
void ControlConn::sendRaw(std::string bytes, bool text) {
  loop_.check();
  if (ended_ || !peer_) return;
  peer_->send(std::move(bytes), !text);
}

void ControlConn::goawayAndClose(std::string_view reason, int code, std::string_view closeText) {
  loop_.check();
  if (ended_ || closing_ || !peer_) return;
  closing_ = true;
  core_.log(fmt("burrowgate-devservice: tunnel %s: goaway %s, close %d %s", tunnelId_, reason, code,
                closeText));
  // Handed to the peer directly, since send() would drop it now that closing_ is set. This also
  // lets a silent connection say goaway.
  peer_->send(encodeGoaway(reason), true);
  peer_->close(code, closeReason(closeText));
}

void ControlConn::close(int code, std::string_view reason) {
  loop_.check();
  if (ended_ || closing_ || !peer_) return;
  closing_ = true;
  peer_->close(code, closeReason(reason));
}

// Still works after close() has set closing_, so a close under way can be ended at once. ended_ is
// left to onClose.
void ControlConn::cut() {
  loop_.check();
  if (ended_ || !peer_) return;
  peer_->cut();
}

void ControlConn::setSilent(bool on) {
  loop_.check();
  silent_ = on;
}

// Reads the fault settings anew, so a minClient changed during the delay counts. Whether and when
// to send is decided in onHello, not here. Setting ready_ is what lets openStream hand out ids.
void ControlConn::sendReady() {
  loop_.check();
  if (ended_ || closing_ || silent_ || !peer_) return;
  ReadySettings rs = core_.faults.ready();
  ready_ = true;
  ++framesOut_;
  // In the order the limits have always gone out in.
  nlohmann::ordered_json limits{{"maxBodyPiece", kMaxBodyPiece},
                                {"maxWsMessage", kMaxWsMessage},
                                {"requestBodyWindow", kInitialStreamWindow}};
  core_.counters.add(core_.counters.readySent);
  core_.counters.add(core_.counters.framesOut);
  peer_->send(encodeReady(tunnelId_, core_.tunnelURL(tunnelId_), &limits, rs.minClient), true);
}

uint32_t ControlConn::openStream(std::shared_ptr<StreamChannel> ch) {
  loop_.check();
  if (!ready_ || ended_ || closing_) return 0;
  uint32_t sid = nextSid_++;
  // 0 is the failure result of openStream, so it must not become an id: after 4294967295 the
  // counter wraps to 0 and goes on at 1.
  if (nextSid_ == 0) nextSid_ = 1;
  streams_[sid] = std::move(ch);
  core_.counters.add(core_.counters.streamsOpened);
  return sid;
}

// An unknown id does nothing. A stream closed from inside onFrame still gets its onBatchEnd,
// because touched_ holds it too.
void ControlConn::closeStream(uint32_t sid) {
  loop_.check();
  streams_.erase(sid);
}

// Neither onGone nor the waiting resume functions are called; they are just destroyed. There is no
// loop check because the loop has already ended.
void ControlConn::release() {
  ended_ = true;
  peer_.reset();
  streams_.clear();
  touched_.clear();
  drainWaiters_.clear();
}

bool ControlConn::ready() const {
  loop_.check();
  return ready_ && !ended_ && !closing_;
}

size_t ControlConn::queuedBytes() const {
  loop_.check();
  return peer_ ? peer_->queuedBytes() : 0;
}

void ControlConn::whenDrained(std::function<void()> resume) {
  loop_.check();
  // The bound is strict: half the limit is 4194304 bytes, so with exactly that many queued the
  // caller waits, and with 4194303 it resumes at once. onWritten uses the same test.
  if (ended_ || queuedBytes() < kControlQueueLimit / 2) {
    resume();
    return;
  }
  drainWaiters_.push_back(std::move(resume));
}

void ControlConn::onWritten(size_t queued) {
  if (!drainWaiters_.empty() && queued < kControlQueueLimit / 2) resumeWaiters();
}

void ControlConn::resumeWaiters() {
  // A resumed reader may queue more and wait again: take the list first.
  std::vector<std::function<void()>> waiters;
  waiters.swap(drainWaiters_);
  // Walking drainWaiters_ itself would break when a waiter calls whenDrained, as its push_back can
  // move the elements.
  for (auto& w : waiters) w();
}

json ControlConn::statusJson() const {
  loop_.check();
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
  core_.counters.add(core_.counters.protocolErrors);
  core_.log(
      fmt("burrowgate-devservice: tunnel %s: protocol error from client (%s)", tunnelId_, msg));
  // The prefix takes 16 of the 123 bytes, so at most 107 bytes of msg reach the client; the log
  // line above has it whole.
  close(1002, "protocol error: " + msg);
}

void ControlConn::onMessage(std::string data, bool binary) {
  loop_.check();
  if (!binary) {
    // A keepalive: answered with a text message unless told to stay silent.
    core_.counters.add(core_.counters.keepalives);
    sendText(std::string(kKeepaliveAnswer));
    return;
  }
  // Counted before decoding, while framesIn_ grows only after it, so an undecodable frame shows up
  // in the service's total but not in this connection's status.
  core_.counters.add(core_.counters.framesIn);
  Result<Frame> r = decodeFrame(data);
  if (!r) {
    protocolError(r.error().message());
    return;
  }
  const Frame& f = *r;
  ++framesIn_;
  if (f.Type == kHello) {
    if (hello_) {
      protocolError("second hello");
      return;
    }
    hello_ = true;
    helloClient_ = f.Client;
    helloVersion_ = f.Version;
    core_.counters.add(core_.counters.hellos);
    core_.noteHello(f.Client, f.Version);
    core_.log(
        fmt("burrowgate-devservice: tunnel %s: hello from %s %s", tunnelId_, f.Client, f.Version));
    onHello();
    return;
  }
  // Comes before the type filter, so before hello even a type that would later be ignored ends the
  // connection.
  if (!hello_) {
    protocolError(fmt("frame type 0x%x before hello", static_cast<unsigned>(f.Type)));
    return;
  }
  if (!isStreamFrameFromClient(f.Type)) return;  // service-only types: nothing to do
  // These totals are taken before the stream lookup, so they include frames for streams that have
  // already ended. Credit adds up the bytes granted, not the frames.
  if (f.Type == kRst) core_.counters.add(core_.counters.rstReceived);
  if (f.Type == kCredit) core_.counters.add(core_.counters.creditReceived, f.Bytes);
  if (f.Type == kResBody) core_.counters.add(core_.counters.resBodyBytes, f.Data.size());
  // Frames for streams that ended are normal (they crossed on the wire).
  auto it = streams_.find(f.Sid);
  if (it == streams_.end()) return;
  // Held for the call: the channel may close its stream from inside it.
  std::shared_ptr<StreamChannel> ch = it->second;
  ch->onFrame(f);
  // Only the last entry is compared, which keeps this cheap: frames for streams A, A, B, A leave
  // A, B, A in the list, so onBatchEnd of a channel must bear being called twice in a batch.
  if (touched_.empty() || touched_.back() != ch) touched_.push_back(std::move(ch));
}

void ControlConn::onBatchEnd() {
  std::vector<std::shared_ptr<StreamChannel>> touched;
  // Emptied before the calls, so the next read starts with a fresh list and the channels stay
  // alive until all were told.
  touched.swap(touched_);
  for (auto& ch : touched) ch->onBatchEnd();
}

void ControlConn::onHello() {
  ReadySettings rs = core_.faults.ready();
  if (!rs.send) {
    core_.log(fmt("burrowgate-devservice: tunnel %s: holding Ready back (admin)", tunnelId_));
    return;
  }
  if (rs.delayMs <= 0) {
    sendReady();
    return;
  }
  if (!peer_) return;
  // Weak, so a pending timer does not keep a finished connection alive. If the connection still
  // exists but has ended, sendReady returns early.
  std::weak_ptr<ControlConn> weak = shared_from_this();
  peer_->runAfter(std::chrono::milliseconds(rs.delayMs), [weak] {
    if (auto self = weak.lock()) self->sendReady();
  });
}

void ControlConn::onClose(int code, std::string reason) {
  loop_.check();
  std::map<uint32_t, std::shared_ptr<StreamChannel>> streams;
  // Set before anything is called: from here openStream returns 0 and sends are dropped. Swapping
  // the map out lets a channel call closeStream from onGone without disturbing the loop below.
  ended_ = true;
  streams.swap(streams_);
  // Break the cycle connection -> peer -> handlers -> connection.
  peer_.reset();
  core_.tunnels.detach(tunnelId_, this, code, reason);
  core_.log(fmt("burrowgate-devservice: tunnel %s: control connection %d closed (%d %s)", tunnelId_,
                static_cast<int>(serial_), code, reason));
  for (auto& [sid, ch] : streams) ch->onGone();
  // Runs whatever the queue held, so no reader stays paused for good. With ended_ set, a waiter
  // that calls whenDrained again is resumed at once instead of being stored.
  resumeWaiters();
}

}  // namespace bgt::devservice
