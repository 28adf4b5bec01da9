// The test peers. Beast's WebSocket code is included here only, so that the
// test files compile quickly.
#include "support/ws_util.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <stdexcept>

#include "base/clock.h"
#include "base/format.h"
#include "base/mutex.h"
#include "net/async_stream.h"
#include "net/loop.h"
#include "ws/handshake.h"

namespace bgt::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The server's end of a WebSocket connection, with a plain socket or a TLS stream as Next. Calls
// block the calling thread and report failure through their result. Beast handles incoming control
// frames while it reads, so a pong reaches pongs() only once something reads from the stream.
template <typename Next>
class BeastPeer : public PeerWs {
 public:
  template <typename... Args>
  explicit BeastPeer(Args&&... args) : ws_(std::forward<Args>(args)...) {
    // Without automatic fragmenting, each write() sends its message as a single frame.
    ws_.auto_fragment(false);
    // A message over 64 MiB makes read() fail.
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        // The callback runs on the thread that is reading, while pongs() may be called from
        // another.
        MutexLock lock(mu_);
        pongs_.emplace_back(payload);
      }
    });
  }

  websocket::stream<Next>& ws() { return ws_; }

  // Reads the upgrade request itself, rather than leaving that to Beast, so that the offered
  // subprotocols can be recorded before answering. An empty protocol leaves the header out of the
  // response. Over TLS, the TLS handshake must be finished first.
  bool accept(const std::string& protocol) {
    beast::error_code ec;
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    beast::http::read(ws_.next_layer(), buf, req, ec);
    if (ec) return false;
    offered_ = std::string(req[beast::http::field::sec_websocket_protocol]);
    ws_.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
      if (!protocol.empty()) res.set(beast::http::field::sec_websocket_protocol, protocol);
    }));
    ws_.accept(req, ec);
    return !ec;
  }

  Message read() override {
    Message m;
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      m.error = ec.message();
      return m;
    }
    m.ok = true;
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(buf.data());
    return m;
  }

  bool write(std::string_view data, bool binary) override {
    beast::error_code ec;
    ws_.binary(binary);
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  bool writeFragmented(const std::vector<std::string>& pieces, bool binary) override {
    beast::error_code ec;
    ws_.binary(binary);
    for (size_t i = 0; i < pieces.size() && !ec; i++) {
      // Only the last piece carries the final flag: three pieces go out as two unfinished frames
      // and a final one. An empty list sends nothing and returns true.
      ws_.write_some(i + 1 == pieces.size(), asio::buffer(pieces[i]), ec);
    }
    return !ec;
  }

  bool ping(std::string_view payload) override {
    beast::error_code ec;
    ws_.ping(websocket::ping_data(payload.data(), payload.size()), ec);
    return !ec;
  }

  bool close(int code, std::string_view reason) override {
    beast::error_code ec;
    websocket::close_reason cr;  // code 0: a close frame without code
    if (code != 0) {
      cr.code = static_cast<std::uint16_t>(code);
      cr.reason.assign(reason.data(), reason.size());
    }
    // Besides sending the close frame, this blocks until the other side's close frame arrives or
    // the connection fails.
    ws_.close(cr, ec);
    return !ec;
  }

  // The code comes from the close frame received from the other side, not from the one sent by
  // close().
  int closeCode() const override { return ws_.reason().code; }
  std::string closeReason() const override {
    const auto& r = ws_.reason().reason;
    return std::string(r.data(), r.size());
  }
  std::vector<std::string> pongs() const override {
    MutexLock lock(mu_);
    return pongs_;
  }
  std::string offeredProtocols() const override { return offered_; }

 private:
  websocket::stream<Next> ws_;
  std::string offered_;
  mutable Mutex mu_;
  std::vector<std::string> pongs_ GUARDED_BY(mu_);
};

}  // namespace

