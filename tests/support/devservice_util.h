// Test helpers for the development service: the service in-process on
// ephemeral loopback ports, a scripted control client (Boost.Beast WebSocket
// client plus the frame codec), REST and visitor requests (over libcurl, see
// support/http_request.h), and bounded waits on the admin status endpoint.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "devservice/core.h"
#include "devservice/service.h"
#include "protocol/frame.h"
#include "support/http_request.h"

namespace bgt::test {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kKey = "bgt_testkey_0123456789abcdef";
inline constexpr const char* kOtherKey = "bgt_otherkey_0123456789abcdef";

// A service on ephemeral loopback ports with its log kept in memory.
class TestService {
 public:
  explicit TestService(devservice::Options opts = {});
  ~TestService();

  devservice::Service& svc() { return *svc_; }
  devservice::Core& core() { return svc_->core(); }
  std::string api() const { return svc_->apiOrigin(); }
  uint16_t publicPort() const { return svc_->publicPort(); }
  std::vector<std::string> logLines();

  // REST with `key` (empty: no Authorization header).
  HttpAnswer rest(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& key = kKey);
  // Creates a tunnel and returns its id; fails the test otherwise.
  std::string createTunnel(const std::string& body = "{}", const std::string& key = kKey);
  HttpAnswer admin(const std::string& path, const json& body = json::object());
  json status();
  // Polls the status until `pred` holds; false after `timeout`.
  bool waitStatus(const std::function<bool(const json&)>& pred,
                  std::chrono::milliseconds timeout = 10s);
  json tunnelStatus(const std::string& id);

  // A visitor request to the tunnel `id` (its host routed to loopback).
  HttpAnswer visit(const std::string& id, HttpRequest req);

 private:
  std::unique_ptr<devservice::Service> svc_;
  struct Log;
  std::shared_ptr<Log> log_;
};

// One message received on a test WebSocket.
struct WsMessage {
  std::string data;
  bool binary = false;
};

// How a test WebSocket ended.
struct WsEnd {
  int code = 0;  // 1006 when it broke without a close frame
  std::string reason;
};

// A WebSocket client for tests: the handshake blocks; messages are collected by
// a reader on a thread of its own and taken with bounded waits.
//
// Thread safety: safe.
class TestWs {
 public:
  struct Options {
    std::string host;  // Host header
    std::string target;
    std::vector<std::string> protocols;
    std::string caFile;  // wss when set
    uint16_t port = 0;
  };
  // Connects; on a refused handshake returns null and fills `status`/`body`.
  static std::unique_ptr<TestWs> connect(const Options& o, int* status = nullptr,
                                         std::string* body = nullptr,
                                         std::string* chosenProtocol = nullptr);
  ~TestWs();

  void send(std::string data, bool binary = true);
  void close(int code, const std::string& reason);
  // Next message, or nothing after `timeout` or once the connection ended.
  std::optional<WsMessage> next(std::chrono::milliseconds timeout = 10s);
  // Waits for the end; nothing after `timeout`.
  std::optional<WsEnd> waitEnd(std::chrono::milliseconds timeout = 10s);

  struct Impl;

 private:
  explicit TestWs(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The scripted tunnel client: a control connection plus frame helpers.
class ScriptedClient {
 public:
  // Connects to the tunnel's control endpoint with the usual subprotocols.
  static std::unique_ptr<ScriptedClient> connect(TestService& s, const std::string& id,
                                                 const std::string& key = kKey);
  // Connects, says Hello and waits for Ready; fails the test otherwise.
  static std::unique_ptr<ScriptedClient> online(TestService& s, const std::string& id);

  TestWs& ws() { return *ws_; }
  void send(const std::string& frame) { ws_->send(frame, true); }
  void hello();
  // The next frame (text messages skipped unless `keepText`), decoded. The
  // returned Frame's Data views `raw()` of this object.
  std::optional<Frame> nextFrame(std::chrono::milliseconds timeout = 10s);
  const std::string& raw() const { return raw_; }

 private:
  std::unique_ptr<TestWs> ws_;
  std::string raw_;
};

// A raw TCP connection to a loopback port, for visitors and clients that
// misbehave on purpose. Every read waits with a bound.
//
// Thread safety: unsafe.
class RawClient {
 public:
  // Connects to 127.0.0.1:`port`; a `recvBuffer` above 0 sets SO_RCVBUF first.
  // Fails the test when it cannot connect.
  explicit RawClient(uint16_t port, int recvBuffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(std::string_view bytes);
  // Reads until `until` is among the bytes received, the peer closes, or
  // `timeout` passes. Returns true in the first two cases.
  bool readUntil(std::string_view until, std::chrono::milliseconds timeout = 10s);
  // Reads until the peer closes; false after `timeout`.
  bool waitClosed(std::chrono::milliseconds timeout = 10s);
  // Everything received so far, and whether the peer closed.
  const std::string& received() const { return got_; }
  bool closed() const { return closed_; }
  // Hangs up now.
  void close();

 private:
  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

// Runs `fn` on a thread and gives its result later.
template <typename T>
class Async {
 public:
  explicit Async(std::function<T()> fn);
  ~Async();
  // Waits for the result; fails the test after `timeout`.
  std::optional<T> get(std::chrono::milliseconds timeout = 20s);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace bgt::test

#include "support/devservice_async.h"
