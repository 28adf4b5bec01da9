// The public listener: visitor HTTP requests and WebSocket upgrades become
// streams on the tunnel's control connection.
//
// Each visitor connection has its own thread with blocking sockets; the control
// connection's reader only queues into a stream's channel, so a slow or stalled
// visitor never holds up the other streams. Response bodies are granted back to
// the client with Credit once the visitor's socket took them, so a slow visitor
// slows the client down instead of filling memory here.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>

#include "base/format.h"
#include "devservice/server_internal.h"

namespace bgt::devservice {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kRequestWindow = 262144;   // unacknowledged request body per stream
constexpr int64_t kResponseWindow = 262144;  // response body the client may send ahead
constexpr auto kAnswerTimeout = std::chrono::minutes(5);
constexpr auto kWsAcceptTimeout = std::chrono::seconds(30);
constexpr size_t kWsQueueLimit = 16 * 1024 * 1024;      // towards one visitor
constexpr size_t kControlQueueLimit = 8 * 1024 * 1024;  // before visitor reads pause

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                     std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A header value safe to write: no CR, LF, NUL or other control bytes but tab.
bool safeValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool hopByHop(const std::string& lowerName) {
  static const char* const names[] = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding",
      "upgrade",    "te",         "trailer"};
  for (const char* n : names) {
    if (lowerName == n) return true;
  }
  return false;
}

// Close codes that can go out in a close frame; the others become 1000.
int sendableCode(int code) {
  if ((code >= 1000 && code <= 1004) || (code >= 1007 && code <= 1014) ||
      (code >= 3000 && code <= 4999)) {
    return code;
  }
  return 1000;
}

// The tunnel id of a Host header: its first label, lower-cased.
std::string tunnelOfHost(std::string_view host) {
  size_t end = host.find_first_of(".:");
  return lower(host.substr(0, end));
}