// The server's state and threads. run() accepts on acceptThread and gives each connection a thread
// of its own, where serve() does the handshakes and then calls the session callback. All socket
// calls are synchronous, so nothing runs the io_context. It is declared before the acceptor, which
// must not outlive it.
struct BeastWsServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  std::function<void(PeerWs&)> session;
  BeastServerOptions options;
  std::thread acceptThread;
  Mutex mu;
  std::vector<std::thread> sessions GUARDED_BY(mu);
  // The sockets of the sessions still running, and a signal as each ends.
  std::vector<int> open GUARDED_BY(mu);
  CondVar ended;

  // Takes a session's socket off the open list; runs before the socket closes,
  // so that the list never names a descriptor that was closed and reused.
  struct Leave {
    Impl& impl;
    int fd;
    ~Leave() {
      MutexLock lock(impl.mu);
      std::erase(impl.open, fd);
      impl.ended.broadcast();
    }
  };

  void run() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(ioc);
      acceptor.accept(sock, ec);
      // The destructor's shutdown of the listening socket makes accept fail, which ends this loop.
      if (ec) return;
      MutexLock lock(mu);
      // The descriptor is listed before the thread starts, so Leave finds it even when the session
      // ends at once.
      open.push_back(sock.native_handle());
      sessions.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket sock) {
    sock.set_option(tcp::no_delay(true));
    // Taken now, because sock is moved into the peer below.
    const int fd = sock.native_handle();
    if (options.tls) {
      BeastPeer<beast::ssl_stream<tcp::socket>> peer(std::move(sock), ssl);
      // Declared after peer and so destroyed before it, while the socket is still open.
      Leave leave{*this, fd};
      beast::error_code ec;
      peer.ws().next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (ec || !peer.accept(options.protocol)) return;
      session(peer);
    } else {
      BeastPeer<tcp::socket> peer(std::move(sock));
      Leave leave{*this, fd};
      if (!peer.accept(options.protocol)) return;
      session(peer);
    }
  }
};

// Everything is set up before the accept thread starts, so the threads can read session and
// options without a lock.
BeastWsServer::BeastWsServer(std::function<void(PeerWs&)> session, BeastServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->session = std::move(session);
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->ssl.use_certificate_chain(
        asio::buffer(impl_->options.certPem.data(), impl_->options.certPem.size()));
    impl_->ssl.use_private_key(
        asio::buffer(impl_->options.keyPem.data(), impl_->options.keyPem.size()),
        asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Binding to port 0 lets the system choose a free port, which is read back here for url().
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->run(); });
}

// Accepting stops first: once acceptThread is joined, no new session can be added while the
// remaining ones are waited for.
BeastWsServer::~BeastWsServer() {
  beast::error_code ec;
  // shutdown() wakes the blocked accept; closing the descriptor alone does not.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptThread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> sessions;
  {
    // Sessions normally end with their connections. One still blocked in a
    // read after a while (its test failed, say) is woken by shutting its
    // socket down, so that the join below is bounded.
    MutexLock lock(impl_->mu);
    const SteadyTime deadline = Clock::real().now() + std::chrono::seconds(10);
    while (!impl_->open.empty()) {
      if (!Clock::real().waitUntil(impl_->ended, impl_->mu, deadline)) break;
    }
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined after the lock is released, because each session needs
    // mu in Leave before it can finish.
    sessions.swap(impl_->sessions);
  }
  for (std::thread& t : sessions) t.join();
}

std::string BeastWsServer::url(std::string_view path) const {
  return fmt("%s://127.0.0.1:%d%s", impl_->options.tls ? "wss" : "ws", port_, path);
}

RawConn::RawConn(std::unique_ptr<TcpConn> c) : conn_(std::move(c)) {
  // One point in time for the whole exchange, not a limit renewed by each call; waitEof() replaces
  // it.
  conn_->setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
}

