// The control connection's WebSocket framing on the event loop.
//
// Reading: one read takes whatever the socket has (up to 256 KiB), and every
// whole frame in it is handled before the next read, so the writes its
// frames cause (Credit, frames for visitors) are queued together. Writing:
// frames are queued with their WebSocket header built beside the payload,
// and whatever is queued while a read's frames are handled (or while a
// sender holds the wire corked) leaves in one gathered write (one buffer for
// TLS, so that records are full).

#include "devservice/control_wire.h"

#include <cstring>
#include <deque>

#include "base/utf8.h"

namespace bgt::devservice {

namespace {

constexpr size_t kReadSize = 256 * 1024;
// How many queued frames one write takes at most (two buffers each).
constexpr size_t kMaxFramesPerWrite = 32;
// How long our close frame waits for the peer's answer before the
// connection is dropped.
constexpr auto kCloseWait = std::chrono::seconds(5);

enum : uint8_t { kOpCont = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10 };

// One frame queued for the peer: its header and its payload.
struct OutFrame {
  char head[10];
  uint8_t headLen = 0;
  bool isClose = false;
  std::string payload;
};

OutFrame outFrame(uint8_t opcode, std::string payload) {
  OutFrame f;
  f.head[0] = static_cast<char>(0x80 | opcode);
  uint64_t n = payload.size();
  if (n < 126) {
    f.head[1] = static_cast<char>(n);
    f.headLen = 2;
  } else if (n <= 0xFFFF) {
    f.head[1] = 126;
    f.head[2] = static_cast<char>(n >> 8);
    f.head[3] = static_cast<char>(n);
    f.headLen = 4;
  } else {
    f.head[1] = 127;
    for (int i = 0; i < 8; ++i) f.head[2 + i] = static_cast<char>(n >> (56 - 8 * i));
    f.headLen = 10;
  }
  f.isClose = opcode == kOpClose;
  f.payload = std::move(payload);
  return f;
}

std::string closePayload(int code, std::string_view reason) {
  if (code == 1005 || code == 1006 || code == 0) return {};
  std::string p;
  p += static_cast<char>((code >> 8) & 0xFF);
  p += static_cast<char>(code & 0xFF);
  p.append(closeReason(reason));
  return p;
}

template <class Stream>
class ControlWire : public WsPeer, public std::enable_shared_from_this<ControlWire<Stream>> {
 public:
  ControlWire(ServerContext& ctx, Stream stream, beast::flat_buffer pending, size_t maxMessage,
              std::shared_ptr<void> slot)
      : ctx_(ctx),
        stream_(std::move(stream)),
        in_(std::move(pending)),
        maxMessage_(maxMessage),
        slot_(std::move(slot)),
        closeTimer_(ctx.ioc) {
    liveId_ = ctx_.remember([this] { dropSocket(); });
  }
  ~ControlWire() override { ctx_.forget(liveId_); }

  void run(WsHandlers h) {
    h_ = std::move(h);
    beast::get_lowest_layer(stream_).expires_never();
    // Bytes that came with the handshake are frames already.
    if (in_.size() > 0) {
      auto self = this->shared_from_this();
      net::post(ctx_.ioc, [self] { self->onRead({}, 0); });
    } else {
      doRead();
    }
  }

  void send(std::string data, bool binary) override {
    ctx_.loop.check();
    if (closeQueued_ || done_) return;
    queue(outFrame(binary ? kOpBinary : kOpText, std::move(data)));
  }

  void close(int code, std::string reason) override {
    ctx_.loop.check();
    if (closeQueued_ || done_) return;
    ownCode_ = code;
    ownReason_ = reason;
    queueClose(code, reason);
  }

  void cut() override { dropSocket(); }

  void cork() override { ++cork_; }
  void uncork() override {
    if (--cork_ == 0) flush();
  }

  size_t queuedBytes() const override { return queued_; }

  void runAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto t = std::make_shared<net::steady_timer>(ctx_.ioc, delay);
    t->async_wait([t, fn = std::move(fn)](boost::system::error_code ec) {
      if (!ec) fn();
    });
  }

 private:
  void queue(OutFrame f) {
    queued_ += f.payload.size();
    out_.push_back(std::move(f));
    if (cork_ == 0) flush();
  }

  void queueClose(int code, std::string_view reason) {
    closeQueued_ = true;
    queue(outFrame(kOpClose, closePayload(code, reason)));
  }

