// One exchange with a local server, on the loop. The request head waits for
// its connection and its framing (a probe may decide that a body of unknown
// length is empty); once both are there it goes out, with the first body
// bytes in the same write when they came with it. Body bytes go straight to
// the socket; only what it does not take at once is copied. The answer is
// read into the connection's buffer and parsed there; a body of known length
// or one delimited by the end of the connection is read straight into the
// caller's buffer.
#include "net/local_http.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "base/format.h"
#include "net/buf_reader.h"
#include "net/http1.h"

namespace bgt {

namespace {

// How long a connection whose request body is still being written when the
// answer ended may wait for those bytes before it is closed rather than
// reused.
constexpr auto kLastWriteWait = std::chrono::milliseconds(50);

// The line in front of a chunk of `n` bytes ("1a\r\n"), written into `out`;
// returns its length.
size_t chunkLine(size_t n, char (&out)[24]) {
  return static_cast<size_t>(std::snprintf(out, sizeof out, "%zx\r\n", n));
}

// True when `bytes` start like a TLS record: a handshake or an alert of
// TLS 1.0 to 1.3 (whose records all say 3.1 to 3.3), as a server that speaks
// TLS answers a plain request.
bool looksLikeTls(std::string_view bytes) {
  if (bytes.size() < 3) return false;
  const auto type = static_cast<unsigned char>(bytes[0]);
  const auto major = static_cast<unsigned char>(bytes[1]);
  const auto minor = static_cast<unsigned char>(bytes[2]);
  return (type == 0x15 || type == 0x16) && major == 3 && minor >= 1 && minor <= 4;
}

// The most buffers one write gathers.
constexpr size_t kMaxGather = 64;

// Request bytes waiting for the socket, kept in the pieces they were framed
// in (one per writeBody): appending never moves what is queued, so a queue of
// many MiB grows without copies; and a piece's body bytes count as written
// once the whole piece is.
class PieceQueue {
 public:
  struct Piece {
    std::string bytes;
    size_t body = 0;  // body bytes among them (the rest is framing)
  };

  bool empty() const { return pieces_.empty(); }
  size_t pieces() const { return pieces_.size(); }
  size_t body() const { return body_; }

  void push(std::string bytes, size_t body) {
    if (bytes.empty()) return;
    body_ += body;
    pieces_.push_back(Piece{std::move(bytes), body});
  }
  void pushFront(std::string bytes, size_t body) {
    if (bytes.empty()) return;
    dropOffset();
    body_ += body;
    pieces_.push_front(Piece{std::move(bytes), body});
  }
  void clear() {
    pieces_.clear();
    offset_ = 0;
    body_ = 0;
  }

  // Up to `max` pieces from the front as buffers (the first from where the
  // last partial write left it); returns how many, and their bytes in all.
  size_t gather(ConstBuf* out, size_t max, size_t& bytes) const {
    size_t count = 0;
    bytes = 0;
    for (const Piece& p : pieces_) {
      if (count == max) break;
      std::string_view v = p.bytes;
      if (count == 0) v.remove_prefix(offset_);
      out[count++] = ConstBuf{v.data(), v.size()};
      bytes += v.size();
    }
    return count;
  }

  // Drops the first `n` bytes; returns the body bytes of the pieces that
  // went whole.
  size_t consume(size_t n) {
    size_t done = 0;
    while (n > 0 && !pieces_.empty()) {
      Piece& first = pieces_.front();
      size_t left = first.bytes.size() - offset_;
      if (n < left) {
        offset_ += n;
        break;
      }
      n -= left;
      done += first.body;
      body_ -= first.body;
      pieces_.pop_front();
      offset_ = 0;
    }
    return done;
  }

  // Takes up to `max` pieces off the front, for a write that owns them.
  std::shared_ptr<std::vector<Piece>> takeFront(size_t max) {
    dropOffset();
    auto out = std::make_shared<std::vector<Piece>>();
    while (!pieces_.empty() && out->size() < max) {
      body_ -= pieces_.front().body;
      out->push_back(std::move(pieces_.front()));
      pieces_.pop_front();
    }
    return out;
  }