// The bytes read stay in buffered_, where readRequest() and readFull() take them first, so waiting
// loses nothing.
bool RawConn::awaitFirstByte() {
  if (!buffered_.empty()) return true;
  char buf[4096];
  Result<size_t> got = conn_->read(buf, sizeof buf);
  if (!got.ok() || *got == 0) return false;
  buffered_.append(buf, *got);
  return true;
}

// Uses up buffered_ before reading from the connection: for 4 bytes with 3 buffered, it copies 3
// and reads 1. On false, dst may be partly filled.
bool RawConn::readFull(char* dst, size_t n) {
  while (n > 0) {
    if (!buffered_.empty()) {
      size_t take = std::min(n, buffered_.size());
      std::memcpy(dst, buffered_.data(), take);
      buffered_.erase(0, take);
      dst += take;
      n -= take;
      continue;
    }
    Result<size_t> got = conn_->read(dst, n);
    if (!got.ok() || *got == 0) return false;
    dst += *got;
    n -= *got;
  }
  return true;
}

// Returns the request up to and including the blank line, or an empty string if the connection
// ends or fails first. Bytes after the blank line stay in buffered_ for readFrame(). The key is
// kept for accept().
std::string RawConn::readRequest() {
  char buf[4096];
  while (buffered_.find("\r\n\r\n") == std::string::npos) {
    Result<size_t> got = conn_->read(buf, sizeof buf);
    if (!got.ok() || *got == 0) return "";
    buffered_.append(buf, *got);
  }
  size_t end = buffered_.find("\r\n\r\n") + 4;
  std::string req = buffered_.substr(0, end);
  buffered_.erase(0, end);
  static constexpr std::string_view kKey = "Sec-WebSocket-Key: ";
  if (size_t at = req.find(kKey); at != std::string::npos) {
    // The length runs from the end of the header's name to the line end: with at 100, a
    // 19-character prefix and the line end at 143, the key has 24 characters.
    key_ = req.substr(at + kKey.size(), req.find("\r\n", at) - at - kKey.size());
  }
  return req;
}

// Needs a readRequest() before it, which sets key_. Each header line in extra must end with its
// own CRLF, since the one added after it closes the header block.
void RawConn::accept(std::string_view extra) {
  write(
      fmt("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: %s\r\n%s\r\n",
          acceptKey(key_), extra));
}

void RawConn::write(std::string_view bytes) { (void)conn_->write(bytes); }

