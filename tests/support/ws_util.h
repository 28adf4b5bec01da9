// Peers for the WebSocket client's tests: a WebSocket server built on Beast
// (an implementation independent of ours), and a scripted raw TCP peer for
// what a well-behaved server never sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "net/tcp.h"
#include "net/timer_queue.h"
#include "ws/control_socket.h"
#include "ws/ws_conn.h"

namespace bgt::test {

// One accepted WebSocket connection of the Beast server, as the session
// function sees it. Beast answers pings and close frames by itself.
class PeerWs {
 public:
  virtual ~PeerWs() = default;

  struct Message {
    bool ok = false;  // false: the connection closed or failed
    std::string data;
    bool binary = false;
    std::string error;  // when !ok
  };
  virtual Message read() = 0;
  virtual bool write(std::string_view data, bool binary) = 0;
  // One message sent as one frame per piece.
  virtual bool writeFragmented(const std::vector<std::string>& pieces, bool binary) = 0;
  virtual bool ping(std::string_view payload) = 0;
  virtual bool close(int code, std::string_view reason) = 0;
  // The close frame the client sent, once read() saw it.
  virtual int closeCode() const = 0;
  virtual std::string closeReason() const = 0;
  // Pong payloads received so far (read() must be running to receive them).
  virtual std::vector<std::string> pongs() const = 0;
  // Subprotocols the client offered, as its header gave them.
  virtual std::string offeredProtocols() const = 0;
};

struct BeastServerOptions {
  bool tls = false;
  std::string certPem;
  std::string keyPem;
  // Answer with this subprotocol; empty: none.
  std::string protocol;
};

// A Beast WebSocket server on 127.0.0.1 with a free port. Each accepted
// connection runs `session` on a thread of its own; the server joins them
// when destroyed (sessions must end: read() fails once the client is gone).
class BeastWsServer {
 public:
  explicit BeastWsServer(std::function<void(PeerWs&)> session, BeastServerOptions options = {});
  ~BeastWsServer();
  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A frame as the raw peer reads it (unmasked).
struct RawFrame {
  bool ok = false;  // false: the connection ended before a whole frame
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  std::string payload;
};

// One accepted TCP connection with scripted reads and writes.
class RawConn {
 public:
  explicit RawConn(std::unique_ptr<TcpConn> c);
  // Waits for the peer's first byte (which stays to be read); false when the
  // connection ended (or failed) before one.
  bool awaitFirstByte();
  // Reads the request head up to the empty line; "" when the connection ends.
  std::string readRequest();
  // The Sec-WebSocket-Key of the request read.
  std::string key() const { return key_; }
  // Writes the 101 answer with a correct accept key and `extra` header lines.
  void accept(std::string_view extra = "");
  void write(std::string_view bytes);
  // A raw frame: first byte, payload, masked or not; for lengths from 126 up
  // the extended forms. `lengthOverride` announces a different length.
  void writeFrame(uint8_t byte0, std::string_view payload, bool mask = false,
                  std::optional<uint64_t> lengthOverride = std::nullopt);
  RawFrame readFrame();
  // True when the client closes the connection before `limit`.
  bool waitEof(std::chrono::milliseconds limit);
  void shutdown() { conn_->shutdown(); }
  TcpConn& conn() { return *conn_; }

 private:
  bool readFull(char* dst, size_t n);
  std::unique_ptr<TcpConn> conn_;
  std::string buffered_;
  std::string key_;
};

// A listener whose connections the test accepts and scripts itself.
class RawServer {
 public:
  RawServer();
  ~RawServer();
  int port() const { return listener_->port(); }
  std::string url(std::string_view path = "/") const;
  // Runs `script` on the next accepted connection on a thread of its own.
  void serve(std::function<void(RawConn&)> script);
  // The same for a peer that speaks first: the next connection that sends a
  // byte; those that end without one are passed over.
  void serveRequest(std::function<void(RawConn&)> script);
  // Waits for the scripts started so far.
  void join();

 private:
  std::unique_ptr<TcpListener> listener_;
  std::vector<std::thread> threads_;
};

// Waits, bounded, for a condition that other threads make true.
class Notice {
 public:
  void set() {
    MutexLock lock(mu_);
    set_ = true;
    cv_.broadcast();
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    MutexLock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!set_) {
      if (!cv_.waitUntil(mu_, deadline)) return set_;
    }
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

// Collects what a connection delivers, for bounded waits in tests. Declare it
// before the connection: the handlers may run until the connection is gone.
class Collector {
 public:
  struct Msg {
    std::string data;
    bool binary;
  };
  MessageHandler onMessage() {
    return [this](std::string data, bool binary) {
      MutexLock lock(mu_);
      msgs_.push_back({std::move(data), binary});
      cv_.broadcast();
    };
  }
  CloseHandler onClose() {
    return [this](int code, std::string reason) {
      MutexLock lock(mu_);
      closes_++;
      code_ = code;
      reason_ = std::move(reason);
      cv_.broadcast();
    };
  }
  // Waits until `n` messages arrived; false after the limit.
  bool waitMessages(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    MutexLock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (msgs_.size() < n) {
      if (!cv_.waitUntil(mu_, deadline)) return msgs_.size() >= n;
    }
    return true;
  }
  bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    MutexLock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (closes_ == 0) {
      if (!cv_.waitUntil(mu_, deadline)) return closes_ > 0;
    }
    return true;
  }
  std::vector<Msg> messages() {
    MutexLock lock(mu_);
    return msgs_;
  }
  int closes() {
    MutexLock lock(mu_);
    return closes_;
  }
  int code() {
    MutexLock lock(mu_);
    return code_;
  }
  std::string reason() {
    MutexLock lock(mu_);
    return reason_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<Msg> msgs_ GUARDED_BY(mu_);
  int closes_ GUARDED_BY(mu_) = 0;
  int code_ GUARDED_BY(mu_) = 0;
  std::string reason_ GUARDED_BY(mu_);
};

// A WebSocket connection over a connected TCP connection without an opening
// handshake (a raw peer's script starts with frames), on the shared loop.
std::unique_ptr<WsConn> wsOver(std::unique_ptr<TcpConn> tcp, bool client,
                               TimerQueue& timers = TimerQueue::shared());

// Waits until `conn` has at most `mark` bytes queued or has stopped sending;
// false after `limit`.
bool waitQueuedBelow(WsConn& conn, size_t mark,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits until the shared loop has run everything posted to it before.
bool loopSettled(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace bgt::test