// The header fields of a request head exactly as sent: in their order, with
// the names in their letter case. (The parser groups repeated names.) The head
// has been accepted by the parser already, so the lines are well formed.
HeaderPairs headerPairs(std::string_view head) {
  HeaderPairs h;
  size_t pos = head.find("\r\n");  // skip the request line
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    std::string_view line = head.substr(start, end - start);
    pos = end;
    if ((line.front() == ' ' || line.front() == '\t') && !h.empty()) {
      // A folded continuation line belongs to the value before it.
      size_t b = line.find_first_not_of(" \t");
      if (b != std::string_view::npos) h.back().second += " " + std::string(line.substr(b));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    size_t b = value.find_first_not_of(" \t");
    size_t e = value.find_last_not_of(" \t");
    value = b == std::string_view::npos ? std::string_view() : value.substr(b, e - b + 1);
    h.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return h;
}

// Why a request head must be refused before it is routed, or nothing. Its
// body must be framed one way only, the same at every hop: Transfer-Encoding
// ending in a single chunked (HTTP/1.1 only) or one plain Content-Length, never
// both. And it must name one host: the Host that picks the tunnel must be the
// one the local server sees.
std::optional<std::string_view> headProblem(unsigned version, const HeaderPairs& headers) {
  int hosts = 0;
  bool hasCoding = false;
  std::vector<std::string> codings;
  std::optional<uint64_t> length;
  for (const auto& [name, value] : headers) {
    std::string ln = lower(name);
    if (ln == "host") {
      ++hosts;
    } else if (ln == "transfer-encoding") {
      hasCoding = true;
      size_t i = 0;
      while (i <= value.size()) {
        size_t j = std::min(value.find(',', i), value.size());
        std::string_view c = std::string_view(value).substr(i, j - i);
        while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
        while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
        if (!c.empty()) codings.push_back(lower(c));
        i = j + 1;
      }
    } else if (ln == "content-length") {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
      if (!digits || ec != std::errc() || p != value.data() + value.size()) {
        return "Content-Length is not a plain number";
      }
      if (length && *length != n) return "Content-Length values differ";
      length = n;
    }
  }
  if (hosts > 1) return "more than one Host header";
  if (hosts == 0 && version >= 11) return "no Host header";
  if (hasCoding) {
    if (version < 11) return "Transfer-Encoding in an HTTP/1.0 request";
    if (codings.empty() || codings.back() != "chunked" ||
        std::count(codings.begin(), codings.end(), "chunked") != 1) {
      return "Transfer-Encoding does not end in chunked";
    }
    if (length) return "both Content-Length and Transfer-Encoding";
  }
  return std::nullopt;
}

// The checks the client's decoder applies to ReqHead and WsOpen, so that no
// visitor can make the service send a frame the client must refuse.
int headLimitStatus(std::string_view method, std::string_view target, const HeaderPairs& h,
                    size_t frameSize) {
  if (jsLen(method) > 32) return 501;
  if (jsLen(target) > 8192) return 414;
  if (headerBytes(h) > kMaxHeaderUnits || frameSize - kFrameHeaderSize > kMaxJsonPayload) {
    return 431;
  }
  return 0;
}

// The visitor side of one HTTP stream.
class HttpChannel : public StreamChannel {
 public:
  struct Event {
    enum Type { Head, Body, End, Rst, Gone, Violation, VisitorGone } type;
    int status = 0;
    HeaderPairs headers;
    std::string data;
  };

  explicit HttpChannel(int fd) : fd_(fd), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~HttpChannel() override {
    if (wake_ >= 0) ::close(wake_);
  }

  void onFrame(const Frame& f) override {
    MutexLock l(mu_);
    switch (f.Type) {
      case kCredit:
        reqWindow_ = std::min<int64_t>(reqWindow_ + f.Bytes, int64_t{1} << 40);
        break;
      case kResHead:
        events_.push_back(Event{Event::Head, f.S, f.H, {}});
        break;
      case kResBody:
        if (violated_) return;
        allowance_ -= static_cast<int64_t>(f.Data.size());
        if (allowance_ < 0) {
          // The stream ends here: what is still queued for the visitor goes,
          // and a thread blocked writing to the visitor is woken.
          violated_ = true;
          events_.clear();
          events_.push_back(Event{Event::Violation, 0, {}, {}});
          abortLocked();
        } else {
          events_.push_back(Event{Event::Body, 0, {}, std::string(f.Data)});
        }
        break;
      case kResEnd:
        events_.push_back(Event{Event::End, 0, {}, {}});
        break;
      case kRst:
        events_.push_back(Event{Event::Rst, f.Code, {}, std::string(f.Data)});
        abortLocked();
        break;
      default:
        return;  // WebSocket frames on an HTTP stream: nothing to do
    }
    wakeLocked();
  }

  void onGone() override {
    MutexLock l(mu_);
    events_.push_back(Event{Event::Gone, 0, {}, {}});
    abortLocked();
    wakeLocked();
  }

  // Waits until some request body may be sent or an event is queued. Returns
  // the bytes that may be sent now (0 when an event came first or time ran out).
  int64_t waitWindow() {
    MutexLock l(mu_);
    auto deadline = Clock::now() + kAnswerTimeout;
    while (reqWindow_ <= 0 && events_.empty()) {
      if (!cv_.waitUntil(mu_, deadline)) break;
    }
    return events_.empty() ? std::max<int64_t>(reqWindow_, 0) : 0;
  }
  void spend(int64_t n) {
    MutexLock l(mu_);
    reqWindow_ -= n;
  }
  int64_t inflight() {
    MutexLock l(mu_);
    return kRequestWindow - reqWindow_;
  }
  bool hasEvent() {
    MutexLock l(mu_);
    return !events_.empty();
  }
  // The next event; nothing when none came in time. Meanwhile it watches the
  // visitor's socket (`visitorFd`), and a visitor that hangs up becomes the
  // event VisitorGone, so that the client can drop the stream at once.
  std::optional<Event> next(int visitorFd) {
    auto deadline = Clock::now() + kAnswerTimeout;
    for (;;) {
      {
        MutexLock l(mu_);
        if (!events_.empty()) {
          Event e = std::move(events_.front());
          events_.pop_front();
          return e;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fds[2] = {{visitorFd, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
      if (n < 0 && errno != EINTR) return std::nullopt;
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake_, &v, sizeof v);
      }
      if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        MutexLock l(mu_);
        if (events_.empty()) return Event{Event::VisitorGone, 0, {}, {}};
      }
    }
  }
  // The visitor took `n` bytes: the client may send that many more.
  void consumed(int64_t n) {
    MutexLock l(mu_);
    allowance_ += n;
  }
  // From now on an abort shuts the visitor's socket down, so that a thread
  // blocked writing to a stalled visitor wakes up.
  void headWritten() {
    MutexLock l(mu_);
    headWritten_ = true;
  }
  void forgetSocket() {
    MutexLock l(mu_);
    fd_ = -1;
  }
  // True once the client sent response body beyond the window. The visitor's
  // socket is then shut down, so a write to it failing says nothing about the
  // visitor.
  bool violated() {
    MutexLock l(mu_);
    return violated_;
  }

 private:
  // Wakes both kinds of waiter: the condition variable and the poll of next().
  void wakeLocked() REQUIRES(mu_) {
    cv_.broadcast();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
  }

  void abortLocked() REQUIRES(mu_) {
    if (headWritten_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  Mutex mu_;
  CondVar cv_;
  int fd_ GUARDED_BY(mu_);
  const int wake_;  // eventfd that next() polls beside the visitor's socket
  bool headWritten_ GUARDED_BY(mu_) = false;
  bool violated_ GUARDED_BY(mu_) = false;
  int64_t reqWindow_ GUARDED_BY(mu_) = kRequestWindow;
  int64_t allowance_ GUARDED_BY(mu_) = kResponseWindow;
  std::deque<Event> events_ GUARDED_BY(mu_);
};

// The visitor side of one WebSocket stream.
class WsChannel : public StreamChannel {
 public:
  enum class State { Waiting, Accepted, Refused, Gone };

  WsChannel(Core& core, std::shared_ptr<ControlConn> conn) : core_(core), conn_(std::move(conn)) {}
  void setSid(uint32_t sid) {
    MutexLock l(mu_);
    sid_ = sid;
  }

  void onFrame(const Frame& f) override {
    std::shared_ptr<WsPeer> peer;
    bool overflow = false;
    {
      MutexLock l(mu_);
      switch (f.Type) {
        case kWsAccept:
          if (state_ == State::Waiting) {
            state_ = State::Accepted;
            protocol_ = f.Protocol.value_or("");
            cv_.broadcast();
          }
          return;
        case kRst:
          if (state_ == State::Waiting) {
            state_ = State::Refused;
            cv_.broadcast();
            return;
          }
          closeLocked(1011, "tunnel reset");
          return;
        case kWsData:
          if (ended_ || state_ != State::Accepted) return;
          if (!attached_) {
            pendingBytes_ += f.Data.size();
            pending_.emplace_back(std::string(f.Data), f.Binary);
            overflow = pendingBytes_ > kWsQueueLimit;
          } else {
            peer = peer_.lock();
            if (!peer) return;
          }
          break;
        case kWsClose:
          closeLocked(sendableCode(f.Code), f.Reason);
          return;
        default:
          return;
      }
    }
    if (peer) {
      std::string data(f.Data);
      if (!f.Binary) data = lossyUTF8(data);
      peer->send(std::move(data), f.Binary);
      overflow = peer->queuedBytes() > kWsQueueLimit;
    }
    if (overflow) {
      // The client sends faster than the visitor reads and WebSocket streams
      // have no credit: end this stream rather than grow without bound.
      MutexLock l(mu_);
      closeLocked(1008, "visitor too slow");
      conn_->send(encodeRst(sid_, 502, "visitor too slow"));
      core_.counters.rstSent.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void onGone() override {
    MutexLock l(mu_);
    if (state_ == State::Waiting) {
      state_ = State::Gone;
      cv_.broadcast();
      return;
    }
    closeLocked(1001, "tunnel offline");
  }

  // Waits for WsAccept or its refusal.
  State waitAnswer(std::string* protocol) {
    MutexLock l(mu_);
    auto deadline = Clock::now() + kWsAcceptTimeout;
    while (state_ == State::Waiting) {
      if (!cv_.waitUntil(mu_, deadline)) break;
    }
    *protocol = protocol_;
    return state_;
  }

  // The visitor's WebSocket is open: deliver what came meanwhile.
  void attach(const std::shared_ptr<WsPeer>& peer) {
    MutexLock l(mu_);
    peer_ = peer;
    attached_ = true;
    for (auto& [data, binary] : pending_) {
      peer->send(binary ? std::move(data) : lossyUTF8(data), binary);
    }
    pending_.clear();
    if (pendingClose_) peer->close(pendingClose_->first, pendingClose_->second);
  }

  WsHandlers handlers() {
    WsHandlers h;
    // The session owns the handlers; they hold the channel, which holds the
    // connection: the cycle ends when the session reports its end.
    auto self = std::static_pointer_cast<WsChannel>(shared_from_this_());
    h.onMessage = [self](std::string data, bool binary) {
      auto frame = encodeWsData(self->sid(), data, binary);
      if (frame) self->conn_->send(std::move(*frame));
    };
    h.onClose = [self](int code, std::string reason) { self->onVisitorClosed(code, reason); };
    h.canRead = [self] { return self->conn_->queuedBytes() < kControlQueueLimit; };
    return h;
  }

  void setSelf(const std::shared_ptr<WsChannel>& self) { weakSelf_ = self; }

 private:
  std::shared_ptr<StreamChannel> shared_from_this_() { return weakSelf_.lock(); }

  uint32_t sid() {
    MutexLock l(mu_);
    return sid_;
  }

  void closeLocked(int code, std::string reason) REQUIRES(mu_) {
    if (ended_) return;
    ended_ = true;
    if (attached_) {
      if (auto p = peer_.lock()) p->close(code, closeReason(reason));
    } else if (state_ == State::Accepted) {
      pendingClose_ = std::make_pair(code, closeReason(reason));
    }
  }

  void onVisitorClosed(int code, const std::string& reason) {
    uint32_t sid;
    bool tell;
    {
      MutexLock l(mu_);
      tell = !ended_;
      ended_ = true;
      sid = sid_;
      peer_.reset();
    }
    if (tell) conn_->send(encodeWsClose(sid, sendableCode(code), reason));
    conn_->closeStream(sid);
    core_.log(fmt("burrowgate-devservice: tunnel %s: websocket stream %d closed (%d)",
                  conn_->tunnelId(), static_cast<int>(sid), code));
  }

  Core& core_;
  const std::shared_ptr<ControlConn> conn_;
  std::weak_ptr<WsChannel> weakSelf_;
  Mutex mu_;
  CondVar cv_;
  uint32_t sid_ GUARDED_BY(mu_) = 0;
  State state_ GUARDED_BY(mu_) = State::Waiting;
  std::string protocol_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;  // closed by either side
  // Weak: the session owns the channel through its handlers, not the other
  // way round, so that a session dropped at the stop takes its socket along.
  std::weak_ptr<WsPeer> peer_ GUARDED_BY(mu_);
  bool attached_ GUARDED_BY(mu_) = false;
  std::vector<std::pair<std::string, bool>> pending_ GUARDED_BY(mu_);
  size_t pendingBytes_ GUARDED_BY(mu_) = 0;
  std::optional<std::pair<int, std::string>> pendingClose_ GUARDED_BY(mu_);
};

void noteInflight(Core& core, int64_t inflight) {
  uint64_t v = inflight > 0 ? static_cast<uint64_t>(inflight) : 0;
  uint64_t cur = core.counters.maxReqWindowUsed.load(std::memory_order_relaxed);
  while (v > cur && !core.counters.maxReqWindowUsed.compare_exchange_weak(cur, v)) {
  }
}

// Serves one visitor WebSocket upgrade. The stream is handed to the session.
template <class Stream, class Request>
void serveWebSocket(ServerContext& ctx, Connection& visitor, Stream&& stream, const Request& req,
                    const HeaderPairs& headers, std::shared_ptr<ControlConn> conn) {
  Core& core = ctx.core;
  std::vector<std::string> protocols;
  {
    std::string_view v = req[http::field::sec_websocket_protocol];
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string_view::npos) j = v.size();
      std::string_view p = v.substr(i, j - i);
      while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
      while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
      if (!p.empty()) protocols.emplace_back(p);
      i = j + 1;
    }
  }
  std::string target(req.target());
  std::string open = encodeWsOpen(1, protocols, target, headers);
  if (int st = headLimitStatus("GET", target, headers, open.size()); st != 0) {
    writeText(stream, req.version(), st, "request head too large to tunnel\n", true);
    return;
  }
  auto ch = std::make_shared<WsChannel>(core, conn);
  ch->setSelf(ch);
  uint32_t sid = conn->openStream(ch);
  if (sid == 0) {
    writeText(stream, req.version(), 502, "tunnel offline\n", true);
    return;
  }
  ch->setSid(sid);
  conn->send(encodeWsOpen(sid, protocols, target, headers));
  std::string chosen;
  visitor.disarm();  // the visitor waits for the client, not the other way round
  WsChannel::State st = ch->waitAnswer(&chosen);
  visitor.idle();
  if (st != WsChannel::State::Accepted) {
    conn->closeStream(sid);
    if (st == WsChannel::State::Waiting) {
      conn->send(encodeRst(sid, 504, "no answer to the websocket upgrade"));
      core.counters.rstSent.fetch_add(1, std::memory_order_relaxed);
      writeText(stream, req.version(), 504, "the tunnel client did not answer\n", true);
    } else {
      writeText(stream, req.version(), 502,
                st == WsChannel::State::Refused ? "the tunnel client could not open the websocket\n"
                                                : "tunnel offline\n",
                true);
    }
    return;
  }
  // The client may only pick one of the subprotocols the visitor offered.
  if (!chosen.empty() && (!isToken(chosen) || std::find(protocols.begin(), protocols.end(),
                                                        chosen) == protocols.end())) {
    conn->closeStream(sid);
    conn->send(encodeRst(sid, 502, "bad subprotocol"));
    core.counters.rstSent.fetch_add(1, std::memory_order_relaxed);
    writeText(stream, req.version(), 502, "the tunnel client chose a bad subprotocol\n", true);
    return;
  }
  auto peer = acceptWebSocket(
      std::move(stream), req, chosen, kMaxWsMessage,
      [ch, &visitor](std::shared_ptr<WsPeer> p) {
        // The session owns the socket from here on.
        visitor.disarm();
        ch->attach(std::move(p));
        return ch->handlers();
      },
      visitor.slot());
  if (!peer) {
    conn->closeStream(sid);
    conn->send(encodeRst(sid, 499, "visitor went away"));
    core.counters.rstSent.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  core.log(fmt("burrowgate-devservice: tunnel %s: websocket stream %d open", conn->tunnelId(),
               static_cast<int>(sid)));
}

// The response head as the visitor gets it. Sets `chunked` and `length`. A
// body of unknown length is chunked for HTTP/1.1 visitors and ends with the
// connection for HTTP/1.0 ones (`close` is then set).
std::string responseHead(int status, const HeaderPairs& headers, bool noBody, bool close,
                         bool canChunk, bool* chunked, std::optional<uint64_t>* length) {
  std::string head = fmt("HTTP/1.1 %d %s\r\n", status,
                         std::string(http::obsolete_reason(static_cast<http::status>(status))));
  bool badLength = false;
  for (const auto& [name, value] : headers) {
    std::string ln = lower(name);
    if (ln != "content-length") continue;
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || p != value.data() + value.size() || (*length && **length != n)) {
      badLength = true;
    } else {
      *length = n;
    }
  }
  if (badLength) length->reset();
  for (const auto& [name, value] : headers) {
    std::string ln = lower(name);
    // Framing is this hop's business; unsafe names or values are dropped
    // rather than written into the visitor's response.
    if (hopByHop(ln) || ln == "content-length" || !isToken(name) || !safeValue(value)) continue;
    head += name + ": " + value + "\r\n";
  }
  *chunked = false;
  if (noBody) {
    if (*length) head += fmt("Content-Length: %d\r\n", **length);
  } else if (*length) {
    head += fmt("Content-Length: %d\r\n", **length);
  } else if (canChunk) {
    *chunked = true;
    head += "Transfer-Encoding: chunked\r\n";
  }
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// Serves one visitor HTTP request on an open stream. Returns false when the
// visitor connection must close afterwards.
template <class Stream>
bool forwardRequest(ServerContext& ctx, Connection& visitor, Stream& stream,
                    beast::flat_buffer& buf, http::request_parser<http::buffer_body>& parser,
                    HeaderPairs headers, std::shared_ptr<ControlConn> conn, int fd) {
  Core& core = ctx.core;
  auto& req = parser.get();
  std::string method(req.method_string());
  std::string target(req.target());
  // "Expect: 100-continue" is answered here, at the visitor's hop: the client
  // forwards final answers only.
  bool expectContinue = false;
  std::erase_if(headers, [&](const auto& h) {
    if (lower(h.first) != "expect") return false;
    expectContinue = expectContinue || lower(h.second) == "100-continue";
    return true;
  });
  std::string head = encodeReqHead(1, method, target, headers);
  if (int st = headLimitStatus(method, target, headers, head.size()); st != 0) {
    writeText(stream, req.version(), st, "request head too large to tunnel\n", true);
    return false;
  }
  auto ch = std::make_shared<HttpChannel>(fd);
  uint32_t sid = conn->openStream(ch);
  if (sid == 0) {
    writeText(stream, req.version(), 502, "tunnel offline\n", true);
    return false;
  }
  bool keepAlive = req.keep_alive() && req.version() >= 11;
  bool headOnly = req.method() == http::verb::head;
  // How the stream went, for its log line.
  std::string outcome = "no answer";
  uint64_t written = 0;
  auto rst = [&](int code, std::string_view reason) {
    conn->send(encodeRst(sid, code, reason));
    core.counters.rstSent.fetch_add(1, std::memory_order_relaxed);
  };
  bool headSent = false;
  // The client sent response body beyond the window: the stream is reset with
  // 400 whatever else went wrong with it meanwhile.
  auto violation = [&] {
    core.counters.creditViolations.fetch_add(1, std::memory_order_relaxed);
    core.log(
        fmt("burrowgate-devservice: tunnel %s: stream %d: response body beyond the "
            "granted window",
            conn->tunnelId(), static_cast<int>(sid)));
    outcome += ", response body beyond the granted window";
    rst(400, "response body beyond the granted window");
    if (!headSent) writeText(stream, req.version(), 502, "the tunnel client sent too much\n", true);
    return false;
  };
  auto visitorGone = [&] {
    if (ch->violated()) return violation();
    outcome += headSent ? ", visitor went away" : ": visitor went away";
    rst(499, "visitor went away");
    return false;
  };
  struct Closer {
    Core& core;
    ControlConn& c;
    uint32_t sid;
    HttpChannel& ch;
    const std::string& method;
    const std::string& target;
    const std::string& outcome;
    const uint64_t& written;
    ~Closer() {
      ch.forgetSocket();
      c.closeStream(sid);
      core.log(fmt("burrowgate-devservice: tunnel %s: stream %d: %s %s -> %s, %d body bytes",
                   c.tunnelId(), static_cast<int>(sid), method, jsSlice(target, 200), outcome,
                   written));
    }
  } closer{core, *conn, sid, *ch, method, target, outcome, written};

  conn->send(encodeReqHead(sid, method, target, headers));
  if (expectContinue && !parser.is_done()) {
    beast::error_code ec;
    net::write(stream, net::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
  }

  // The request body, under the client's credit.
  bool bodyDone = parser.is_done();
  static thread_local std::vector<char> piece(kMaxBodyPiece);
  while (!parser.is_done()) {
    req.body().data = piece.data();
    req.body().size = piece.size();
    beast::error_code ec;
    visitor.idle();
    http::read(stream, buf, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      outcome = "visitor went away during the request body";
      rst(499, "visitor went away");
      return false;
    }
    size_t n = piece.size() - req.body().size;
    size_t off = 0;
    while (off < n) {
      visitor.disarm();  // waiting for the client's credit
      int64_t window = ch->waitWindow();
      if (window <= 0) break;  // the answer (or its failure) came first
      size_t m = std::min<size_t>(n - off, static_cast<size_t>(window));
      ch->spend(static_cast<int64_t>(m));
      auto frame = encodeReqBody(sid, std::string_view(piece.data() + off, m));
      if (frame) conn->send(std::move(*frame));
      core.counters.reqBodyBytes.fetch_add(m, std::memory_order_relaxed);
      noteInflight(core, ch->inflight());
      off += m;
    }
    if (off < n) break;
  }
  bodyDone = parser.is_done();
  if (bodyDone) {
    conn->send(encodeReqEnd(sid));
  } else {
    keepAlive = false;  // the rest of the body stays unread on this connection
  }

  // The response, streamed as it comes.
  bool chunked = false;
  std::optional<uint64_t> length;
  for (;;) {
    visitor.disarm();  // waiting for the client
    std::optional<HttpChannel::Event> ev = ch->next(fd);
    visitor.idle();
    if (!ev) {
      rst(504, "no answer");
      if (!headSent)
        writeText(stream, req.version(), 504, "the tunnel client did not answer\n", true);
      return false;
    }
    beast::error_code ec;
    switch (ev->type) {
      case HttpChannel::Event::Head: {
        if (headSent || ev->status < 200) {
          rst(502, "bad response head");
          if (!headSent) {
            writeText(stream, req.version(), 502, "the tunnel client sent a bad response\n", true);
          }
          return false;
        }
        bool noBody = headOnly || ev->status == 204 || ev->status == 304;
        std::string text = responseHead(ev->status, ev->headers, noBody, !keepAlive,
                                        req.version() >= 11, &chunked, &length);
        if (noBody) chunked = false;
        ch->headWritten();
        outcome = std::to_string(ev->status);
        net::write(stream, net::buffer(text), ec);
        headSent = true;
        if (noBody) length = 0;
        break;
      }
      case HttpChannel::Event::Body: {
        int64_t n = static_cast<int64_t>(ev->data.size());
        if (!headSent) {
          rst(502, "body before head");
          writeText(stream, req.version(), 502, "the tunnel client sent a bad response\n", true);
          return false;
        }
        if (length) {
          // Never write past the declared length.
          uint64_t room = *length - std::min(*length, written);
          if (ev->data.size() > room) ev->data.resize(room);
        }
        if (!ev->data.empty()) {
          if (chunked) {
            std::string size = fmt("%x\r\n", ev->data.size());
            std::array<net::const_buffer, 3> bufs{net::buffer(size), net::buffer(ev->data),
                                                  net::buffer("\r\n", 2)};
            net::write(stream, bufs, ec);
          } else {
            net::write(stream, net::buffer(ev->data), ec);
          }
          written += ev->data.size();
        }
        if (ec) return visitorGone();
        ch->consumed(n);
        if (n > 0) {
          conn->send(encodeCredit(sid, static_cast<uint32_t>(n)));
          core.counters.creditGranted.fetch_add(static_cast<uint64_t>(n),
                                                std::memory_order_relaxed);
        }
        break;
      }
      case HttpChannel::Event::End:
        if (!headSent) {
          rst(502, "end before head");
          writeText(stream, req.version(), 502, "the tunnel client sent a bad response\n", true);
          return false;
        }
        if (chunked) net::write(stream, net::buffer("0\r\n\r\n", 5), ec);
        if (ec) return false;
        // A body shorter than its declared length cannot be mended: close.
        if (length && written != *length) return false;
        return keepAlive;
      case HttpChannel::Event::Rst:
        outcome += headSent ? ", reset by the client" : ": reset by the client (502)";
        if (!headSent) {
          writeText(stream, req.version(), 502, "the tunnel client reset the request\n", true);
        }
        return false;
      case HttpChannel::Event::Gone:
        outcome += headSent ? ", tunnel went offline" : ": tunnel went offline (502)";
        if (!headSent) writeText(stream, req.version(), 502, "tunnel offline\n", true);
        return false;
      case HttpChannel::Event::VisitorGone:
        if (headSent && length && written >= *length) {
          // The visitor has the whole answer (no body, or all of the declared
          // length) and hung up before the client's ResEnd: nothing to reset.
          outcome += ", visitor left after the answer";
          return false;
        }
        return visitorGone();
      case HttpChannel::Event::Violation:
        return violation();
    }
    if (ec) return visitorGone();
  }
}

}  // namespace

template <class Stream>
void serveVisitor(ServerContext& ctx, Connection& conn, Stream& stream, tcp::endpoint remote) {
  (void)remote;
  Core& core = ctx.core;
  int fd = nativeFd(stream);
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    beast::error_code ec;
    std::string head;
    readHead(stream, conn, buf, parser, head, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        writeText(stream, 11, 431, "request head too large\n", true);
      } else if (ec != http::error::end_of_stream && ec != net::error::eof &&
                 ec != net::error::connection_reset && ec != ssl::error::stream_truncated &&
                 ec != net::error::bad_descriptor && ec != net::error::operation_aborted &&
                 ec != net::error::would_block && ec != net::error::try_again) {
        writeText(stream, 11, 400, "bad request\n", true);
      }
      return;
    }
    core.counters.visitors.fetch_add(1, std::memory_order_relaxed);
    auto& req = parser.get();
    HeaderPairs headers = headerPairs(head);
    if (auto problem = headProblem(req.version(), headers)) {
      // Nothing of it is forwarded, and the connection closes: what follows
      // the head cannot be told apart from a next request.
      writeText(stream, req.version(), 400, fmt("bad request: %s\n", *problem), true);
      return;
    }
    std::string id = tunnelOfHost(req[http::field::host]);
    Route r = core.route(id);
    int status = 0;
    std::string_view page;
    switch (r.kind) {
      case Route::Kind::Unknown:
        status = 404;
        page = "tunnel not found\n";
        break;
      case Route::Kind::Expired:
        status = 410;
        page = "tunnel expired\n";
        break;
      case Route::Kind::Suspended:
        status = 410;
        page = "tunnel suspended\n";
        break;
      case Route::Kind::Offline:
        status = 502;
        page = "tunnel offline: no client is connected\n";
        break;
      case Route::Kind::Online:
        break;
    }
    if (status != 0) {
      // The unread body would be taken for the next request: close instead.
      writeText(stream, req.version(), status, page, true);
      return;
    }
    if (websocket::is_upgrade(req)) {
      http::request<http::empty_body> up;
      up.base() = req.base();
      serveWebSocket(ctx, conn, std::move(stream), up, headers, r.conn);
      return;
    }
    if (!forwardRequest(ctx, conn, stream, buf, parser, std::move(headers), r.conn, fd)) return;
  }
}

template void serveVisitor<PlainStream>(ServerContext&, Connection&, PlainStream&, tcp::endpoint);
template void serveVisitor<TlsStream>(ServerContext&, Connection&, TlsStream&, tcp::endpoint);

}  // namespace bgt::devservice