 private:
  // A partly written first piece loses its written bytes, so that the
  // queue's front starts at a piece's start again.
  void dropOffset() {
    if (offset_ == 0 || pieces_.empty()) return;
    pieces_.front().bytes.erase(0, offset_);
    offset_ = 0;
  }

  std::deque<Piece> pieces_;
  size_t offset_ = 0;
  size_t body_ = 0;
};

class ExchangeImpl final : public LocalExchange,
                           public std::enable_shared_from_this<ExchangeImpl> {
 public:
  ExchangeImpl(EventLoop& loop, std::shared_ptr<LocalPool> pool, SteadyDuration probeWait,
               SteadyDuration waitRefused, LocalRequest req, LocalExchangeHandler handler)
      : loop_(loop),
        pool_(std::move(pool)),
        probeWait_(probeWait),
        waitRefused_(waitRefused),
        req_(std::move(req)),
        h_(std::move(handler)) {}

  ~ExchangeImpl() override { close(); }

  void begin();
  // An invalid request: its head handler hears why, nothing is sent.
  void refuse(Error err) {
    headDelivered_ = true;
    deliverHead(std::move(err), true);
  }

  size_t writeBody(std::string_view data) override;
  void endBody() override;
  size_t bodyQueued() const override { return queued_.body() + writingBody_; }
  std::optional<Result<size_t>> readBody(char* dst, size_t n, ReadFn done) override;
  bool bodyComplete() const override { return headDelivered_ && parser_ && parser_->done(); }
  SteadyDuration waited() const override { return waited_; }
  void close() override;

 private:
  // Where the exchange stands with the request's head.
  enum class HeadState { Waiting, Pending, Written };

  void acquire();
  // A refused dial is tried again after a pause while the wait allows it;
  // false when the exchange gives up.
  bool waitForServer(const Error& err);
  void onConn(LocalConnPtr conn);
  void decideFraming(Framing f);
  // Writes the head (and whatever body bytes wait) once the connection and
  // the framing are known. `data`: body bytes of the caller's current
  // writeBody, written behind them without a copy when the socket takes
  // them; returns how many it took.
  size_t maybeSendHead(std::string_view data);
  // Gathers [head][queued][chunk line][data][CRLF] and writes what the
  // socket takes at once; copies the rest. Returns the body bytes of `data`
  // written at once.
  size_t writeGathered(std::string_view data);
  // Copies `data` behind the queued bytes, framed.
  void queueBody(std::string_view data);
  void startWrite();
  void onWritten(Status s);
  void report(size_t n, bool inCall);

  void startReading();
  void onHeadBytes(Result<size_t> got);
  void deliverHead(Result<LocalResponseHead> head, bool inCall);
  void fail(Error err, bool inCall);
  void failBody(Error err, bool inCall) {
    bodyErr_ = err;
    fail(std::move(err), inCall);
  }
  bool retry();

  // The body is complete: the connection goes back to the pool when it may.
  void finishBody();
  void release(bool reusable);
  Result<size_t> bodyError(const Error& err);
  void readChunkedMore(char* dst, size_t n, ReadFn done);

  EventLoop& loop_;
  std::shared_ptr<LocalPool> pool_;
  const SteadyDuration probeWait_;
  const SteadyDuration waitRefused_;
  LocalRequest req_;
  LocalExchangeHandler h_;
  bool over_ = false;

  // The request.
  Framing framing_ = Framing::Empty;
  bool framingKnown_ = false;
  EventLoop::TimerId probeTimer_ = 0;
  LocalPool::Ticket ticket_ = 0;
  bool acquiring_ = false;
  // The wait for a server that refused the dial.
  std::optional<SteadyTime> waitStart_;
  SteadyDuration nextPause_ = kWaitRefusedFirstPause;
  SteadyDuration waited_ = SteadyDuration::zero();
  EventLoop::TimerId waitTimer_ = 0;
  LocalConnPtr conn_;
  uint64_t readBefore_ = 0;  // the connection's bytes read when it came to this exchange
  int attempt_ = 0;
  HeadState head_ = HeadState::Waiting;
  bool headFlushPosted_ = false;
  std::string headText_;
  int64_t bodyGot_ = 0;      // body bytes the caller handed in
  bool bodyEnded_ = false;   // endBody came
  bool bodyAllOut_ = false;  // every byte (and the last chunk) was handed to the socket or queue
  PieceQueue queued_;         // framed bytes not yet written, behind the write in flight
  size_t writingBody_ = 0;    // body bytes of the write in flight
  bool writeBusy_ = false;
  bool headInWrite_ = false;  // the write in flight carries the end of the head
  std::optional<Error> bodyErr_;
  std::optional<Error> writeErr_;
  size_t reportPending_ = 0;
  bool reportPosted_ = false;

  // The answer.
  std::optional<HttpResponseParser> parser_;
  bool headDelivered_ = false;
  bool keepAlive_ = false;
  bool complete_ = false;
  bool released_ = false;
  EventLoop::TimerId lastWriteTimer_ = 0;
};

void ExchangeImpl::begin() {
  framing_ = requestFraming(req_);
  bool probes = req_.BodyKind == LocalBodyKind::Unknown && probesBody(req_.Method);
  framingKnown_ = !probes;
  if (framing_ == Framing::Empty || (framing_ == Framing::Length && req_.ContentLength == 0)) {
    bodyAllOut_ = true;
  }
  if (probes) {
    // Give the body a moment to show whether it is empty: such a request
    // then goes out without body and without chunked framing. Its end
    // usually came with its head, in the same read: the timer is armed only
    // when this turn of the loop did not bring it, which spares two timer
    // system calls on most requests.
    std::weak_ptr<ExchangeImpl> weak = weak_from_this();
    loop_.post([weak] {
      auto self = weak.lock();
      if (!self || self->over_ || self->framingKnown_) return;
      self->probeTimer_ = self->loop_.after(self->probeWait_, [weak] {
        if (auto self = weak.lock()) {
          self->probeTimer_ = 0;
          if (!self->framingKnown_) self->decideFraming(Framing::Chunked);
          (void)self->maybeSendHead({});
        }
      });
    });
  }
  acquire();
}

void ExchangeImpl::acquire() {
  acquiring_ = true;
  std::weak_ptr<ExchangeImpl> weak = weak_from_this();
  auto done = [weak](Result<LocalConnPtr> got) {
    // An exchange cancels its wait when it ends: this one is still on.
    auto self = weak.lock();
    if (!self || self->over_) return;
    self->acquiring_ = false;
    if (!got.ok()) {
      if (!self->waitForServer(got.error())) self->fail(got.error(), false);
      return;
    }
    self->onConn(std::move(*got));
  };
  if (LocalConnPtr c = pool_->acquire(req_.DialHost, req_.DialPort, std::move(done), ticket_)) {
    acquiring_ = false;
    onConn(std::move(c));
  }
}

bool ExchangeImpl::waitForServer(const Error& err) {
  if (waitRefused_ <= SteadyDuration::zero() || findKind(err, ErrorKind::Refused) == nullptr) {
    return false;
  }
  const SteadyTime now = loop_.clock().now();
  const bool first = !waitStart_;
  if (first) waitStart_ = now;
  waited_ = now - *waitStart_;
  const SteadyDuration left = waitRefused_ - waited_;
  if (left <= SteadyDuration::zero()) return false;
  // The last pause ends with the wait, so that the last dial comes at its
  // end and the exchange gives up on time.
  const SteadyDuration pause = std::min(nextPause_, left);
  nextPause_ = std::min(nextPause_ * 2, kWaitRefusedMaxPause);
  std::weak_ptr<ExchangeImpl> weak = weak_from_this();
  waitTimer_ = loop_.after(pause, [weak] {
    auto self = weak.lock();
    if (!self || self->over_) return;
    self->waitTimer_ = 0;
    self->acquire();
  });
  // Told once the next dial is set up, so that the owner may close the
  // exchange from the handler.
  if (first && h_.onWaiting) {
    auto fn = h_.onWaiting;
    fn();
  }
  return true;
}

void ExchangeImpl::onConn(LocalConnPtr conn) {
  if (waitStart_) waited_ = loop_.clock().now() - *waitStart_;
  conn_ = std::move(conn);
  readBefore_ = conn_->bytesRead;
  parser_.emplace(req_.Method == "HEAD");
  startReading();
  (void)maybeSendHead({});
}

void ExchangeImpl::decideFraming(Framing f) {
  framing_ = f;
  framingKnown_ = true;
  if (f == Framing::Empty) bodyAllOut_ = true;
  if (probeTimer_ != 0) {
    loop_.cancel(probeTimer_);
    probeTimer_ = 0;
  }
}

size_t ExchangeImpl::maybeSendHead(std::string_view data) {
  if (over_ || !conn_ || !framingKnown_ || head_ == HeadState::Written) return 0;
  if (head_ == HeadState::Waiting) {
    headText_ = requestHead(req_, framing_);
    head_ = HeadState::Pending;
  }
  // A head whose body is still to come waits to the end of this turn of the
  // loop, so that body bytes that arrived with it go out in the same write.
  bool bodyMayFollow = !bodyAllOut_ && queued_.empty() && data.empty() && !bodyEnded_;
  if (bodyMayFollow && !headFlushPosted_) {
    headFlushPosted_ = true;
    std::weak_ptr<ExchangeImpl> weak = weak_from_this();
    loop_.post([weak] {
      if (auto self = weak.lock()) {
        self->headFlushPosted_ = false;
        if (!self->over_ && self->head_ == HeadState::Pending) (void)self->writeGathered({});
      }
    });
    return 0;
  }
  if (bodyMayFollow) return 0;
  return writeGathered(data);
}

size_t ExchangeImpl::writeGathered(std::string_view data) {
  if (writeBusy_) {
    // Behind the write in flight: everything waits, copied.
    queueBody(data);
    return 0;
  }
  // The pieces: the head when it has not gone, the queued bytes, and the
  // caller's bytes framed.
  const bool withHead = head_ == HeadState::Pending;
  ConstBuf bufs[kMaxGather + 4];
  size_t count = 0;
  auto add = [&](std::string_view piece) {
    if (!piece.empty()) bufs[count++] = ConstBuf{piece.data(), piece.size()};
  };
  if (withHead) add(headText_);
  size_t queuedBytes = 0;
  size_t gathered = queued_.gather(bufs + count, kMaxGather, queuedBytes);
  count += gathered;
  if (gathered < queued_.pieces()) {
    // More waits than one write gathers: the caller's bytes go behind it.
    queueBody(data);
    data = {};
  }
  char line[24];
  size_t chunkLen = 0;
  if (!data.empty() && framing_ == Framing::Chunked) chunkLen = chunkLine(data.size(), line);
  add(std::string_view(line, chunkLen));
  add(data);
  if (chunkLen > 0) add("\r\n");
  size_t total = 0;
  for (size_t i = 0; i < count; i++) total += bufs[i].size;
  size_t n = total == 0 ? 0 : conn_->stream().writeNow(bufs, count);
  if (withHead) head_ = HeadState::Written;  // in the socket, or queued to follow
  // Split what was written from what is left, piece by piece.
  size_t left = n;
  auto take = [&](size_t len) {
    size_t k = std::min(left, len);
    left -= k;
    return k;
  };
  const size_t headLen = withHead ? headText_.size() : 0;
  size_t hk = take(headLen);
  bool headDone = hk == headLen;
  size_t bodyOfQueuedWritten = queued_.consume(take(queuedBytes));
  size_t ck = take(chunkLen);
  size_t dk = take(data.size());
  size_t tk = chunkLen > 0 ? take(2) : 0;
  if (dk < data.size() || (chunkLen > 0 && tk < 2)) {
    std::string rest(line + ck, chunkLen - ck);
    rest.append(data.substr(dk));
    if (chunkLen > 0) rest.append(std::string_view("\r\n").substr(tk));
    queued_.push(std::move(rest), data.size() - dk);
  }
  if (!headDone) queued_.pushFront(headText_.substr(hk), 0);
  headInWrite_ = !headDone;
  if (bodyOfQueuedWritten > 0) report(bodyOfQueuedWritten, true);
  if (!queued_.empty()) startWrite();
  return dk;
}

void ExchangeImpl::queueBody(std::string_view data) {
  if (data.empty()) return;
  std::string piece;
  if (framing_ == Framing::Chunked) {
    char line[24];
    size_t len = chunkLine(data.size(), line);
    piece.reserve(len + data.size() + 2);
    piece.append(line, len);
  }
  piece.append(data);
  if (framing_ == Framing::Chunked) piece.append("\r\n");
  queued_.push(std::move(piece), data.size());
}

void ExchangeImpl::startWrite() {
  if (writeBusy_ || queued_.empty() || !conn_) return;
  writeBusy_ = true;
  // The write owns its pieces until it ends, whatever happens to the
  // exchange meanwhile.
  std::shared_ptr<std::vector<PieceQueue::Piece>> pieces = queued_.takeFront(kMaxGather);
  ConstBuf bufs[kMaxGather];
  size_t count = 0;
  writingBody_ = 0;
  for (const PieceQueue::Piece& p : *pieces) {
    bufs[count++] = ConstBuf{p.bytes.data(), p.bytes.size()};
    writingBody_ += p.body;
  }
  std::weak_ptr<ExchangeImpl> weak = weak_from_this();
  LocalConnPtr keep = conn_;
  conn_->stream().write(bufs, count, [weak, keep, pieces](Status s) {
    if (auto self = weak.lock()) {
      if (self->conn_ == keep) self->onWritten(std::move(s));
    }
  });
}

void ExchangeImpl::onWritten(Status s) {
  writeBusy_ = false;
  size_t body = writingBody_;
  writingBody_ = 0;
  if (!s.ok()) {
    if (headInWrite_) {
      headInWrite_ = false;
      // The head did not go whole: there is no request to answer.
      if (!headDelivered_) {
        if (retry()) return;
        fail(s.error().wrap("writing the request"), false);
        return;
      }
    }
    // The server took no more of the body (it closed the connection, or
    // answered and stopped reading). The answer may still be there to read.
    writeErr_ = s.error().wrap("writing the request body");
    queued_.clear();
    return;
  }
  headInWrite_ = false;
  if (body > 0) report(body, false);
  if (!queued_.empty()) {
    startWrite();
    return;
  }
  if (complete_ && !released_) {
    // The answer ended while the last body bytes were on their way.
    release(true);
  }
}

void ExchangeImpl::report(size_t n, bool inCall) {
  if (over_ || !h_.onBodyWritten) return;
  if (!inCall) {
    // The handler may close the exchange, which drops the handler: call a
    // copy.
    auto fn = h_.onBodyWritten;
    fn(n);
    return;
  }
  reportPending_ += n;
  if (reportPosted_) return;
  reportPosted_ = true;
  std::weak_ptr<ExchangeImpl> weak = weak_from_this();
  loop_.post([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->reportPosted_ = false;
    size_t k = self->reportPending_;
    self->reportPending_ = 0;
    if (self->over_ || k == 0 || !self->h_.onBodyWritten) return;
    auto fn = self->h_.onBodyWritten;
    fn(k);
  });
}

size_t ExchangeImpl::writeBody(std::string_view data) {
  if (over_ || bodyErr_ || bodyEnded_ || data.empty()) return data.size();
  // Nobody reads it any more.
  if (complete_ || writeErr_ || released_) return data.size();
  if (!framingKnown_) decideFraming(Framing::Chunked);
  if (framing_ == Framing::Empty) return data.size();
  bool tooLong = false;
  if (framing_ == Framing::Length) {
    int64_t room = req_.ContentLength - bodyGot_;
    if (static_cast<int64_t>(data.size()) > room) {
      data = data.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
      tooLong = true;
    }
    if (bodyGot_ + static_cast<int64_t>(data.size()) == req_.ContentLength) bodyAllOut_ = true;
  }
  bodyGot_ += static_cast<int64_t>(data.size());
  size_t taken = 0;
  if (conn_ && head_ != HeadState::Written) {
    taken = maybeSendHead(data);
    // The head waits for its framing or connection: so do the bytes.
    if (head_ != HeadState::Written) queueBody(data);
  } else if (conn_) {
    taken = writeGathered(data);
  } else {
    queueBody(data);
  }
  if (tooLong) {
    failBody(Error(fmt("request body: longer than its length of %d bytes", req_.ContentLength)),
             true);
  }
  return taken;
}

void ExchangeImpl::endBody() {
  if (over_ || bodyEnded_) return;
  bodyEnded_ = true;
  if (released_) return;  // the exchange is done with its connection
  if (!framingKnown_) {
    // The body ended empty while the probe waited.
    decideFraming(bodyGot_ == 0 ? Framing::Empty : Framing::Chunked);
  }
  if (framing_ == Framing::Length && bodyGot_ < req_.ContentLength && !bodyErr_) {
    failBody(Error(fmt("request body: ended after %d of %d bytes", bodyGot_, req_.ContentLength)),
             true);
    return;
  }
  if (framing_ == Framing::Chunked) {
    bodyAllOut_ = true;
    if (conn_ && head_ == HeadState::Written && !writeBusy_ && queued_.empty()) {
      ConstBuf b{"0\r\n\r\n", 5};
      size_t n = conn_->stream().writeNow(&b, 1);
      if (n < 5) {
        queued_.push(std::string(std::string_view("0\r\n\r\n").substr(n)), 0);
        startWrite();
      }
    } else {
      queued_.push("0\r\n\r\n", 0);
      if (conn_ && head_ == HeadState::Written) startWrite();
    }
  }
  bodyAllOut_ = true;
  (void)maybeSendHead({});
}

void ExchangeImpl::startReading() {
  std::weak_ptr<ExchangeImpl> weak = weak_from_this();
  LocalConn* raw = conn_.get();
  conn_->onRead = [weak, raw](Result<size_t> got) {
    auto self = weak.lock();
    if (!self || self->over_ || self->conn_.get() != raw) return;
    self->onHeadBytes(std::move(got));
  };
  conn_->readMore();
}

void ExchangeImpl::onHeadBytes(Result<size_t> got) {
  if (headDelivered_) return;
  if (!got.ok() || *got == 0) {
    Error err = got.ok() ? unexpectedEof() : got.error();
    if (retry()) return;
    fail(err.wrap("reading the response"), false);
    return;
  }
  // An answer starts with "HTTP/": a TLS record instead is a server that
  // speaks https, which is worth saying in so many words.
  if (looksLikeTls(conn_->buffered())) {
    fail(Error("reading the response: the server answered with TLS", ErrorKind::TlsAnswer), false);
    return;
  }
  std::optional<HttpResponseHead> head;
  Result<size_t> used = parser_->feedHead(conn_->buffered(), head);
  if (!used.ok()) {
    fail(used.error().wrap("reading the response"), false);
    return;
  }
  conn_->consume(*used);
  if (!head) {
    if (parser_->headTooLong(conn_->buffered()) || conn_->full()) {
      fail(Error("reading the response: malformed HTTP response: header limit exceeded"), false);
      return;
    }
    conn_->readMore();
    return;
  }
  if (bodyErr_) {
    fail(*bodyErr_, false);
    return;
  }
  // A switch of protocols was never asked for; the connection is not HTTP
  // any more.
  keepAlive_ = head->KeepAlive && !requestSaysClose(req_) && head->Status != 101;
  LocalResponseHead out;
  out.Status = head->Status;
  out.Reason = std::move(head->Reason);
  out.Headers.reserve(head->Headers.size());
  for (auto& kv : head->Headers) out.Headers.emplace_back(std::move(kv.first), std::move(kv.second));
  out.Chunked = head->Framing == BodyFraming::Chunked;
  if (head->Framing == BodyFraming::Length) out.ContentLength = static_cast<int64_t>(head->ContentLength);
  if (head->Framing == BodyFraming::None) {
    out.ContentLength = 0;
    out.NoBody = true;
  }
  conn_->onRead = nullptr;
  headDelivered_ = true;
  // An answer without body is complete with its head: the connection goes
  // back before the owner hears of it, so that closing the exchange from
  // the handler does not close a connection fit for reuse.
  if (parser_->done()) finishBody();
  deliverHead(std::move(out), false);
}

bool ExchangeImpl::retry() {
  // A kept connection that the server closed as the request went out gives
  // no answer at all; the request goes once more on a new connection if
  // none of its body went yet.
  if (attempt_ > 0 || !conn_ || !conn_->reused || bodyGot_ > 0 || headDelivered_ || bodyErr_) {
    return false;
  }
  if (conn_->bytesRead != readBefore_) return false;
  attempt_++;
  LocalConnPtr old = std::move(conn_);
  writeBusy_ = false;
  headInWrite_ = false;
  writingBody_ = 0;
  queued_.clear();
  // An ended chunked body had nothing but its last chunk queued; the new
  // connection needs it as much.
  if (framing_ == Framing::Chunked && bodyEnded_) queued_.push("0\r\n\r\n", 0);
  head_ = HeadState::Waiting;
  pool_->release(std::move(old), false);
  acquire();
  return true;
}

void ExchangeImpl::deliverHead(Result<LocalResponseHead> head, bool inCall) {
  if (over_ || !h_.onHead) return;
  if (!inCall) {
    auto fn = h_.onHead;
    fn(std::move(head));
    return;
  }
  std::weak_ptr<ExchangeImpl> weak = weak_from_this();
  loop_.post([weak, head = std::move(head)]() mutable {
    auto self = weak.lock();
    if (!self || self->over_ || !self->h_.onHead) return;
    auto fn = self->h_.onHead;
    fn(std::move(head));
  });
}

void ExchangeImpl::fail(Error err, bool inCall) {
  if (conn_) conn_->stream().shutdown();
  // Nothing of a failed request goes out: a connection still to come stays
  // the pool's.
  if (acquiring_) {
    pool_->cancel(ticket_);
    acquiring_ = false;
  }
  if (!headDelivered_) {
    headDelivered_ = true;
    deliverHead(std::move(err), inCall);
  }
}

void ExchangeImpl::finishBody() {
  if (complete_) return;
  complete_ = true;
  bool reusable = keepAlive_ && bodyAllOut_ && !bodyErr_ && !writeErr_;
  if (reusable && (writeBusy_ || !queued_.empty())) {
    // The last request body bytes are still on their way: give them a
    // moment, then close rather than hold the answer's connection.
    std::weak_ptr<ExchangeImpl> weak = weak_from_this();
    lastWriteTimer_ = loop_.after(kLastWriteWait, [weak] {
      if (auto self = weak.lock()) {
        self->lastWriteTimer_ = 0;
        if (!self->released_) self->release(false);
      }
    });
    return;
  }
  release(reusable);
}

void ExchangeImpl::release(bool reusable) {
  if (released_ || !conn_) return;
  released_ = true;
  if (lastWriteTimer_ != 0) {
    loop_.cancel(lastWriteTimer_);
    lastWriteTimer_ = 0;
  }
  conn_->onRead = nullptr;
  LocalConnPtr c = std::move(conn_);
  pool_->release(std::move(c), reusable);
  // Body bytes still queued have nowhere to go now; an owner that waits for
  // them to drain must not wait for ever. (A write in flight ends with the
  // connection; its pieces stay until then.)
  queued_.clear();
  writingBody_ = 0;
}

Result<size_t> ExchangeImpl::bodyError(const Error& err) {
  Error e = bodyErr_ ? *bodyErr_ : err.wrap("reading the response body");
  bodyErr_ = e;
  if (conn_) conn_->stream().shutdown();
  release(false);
  return e;
}

std::optional<Result<size_t>> ExchangeImpl::readBody(char* dst, size_t n, ReadFn done) {
  if (bodyErr_) return Result<size_t>(*bodyErr_);
  if (!parser_ || !headDelivered_ || parser_->done() || n == 0) return Result<size_t>(size_t{0});
  if (!conn_) return Result<size_t>(Error("read on closed response body"));
  n = std::min(n, kMaxBodyRead);
  std::weak_ptr<ExchangeImpl> weak = weak_from_this();
  LocalConnPtr keep = conn_;
  switch (parser_->framing()) {
    case BodyFraming::None:
      return Result<size_t>(size_t{0});
    case BodyFraming::Length:
    case BodyFraming::Close: {
      const bool length = parser_->framing() == BodyFraming::Length;
      if (length) n = static_cast<size_t>(std::min<uint64_t>(n, parser_->left()));
      std::string_view have = conn_->buffered();
      if (!have.empty()) {
        size_t k = std::min(n, have.size());
        std::memcpy(dst, have.data(), k);
        conn_->consume(k);
        if (length) parser_->took(k);
        if (parser_->done()) finishBody();
        return Result<size_t>(k);
      }
      conn_->stream().readSome(dst, n, [weak, keep, length, done](Result<size_t> got) {
        auto self = weak.lock();
        if (!self || self->over_ || self->conn_ != keep) return;
        if (!got.ok()) {
          done(self->bodyError(got.error()));
          return;
        }
        if (*got == 0) {
          if (length) {
            done(self->bodyError(unexpectedEof()));
            return;
          }
          self->parser_->markDone();
          self->finishBody();
          done(size_t{0});
          return;
        }
        self->conn_->bytesRead += *got;
        if (length) self->parser_->took(*got);
        if (self->parser_->done()) self->finishBody();
        done(*got);
      });
      return std::nullopt;
    }
    case BodyFraming::Chunked: {
      Result<HttpResponseParser::Decoded> d = parser_->feedChunked(conn_->buffered(), dst, n);
      if (!d.ok()) return bodyError(d.error());
      conn_->consume(d->consumed);
      if (d->produced > 0 || parser_->done()) {
        if (parser_->done()) finishBody();
        return Result<size_t>(d->produced);
      }
      readChunkedMore(dst, n, std::move(done));
      return std::nullopt;
    }
  }
  return Result<size_t>(size_t{0});
}

void ExchangeImpl::readChunkedMore(char* dst, size_t n, ReadFn done) {
  if (conn_->full()) {
    done(bodyError(Error("malformed HTTP response: chunk line too long")));
    return;
  }
  // Room for the piece asked for and its chunk lines, no more: bytes read
  // ahead wait in memory.
  conn_->reserve(n + 64);
  std::weak_ptr<ExchangeImpl> weak = weak_from_this();
  LocalConn* raw = conn_.get();
  conn_->onRead = [weak, raw, dst, n, done](Result<size_t> got) {
    auto self = weak.lock();
    if (!self || self->over_ || self->conn_.get() != raw) return;
    self->conn_->onRead = nullptr;
    if (!got.ok()) {
      done(self->bodyError(got.error()));
      return;
    }
    if (*got == 0) {
      done(self->bodyError(unexpectedEof()));
      return;
    }
    std::optional<Result<size_t>> r = self->readBody(dst, n, done);
    if (r) done(std::move(*r));
  };
  conn_->readMore();
}

void ExchangeImpl::close() {
  if (over_) return;
  over_ = true;
  h_ = {};
  if (probeTimer_ != 0) {
    loop_.cancel(probeTimer_);
    probeTimer_ = 0;
  }
  if (waitTimer_ != 0) {
    loop_.cancel(waitTimer_);
    waitTimer_ = 0;
  }
  if (acquiring_) {
    pool_->cancel(ticket_);
    acquiring_ = false;
  }
  if (conn_ && !released_) {
    conn_->stream().shutdown();
    release(false);
  }
}

class TransportImpl final : public LocalTransport {
 public:
  TransportImpl(EventLoop& loop, LocalTransportOptions opts)
      : loop_(loop),
        opts_(opts),
        pool_(std::make_shared<LocalPool>(
            loop, opts.Pool, LocalPoolTls{opts.Tls, opts.ServerName, opts.TlsHandshakeTimeout})) {}
  ~TransportImpl() override { pool_->closeAll(); }

  std::shared_ptr<LocalExchange> start(LocalRequest req, LocalExchangeHandler handler) override {
    loop_.assertOnLoop();
    Status valid = validateLocalRequest(req);
    auto x = std::make_shared<ExchangeImpl>(loop_, pool_, opts_.BodyProbeWait, opts_.WaitRefused,
                                            std::move(req), std::move(handler));
    if (!valid.ok()) {
      x->refuse(valid.error());
      return x;
    }
    x->begin();
    return x;
  }
  size_t idleCount() const override { return pool_->idleCount(); }
  EventLoop& loop() const override { return loop_; }

 private:
  EventLoop& loop_;
  const LocalTransportOptions opts_;
  std::shared_ptr<LocalPool> pool_;
};

}  // namespace

std::unique_ptr<LocalTransport> LocalTransport::make(EventLoop& loop,
                                                     LocalTransportOptions options) {
  return std::make_unique<TransportImpl>(loop, std::move(options));
}

}  // namespace bgt