  void flush() {
    if (writing_ || cork_ > 0 || out_.empty() || done_) return;
    writing_ = true;
    inFlight_ = std::min(out_.size(), kMaxFramesPerWrite);
    auto self = this->shared_from_this();
    auto done = [self](boost::system::error_code ec, size_t) { self->onWritten(ec); };
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      coalesced_.clear();
      for (size_t i = 0; i < inFlight_; ++i) {
        coalesced_.append(out_[i].head, out_[i].headLen).append(out_[i].payload);
      }
      net::async_write(stream_, net::buffer(coalesced_), std::move(done));
    } else {
      bufs_.clear();
      for (size_t i = 0; i < inFlight_; ++i) {
        bufs_.emplace_back(out_[i].head, out_[i].headLen);
        if (!out_[i].payload.empty()) bufs_.emplace_back(net::buffer(out_[i].payload));
      }
      net::async_write(stream_, bufs_, std::move(done));
    }
  }

  void onWritten(boost::system::error_code ec) {
    writing_ = false;
    bool closeWritten = false;
    for (size_t i = 0; i < inFlight_ && !out_.empty(); ++i) {
      queued_ -= out_.front().payload.size();
      closeWritten = closeWritten || out_.front().isClose;
      out_.pop_front();
    }
    inFlight_ = 0;
    if (ec) {
      finish(1006, {});
      return;
    }
    if (closeWritten) {
      closeSent_ = true;
      if (peerClosed_ || !reading_) {
        // The close handshake is complete, or nothing more will be read.
        finish(ownCode_ != 0 ? ownCode_ : 1006, ownReason_);
        return;
      }
      // Our close: the handlers hear of it now; the peer's answer ends the
      // connection, or the wait for it does.
      report(ownCode_, ownReason_);
      closeTimer_.expires_after(kCloseWait);
      std::weak_ptr<ControlWire> weak = this->weak_from_this();
      closeTimer_.async_wait([weak](boost::system::error_code e) {
        auto self = weak.lock();
        if (!e && self) self->dropSocket();
      });
    }
    if (h_.onWritten) h_.onWritten(queued_);
    flush();
  }

  void doRead() {
    if (done_) return;
    reading_ = true;
    auto self = this->shared_from_this();
    stream_.async_read_some(in_.prepare(kReadSize), [self](boost::system::error_code ec, size_t n) {
      self->in_.commit(n);
      self->onRead(ec, n);
    });
  }

  void onRead(boost::system::error_code ec, size_t) {
    reading_ = false;
    if (done_) return;
    // Whole frames first, also when the read ended in an error; what they
    // cause is written together once all are handled.
    auto self = this->shared_from_this();
    ++cork_;
    while (!done_ && !stopReading_ && parseFrame()) {
    }
    if (h_.onBatchEnd) h_.onBatchEnd();
    uncork();
    if (done_) return;
    if (ec) {
      finish(peerClosed_ && closeSent_ ? ownCodeOrPeer() : 1006, peerClosed_ ? peerReason_ : "");
      return;
    }
    if (stopReading_) {
      // After a protocol error or the peer's close, what follows is not read.
      if (closeSent_) finish(ownCodeOrPeer(), peerClosed_ ? peerReason_ : ownReason_);
      return;
    }
    doRead();
  }

  int ownCodeOrPeer() const { return ownCode_ != 0 ? ownCode_ : peerCode_; }

  // Handles the frame at the start of the input, if it is whole. Returns
  // false when it is not (or after an error).
  bool parseFrame() {
    const auto* p = static_cast<const uint8_t*>(in_.data().data());
    size_t avail = in_.size();
    if (avail < 2) return false;
    bool fin = p[0] & 0x80;
    uint8_t op = p[0] & 0x0F;
    bool masked = p[1] & 0x80;
    uint64_t len = p[1] & 0x7F;
    size_t hl = 2;
    if (len == 126) {
      if (avail < 4) return false;
      len = (uint64_t{p[2]} << 8) | p[3];
      hl = 4;
    } else if (len == 127) {
      if (avail < 10) return false;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      hl = 10;
    }
    if (p[0] & 0x70) return protocolError(1002, "reserved bits set");
    if (!masked) return protocolError(1002, "unmasked frame from the client");
    bool control = op >= 8;
    if (control) {
      if (op != kOpClose && op != kOpPing && op != kOpPong) return protocolError(1002, "bad opcode");
      if (!fin || len > 125) return protocolError(1002, "bad control frame");
    } else {
      if (op != kOpCont && op != kOpText && op != kOpBinary) {
        return protocolError(1002, "bad opcode");
      }
      if (op == kOpCont && !inMessage_) return protocolError(1002, "continuation without a message");
      if (op != kOpCont && inMessage_) return protocolError(1002, "message interrupted");
      if ((inMessage_ ? message_.size() : 0) + len > maxMessage_) {
        return protocolError(1009, "message too big");
      }
    }
    hl += 4;
    if (avail < hl + len) {
      // Room for the rest of the frame, so that the next read can take it.
      in_.reserve(hl + len - avail);
      return false;
    }
    const uint8_t* key = p + hl - 4;
    const char* src = reinterpret_cast<const char*>(p + hl);
    std::string payload;
    std::string* dst = &payload;
    if (!control && (inMessage_ || !fin)) dst = &message_;
    size_t base = dst->size();
    dst->resize(base + len);
    char* out = dst->data() + base;
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<char>(src[i] ^ key[i & 3]);
    in_.consume(hl + len);

    if (control) {
      handleControl(op, std::move(payload));
      return !done_;
    }
    if (op != kOpCont) messageBinary_ = op == kOpBinary;
    if (!fin) {
      inMessage_ = true;
      return true;
    }
    std::string message = dst == &message_ ? std::exchange(message_, {}) : std::move(payload);
    inMessage_ = false;
    if (!messageBinary_ && !utf8::valid(message)) {
      return protocolError(1007, "text message not UTF-8");
    }
    if (h_.onMessage && !closeQueued_) h_.onMessage(std::move(message), messageBinary_);
    return !done_;
  }

