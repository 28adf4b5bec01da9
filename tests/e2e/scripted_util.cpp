#include "e2e/scripted_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/format.h"
#include "client/streams.h"
#include "protocol/frame.h"
#include "ws/handshake.h"
#include "ws/ws_frame.h"

namespace bgt::e2e {

namespace {

// The largest message the client may send: a WsData frame of 1 MiB and its
// header, with room to spare.
constexpr uint64_t kMaxClientMessage = 4 * 1024 * 1024;
constexpr size_t kMaxHead = 64 * 1024;
constexpr const char* kProtocol = "bgt-tunnel.v1";

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// One request as the REST side reads it: header names in lower case.
struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Reads more bytes of `fd` onto `buf`; false at the end or on an error.
bool readMore(int fd, std::string& buf) {
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

// The next request of `buf` (read further from `fd` as needed), taken off
// its front; nothing when the connection ends first or sends no request.
std::optional<Request> readRequest(int fd, std::string& buf) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !readMore(fd, buf)) return std::nullopt;
  }
  Request r;
  std::string_view head = std::string_view(buf).substr(0, end + 2);
  size_t eol = head.find("\r\n");
  std::string_view first = head.substr(0, eol);
  size_t a = first.find(' ');
  size_t b = first.rfind(' ');
  if (a == std::string_view::npos || b == a) return std::nullopt;
  r.method = first.substr(0, a);
  r.target = first.substr(a + 1, b - a - 1);
  for (size_t pos = eol + 2; pos < head.size();) {
    size_t next = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      r.headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
    }
    pos = next + 2;
  }
  buf.erase(0, end + 4);
  size_t length = 0;
  if (std::string cl = r.header("content-length"); !cl.empty()) length = std::stoul(cl);
  while (buf.size() < length) {
    if (!readMore(fd, buf)) return std::nullopt;
  }
  r.body = buf.substr(0, length);
  buf.erase(0, length);
  return r;
}

// Writes all of `bytes` on a blocking socket; false when it failed.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string answer(int status, std::string_view reason, std::string_view body) {
  return fmt("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
             status, reason, body.size(), body);
}

std::string binaryMessage(std::string_view frame) { return encodeWsFrame(kOpBinary, frame, false); }

// Counts one frame the client sent on a stream.
void record(StreamSeen& st, const Frame& f) {
  switch (f.Type) {
    case kResHead:
      st.heads++;
      st.status = f.S;
      break;
    case kResBody:
      st.bodyBytes += static_cast<int64_t>(f.Data.size());
      break;
    case kResEnd:
      st.ends++;
      break;
    case kRst:
      st.rsts.push_back(f.Code);
      st.rstReason = f.Reason;
      break;
    case kWsAccept:
      st.accepts++;
      break;
    case kWsClose:
      st.closes.push_back(f.Code);
      break;
    case kWsData:
      st.wsBytes += static_cast<int64_t>(f.Data.size());
      break;
    case kCredit:
      st.credited += f.Bytes;
      break;
    default:
      break;
  }
}

}  // namespace

const StreamSeen& ControlSeen::of(uint32_t sid) const {
  static const StreamSeen kNone;
  auto it = streams.find(sid);
  return it == streams.end() ? kNone : it->second;
}

