// A local server for thousands of connections at once, on one thread: each
// request is routed by its target to an answer of N bytes, to silence (the
// request is held and the connection never read again), or, for a WebSocket
// upgrade, to a 101 answer after which the connection is never read again.
// The servers of forward_util.h take a thread per connection, which is more
// than a test process should start thousands of.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace bgt::e2e {

// What the server does with one request.
struct BulkRoute {
  enum Kind {
    Answer,  // 200 with `size` bytes of body, then the next request
    Hold,    // nothing, ever; nothing more is read either
    Accept,  // a WebSocket upgrade: 101, then nothing is read
  };
  Kind kind = Hold;
  int64_t size = 0;
};

// An HTTP/1.1 server on 127.0.0.1 and an ephemeral port. It reads a request's
// head and not a byte past it: a body stays in the socket.
//
// Thread safety: safe; the router runs on the server's thread.
class BulkServer {
 public:
  // `upgrade`: the head asks for a WebSocket.
  using Router = std::function<BulkRoute(const std::string& target, bool upgrade)>;

  // `sendBuffer` above 0 sets each accepted socket's send buffer, so that
  // thousands of answers that nobody reads hold little of the kernel's
  // memory.
  explicit BulkServer(Router router, int sendBuffer = 0);
  // Closes every connection and ends the thread.
  ~BulkServer();
  BulkServer(const BulkServer&) = delete;
  BulkServer& operator=(const BulkServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // Request heads read so far.
  int64_t requests() const { return requests_.load(); }
  // Connections accepted so far.
  int64_t accepted() const { return accepted_.load(); }

 private:
  struct Conn;
  void run();

  Router router_;
  int sendBuffer_;
  int listener_ = -1;
  int epoll_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int64_t> requests_{0};
  std::atomic<int64_t> accepted_{0};
  std::thread thread_;
};

}  // namespace bgt::e2e