  void handleControl(uint8_t op, std::string payload) {
    if (op == kOpPing) {
      if (!closeQueued_) queue(outFrame(kOpPong, std::move(payload)));
      return;
    }
    if (op == kOpPong) return;
    // The peer's close.
    int code = 1005;
    std::string reason;
    if (payload.size() == 1) {
      protocolError(1002, "bad close frame");
      return;
    }
    if (payload.size() >= 2) {
      code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
      reason = lossyUTF8(std::string_view(payload).substr(2));
    }
    peerClosed_ = true;
    peerCode_ = code;
    peerReason_ = reason;
    stopReading_ = true;
    report(ownCode_ != 0 ? ownCode_ : code, ownCode_ != 0 ? ownReason_ : reason);
    if (!closeQueued_) {
      // Answer with the same code; the connection ends once it is written.
      queueClose(code, reason);
    } else if (closeSent_) {
      finish(ownCodeOrPeer(), reason);
    }
  }

  // Closes with `code` after a violation by the peer; nothing more is read.
  bool protocolError(int code, const char* reason) {
    stopReading_ = true;
    if (!closeQueued_) {
      ownCode_ = code;
      ownReason_ = code == 1002 ? std::string("protocol error: ") + reason : reason;
      queueClose(code, reason);
    }
    return false;
  }

  void dropSocket() { closeSocket(stream_); }

  // Tells the handlers how the session ended, once.
  void report(int code, std::string reason) {
    if (reported_) return;
    reported_ = true;
    auto h = std::move(h_);
    h_ = WsHandlers{};
    if (h.onClose) h.onClose(code, std::move(reason));
  }

  void finish(int code, std::string reason) {
    if (done_) return;
    done_ = true;
    closeTimer_.cancel();
    report(code, std::move(reason));
    dropSocket();
    if (!writing_) {
      out_.clear();
      queued_ = 0;
    }
  }

  ServerContext& ctx_;
  Stream stream_;
  beast::flat_buffer in_;
  const size_t maxMessage_;
  const std::shared_ptr<void> slot_;
  net::steady_timer closeTimer_;
  uint64_t liveId_ = 0;
  WsHandlers h_;

  // Reading.
  bool reading_ = false;
  bool stopReading_ = false;
  bool inMessage_ = false;
  bool messageBinary_ = false;
  std::string message_;  // a fragmented message so far

  // Writing.
  std::deque<OutFrame> out_;
  size_t queued_ = 0;
  size_t inFlight_ = 0;
  bool writing_ = false;
  int cork_ = 0;
  std::vector<net::const_buffer> bufs_;
  std::string coalesced_;

  // The end.
  bool closeQueued_ = false;
  bool closeSent_ = false;
  bool peerClosed_ = false;
  bool reported_ = false;
  bool done_ = false;
  int ownCode_ = 0;
  std::string ownReason_;
  int peerCode_ = 0;
  std::string peerReason_;
};

}  // namespace

template <class Stream>
void startControlWire(ServerContext& ctx, Stream stream, beast::flat_buffer pending,
                      size_t maxMessage, std::shared_ptr<void> slot,
                      const std::function<WsHandlers(std::shared_ptr<WsPeer>)>& handlers) {
  auto wire = std::make_shared<ControlWire<Stream>>(ctx, std::move(stream), std::move(pending),
                                                    maxMessage, std::move(slot));
  wire->run(handlers(wire));
}

template void startControlWire<PlainStream>(
    ServerContext&, PlainStream, beast::flat_buffer, size_t, std::shared_ptr<void>,
    const std::function<WsHandlers(std::shared_ptr<WsPeer>)>&);
template void startControlWire<TlsStream>(
    ServerContext&, TlsStream, beast::flat_buffer, size_t, std::shared_ptr<void>,
    const std::function<WsHandlers(std::shared_ptr<WsPeer>)>&);

}  // namespace bgt::devservice