ScriptedService::ScriptedService() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "scripted service: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
  api_ = fmt("http://127.0.0.1:%d", port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedService::~ScriptedService() {
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    // Wakes the accept, every read, and a control reader that was told to
    // stop reading.
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    conns.swap(conns_);
  }
  for (std::thread& t : conns) t.join();
  // Closed only now, so that no send racing the end ever writes to a
  // descriptor that was reused meanwhile.
  for (int fd : open_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

void ScriptedService::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> l(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    open_.push_back(fd);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedService::serve(int fd) {
  std::string buf;
  serveHttp(fd, buf);
}

void ScriptedService::serveHttp(int fd, std::string& buf) {
  const std::string tunnelPath = std::string("/api/tunnels/") + kTunnelId;
  for (;;) {
    std::optional<Request> r = readRequest(fd, buf);
    if (!r) return;
    if (r->method == "POST" && r->target == "/api/tunnels") {
      nlohmann::json created{{"tunnel",
                              {{"id", kTunnelId},
                               {"url", fmt("http://%s.tunnels.localhost", kTunnelId)},
                               {"kind", "random"}}},
                             {"connectUrl", fmt("ws://127.0.0.1:%d%s/connect", port_, tunnelPath)}};
      if (!writeAll(fd, answer(201, "Created", created.dump()))) return;
    } else if (r->method == "DELETE" && r->target == tunnelPath) {
      if (!writeAll(fd, answer(200, "OK", "{}"))) return;
      std::lock_guard<std::mutex> l(mu_);
      deleted_ = true;
      cv_.notify_all();
    } else if (r->method == "GET" && r->target == tunnelPath + "/connect" &&
               lower(r->header("upgrade")) == "websocket") {
      if (r->header("sec-websocket-protocol").find(kProtocol) == std::string::npos) {
        (void)writeAll(fd, answer(426, "Upgrade Required", "{}"));
        return;
      }
      std::string accepted =
          fmt("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: %s\r\n\r\n",
              acceptKey(r->header("sec-websocket-key")), kProtocol);
      if (!writeAll(fd, accepted)) return;
      runControl(fd, std::move(buf));
      return;
    } else {
      if (!writeAll(fd, answer(404, "Not Found", R"({"error":"not found"})"))) return;
    }
  }
}

void ScriptedService::runControl(int fd, std::string buf) {
  {
    std::lock_guard<std::mutex> l(mu_);
    control_ = fd;
  }
  WsFrameParser parser(kMaxClientMessage);
  std::string pending = std::move(buf);
  std::vector<char> tmp(64 * 1024);
  bool open = true;
  while (open) {
    std::string_view in = pending;
    while (open && !in.empty()) {
      std::optional<WsEvent> event;
      in.remove_prefix(parser.feed(in, event));
      if (!event) continue;
      switch (event->kind) {
        case WsEvent::Message:
          // Text messages are the client's keepalives.
          if (event->binary) onMessage(event->data);
          break;
        case WsEvent::Ping:
          (void)writeControl(encodeWsFrame(kOpPong, event->data, false), std::chrono::seconds(5));
          break;
        case WsEvent::Pong:
          break;
        case WsEvent::Close:
          (void)writeControl(encodeWsFrame(kOpClose, closePayload(kCloseNormal, ""), false),
                             std::chrono::seconds(5));
          open = false;
          break;
        case WsEvent::ProtocolError: {
          std::lock_guard<std::mutex> l(mu_);
          if (seen_.error.empty()) seen_.error = "websocket: " + event->reason;
          open = false;
          break;
        }
      }
    }
    pending.clear();
    if (!open) break;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return reading_ || stopping_; });
      if (stopping_) break;
    }
    ssize_t n = ::recv(fd, tmp.data(), tmp.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.assign(tmp.data(), static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard<std::mutex> l(mu_);
  control_ = -1;
  cv_.notify_all();
}

void ScriptedService::onMessage(std::string_view data) {
  Result<Frame> decoded = decodeFrame(data);
  std::string credit;
  bool hello = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    seen_.bytes += static_cast<int64_t>(data.size());
    cv_.notify_all();
    if (!decoded.ok()) {
      if (seen_.error.empty()) seen_.error = decoded.error().message();
      return;
    }
    const Frame& f = *decoded;
    seen_.frames[f.Type]++;
    if (f.Type == kHello) {
      hello = !ready_;
    } else if (f.Sid != 0) {  // only Hello has id 0
      record(seen_.streams[f.Sid], f);
      if (f.Type == kResBody && !f.Data.empty() && creditAsRead_.count(f.Sid) != 0) {
        credit = binaryMessage(encodeCredit(f.Sid, static_cast<uint32_t>(f.Data.size())));
      }
    }
  }
  if (hello) {
    nlohmann::ordered_json limits{{"maxBodyPiece", kMaxBodyPiece},
                                  {"maxWsMessage", kMaxWsMessage},
                                  {"requestBodyWindow", kInitialStreamWindow}};
    std::string url = fmt("http://%s.tunnels.localhost", kTunnelId);
    if (writeControl(binaryMessage(encodeReady(kTunnelId, url, &limits, "")),
                     std::chrono::seconds(5))) {
      std::lock_guard<std::mutex> l(mu_);
      ready_ = true;
      cv_.notify_all();
    }
  }
  if (!credit.empty()) (void)writeControl(credit, std::chrono::seconds(20));
}

bool ScriptedService::writeControl(std::string_view bytes, std::chrono::milliseconds stall) {
  int fd;
  {
    std::lock_guard<std::mutex> l(mu_);
    fd = control_;
  }
  if (fd < 0) return false;
  std::lock_guard<std::mutex> w(writeMu_);
  auto lastProgress = std::chrono::steady_clock::now();
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      lastProgress = std::chrono::steady_clock::now();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, 50);
    if (std::chrono::steady_clock::now() - lastProgress >= stall) return false;
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_ || control_ != fd) return false;
  }
  return true;
}

bool ScriptedService::send(const std::vector<std::string>& frames,
                           std::chrono::milliseconds stall) {
  size_t size = 0;
  for (const std::string& f : frames) size += f.size() + 14;
  std::string out;
  out.reserve(size);
  for (const std::string& f : frames) out += binaryMessage(f);
  return writeControl(out, stall);
}

bool ScriptedService::waitReady(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [this] { return ready_; });
}

bool ScriptedService::waitDeleted(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [this] { return deleted_; });
}

void ScriptedService::stopReading() {
  std::lock_guard<std::mutex> l(mu_);
  reading_ = false;
}

void ScriptedService::resumeReading() {
  std::lock_guard<std::mutex> l(mu_);
  reading_ = true;
  cv_.notify_all();
}

void ScriptedService::creditAsRead(uint32_t sid) {
  std::lock_guard<std::mutex> l(mu_);
  creditAsRead_.insert(sid);
}

bool ScriptedService::waitFor(const std::function<bool(const ControlSeen&)>& pred,
                              std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return pred(seen_); });
}

void ScriptedService::look(const std::function<void(const ControlSeen&)>& fn) {
  std::lock_guard<std::mutex> l(mu_);
  fn(seen_);
}

int threadCount(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace bgt::e2e
