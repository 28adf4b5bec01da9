// Both ends of a forwarded HTTP request in end-to-end tests: a local server
// on loopback that the test scripts byte for byte, and a visitor (libcurl)
// that asks the tunnel's public address. Large bodies are made of seeded
// pattern bytes and compared by SHA-256, so they never sit in memory whole.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace bgt::e2e {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Bytes that depend only on a seed and their position.
//
// Thread safety: unsafe; one object per stream of bytes.
class Pattern {
 public:
  explicit Pattern(uint64_t seed);
  // The next `n` bytes of the stream.
  void fill(char* dst, size_t n);

 private:
  uint64_t state_;
  uint64_t word_ = 0;
  size_t left_ = 0;  // bytes of word_ not handed out yet
};

// Incremental SHA-256.
//
// Thread safety: unsafe.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view data);
  std::string hex();  // ends the hash

 private:
  void* ctx_;
};

// The SHA-256 of the first `size` bytes of Pattern(seed).
std::string patternSha(uint64_t seed, int64_t size);
// The first `size` bytes of Pattern(seed), for small bodies.
std::string patternBytes(uint64_t seed, size_t size);

// A one-shot event between threads.
//
// Thread safety: safe.
class Event {
 public:
  void set();
  bool isSet();
  // False when it was not set within `timeout`.
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

// One request as the local server read it.
struct SeenRequest {
  std::string head;  // from the request line to the blank line, as sent
  std::string method, target, version;
  Headers headers;      // every header line in order, names as sent
  std::string framing;  // "none", "length" or "chunked"
  int64_t bodySize = 0;
  std::string bodySha;
  std::string body;  // its first 64 KiB

  // The values of the lines named `name` (any letter case), in order.
  std::vector<std::string> values(std::string_view name) const;
};

// One connection of the local server as a handler sees it.
//
// Thread safety: unsafe; used by the connection's own thread.
class LocalConn {
 public:
  explicit LocalConn(int fd) : fd_(fd) {}
  // Writes all of `data`. False when the connection failed, or when no byte
  // could be written for 20 s.
  bool send(std::string_view data);
  // Writes `size` bytes of Pattern(seed) in pieces of 64 KiB.
  bool sendPattern(uint64_t seed, int64_t size);
  // Once a write has waited `after` for room, `onStall` runs (once) on this
  // thread with the number of bytes written by then; the write goes on.
  void watchStall(std::chrono::milliseconds after, std::function<void(int64_t)> onStall);
  int64_t sent() const { return sent_; }
  // Ends the connection after the handler: in order (FIN), or at once with a
  // reset (RST) that throws away what the peer has not read yet.
  void close() { closing_ = true; }
  void reset();
  bool closing() const { return closing_; }

 private:
  int fd_;
  int64_t sent_ = 0;
  bool closing_ = false;
  std::chrono::milliseconds stallAfter_{0};
  std::function<void(int64_t)> onStall_;
};

// An HTTP/1.1 server on a loopback address (127.0.0.1 unless told) and port
// (any free one unless told) with a thread per connection. It reads each request whole (head and body),
// records it, then lets the handler answer. A connection serves requests
// until the handler closes it or the peer does.
//
// Thread safety: safe; the handler runs on the connections' threads.
class LocalServer {
 public:
  using Handler = std::function<void(LocalConn&, const SeenRequest&)>;
  explicit LocalServer(Handler handler, const std::string& address = "127.0.0.1", int port = 0);
  // Ends every connection and joins the threads. Handlers must not wait
  // without bound.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // The requests read so far, in the order they were read whole.
  std::vector<SeenRequest> seen() const;
  // The last request read whose target starts with `prefix`.
  std::optional<SeenRequest> lastSeen(std::string_view prefix) const;

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;     // guarded by mu_
  std::vector<int> open_;             // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  std::thread acceptor_;
};

// A visitor's request to a tunnel's public address.
struct VisitPlan {
  std::string method = "GET";  // HEAD asks for no body
  std::string path = "/";
  // Extra header lines as curl takes them: "Name: value", or "Name:" to
  // leave out one that curl would add.
  std::vector<std::string> headers;
  // A request body of Pattern(uploadSeed) bytes, or none when negative. It
  // goes out with Content-Length, or chunked when `chunked`.
  int64_t uploadSize = -1;
  uint64_t uploadSeed = 0;
  bool chunked = false;
  // Runs after each piece of the answer's body with the count so far; it
  // may block, and the visitor reads nothing meanwhile.
  std::function<void(int64_t)> onBody;
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

// What the visitor got.
struct Visit {
  long status = 0;
  Headers headers;  // of the final answer
  int64_t size = 0;
  std::string sha;
  std::string body;   // its first 1 MiB
  std::string error;  // curl's error; empty when the transfer completed
  std::vector<std::string> values(std::string_view name) const;
};

// Sends `plan` to `url` (the tunnel's "http://<host>:<port>"); the
// connection goes to 127.0.0.1 on the URL's port whatever the host.
Visit visit(const std::string& url, const VisitPlan& plan);

// The VmRSS of a process in bytes; -1 when unknown.
int64_t residentBytes(int pid);

}  // namespace bgt::e2e