// byte0 goes out unchecked, flags and opcode together, so a script can send frames that break the
// protocol. lengthOverride changes only the announced length; the payload is sent as it is.
void RawConn::writeFrame(uint8_t byte0, std::string_view payload, bool mask,
                         std::optional<uint64_t> lengthOverride) {
  uint64_t n = lengthOverride.value_or(payload.size());
  std::string out;
  out.push_back(static_cast<char>(byte0));
  uint8_t m = mask ? 0x80 : 0;
  // Lengths take the shortest form, high byte first. Unmasked, 5 is the single byte 5, 300 is 126
  // then 0x01 0x2C, and 70000 is 127 then eight bytes.
  if (n < 126) {
    out.push_back(static_cast<char>(m | n));
  } else if (n <= 65535) {
    out.push_back(static_cast<char>(m | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; i--) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  std::string body(payload);
  if (mask) {
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(key, 4);
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
  }
  write(out + body);
}

// Reads a single frame and neither joins fragments nor answers control frames. If the input ends
// early, the frame is returned without ok being set, with whatever fields were filled by then.
RawFrame RawConn::readFrame() {
  RawFrame f;
  uint8_t h[2];
  if (!readFull(reinterpret_cast<char*>(h), 2)) return f;
  f.fin = (h[0] & 0x80) != 0;
  f.opcode = h[0] & 0x0f;
  f.masked = (h[1] & 0x80) != 0;
  uint64_t n = h[1] & 0x7f;
  if (n >= 126) {
    uint8_t ext[8];
    // 126 announces a 2-byte length and 127 an 8-byte one, high byte first: 0x01 0x2C gives 1 *
    // 256 + 44 = 300.
    size_t k = n == 126 ? 2 : 8;
    if (!readFull(reinterpret_cast<char*>(ext), k)) return f;
    n = 0;
    for (size_t i = 0; i < k; i++) n = (n << 8) | ext[i];
  }
  char key[4] = {0, 0, 0, 0};
  if (f.masked && !readFull(key, 4)) return f;
  f.payload.resize(static_cast<size_t>(n));
  if (!readFull(f.payload.data(), f.payload.size())) return f;
  for (size_t i = 0; i < f.payload.size(); i++) f.payload[i] ^= key[i % 4];
  f.ok = true;
  return f;
}

// Discards whatever still arrives. Any read error other than a time-out, such as a reset, counts
// as the end too; false means that the limit passed.
bool RawConn::waitEof(std::chrono::milliseconds limit) {
  conn_->setDeadline(std::chrono::steady_clock::now() + limit);
  char buf[4096];
  buffered_.clear();
  for (;;) {
    Result<size_t> got = conn_->read(buf, sizeof buf);
    if (!got.ok()) return !isTimeout(got.error());
    if (*got == 0) return true;
  }
}

RawServer::RawServer() {
  auto l = TcpListener::listen("127.0.0.1", "0");
  if (!l.ok()) throw std::runtime_error(l.error().message());
  listener_ = std::move(*l);
}

// Closing comes before joining, so that threads still waiting in accept() can give up; join()
// would otherwise wait for connections that never come.
RawServer::~RawServer() {
  listener_->close();
  join();
}

std::string RawServer::url(std::string_view path) const {
  return fmt("ws://127.0.0.1:%d%s", port(), path);
}

// Takes one connection per call, on a thread of its own, and returns at once. With several calls
// pending, which script gets which connection is not fixed. The script is skipped if accepting
// fails.
void RawServer::serve(std::function<void(RawConn&)> script) {
  threads_.emplace_back([this, script = std::move(script)] {
    auto c = listener_->accept();
    if (!c.ok()) return;
    RawConn conn(std::move(*c));
    script(conn);
  });
}

void RawServer::serveRequest(std::function<void(RawConn&)> script) {
  threads_.emplace_back([this, script = std::move(script)] {
    for (;;) {
      auto c = listener_->accept();
      if (!c.ok()) return;
      RawConn conn(std::move(*c));
      // A connection that ends before its first byte only looked whether
      // anything listens (the tunnel client does at its start): the script
      // is for the next one.
      if (!conn.awaitFirstByte()) continue;
      script(conn);
      return;
    }
  });
}

// Clearing the list lets the destructor call this again after a test already has.
void RawServer::join() {
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

// Returns null when the event loop cannot adopt the connection.
std::unique_ptr<WsConn> wsOver(std::unique_ptr<TcpConn> tcp, bool client, TimerQueue& timers) {
  auto stream = AsyncStream::adopt(EventLoop::shared(), std::move(tcp));
  if (!stream.ok()) return nullptr;
  return std::make_unique<WsConn>(std::move(*stream), std::string(), client, 0, std::nullopt,
                                  timers);
}

bool waitQueuedBelow(WsConn& conn, size_t mark, std::chrono::milliseconds limit) {
  // Shared with the callback, which may still run after the wait has timed out and this function
  // has returned.
  auto room = std::make_shared<Notice>();
  conn.OnQueuedBelow(mark, [room] { room->set(); });
  return room->wait(limit);
}

// True means that the shared loop got round to running a task posted by this call within the
// limit.
bool loopSettled(std::chrono::milliseconds limit) {
  auto ran = std::make_shared<Notice>();
  EventLoop::shared().post([ran] { ran->set(); });
  return ran->wait(limit);
}

}  // namespace bgt::test
