// The connections to local servers, on the event loop: one connection with
// its read buffer, and the pool that dials them, keeps the idle ones for
// reuse (watching each for the server closing it), limits them per host and
// in all, and closes those idle too long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/async_stream.h"
#include "net/cancel.h"
#include "net/loop.h"
#include "net/tls_client.h"

namespace bgt {

// One connection to a local server and the bytes read from it and not yet
// consumed. At most one read into the buffer is in flight; its result goes
// to whoever holds the connection then (the pool while it is idle, an
// exchange while it carries a request), through onRead.
//
// Thread safety: the loop's thread only.
class LocalConn : public std::enable_shared_from_this<LocalConn> {
 public:
  // The buffer starts small and grows as a head or a chunk line needs it,
  // up to kBufferSize: a connection that waits with its answer unread keeps
  // little of it in memory.
  static constexpr size_t kInitialBuffer = 4096;
  static constexpr size_t kBufferSize = 65536;

  LocalConn(std::unique_ptr<AsyncStream> stream, std::string key);
  ~LocalConn();

  AsyncStream& stream() { return *stream_; }
  const std::string& key() const { return key_; }

  // The bytes read ahead and not yet consumed.
  std::string_view buffered() const { return {buf_.get() + start_, end_ - start_}; }
  void consume(size_t n);
  // True when the buffer has no room left behind its bytes.
  bool full() const { return start_ == 0 && end_ == kBufferSize; }
  // Lets the next read take up to `n` bytes (at most kBufferSize in all);
  // not while a read is in flight.
  void reserve(size_t n);

  // Starts a read into the buffer's free room unless one is in flight. Its
  // result (the count added, 0 at the end of the stream) goes to onRead.
  void readMore();
  bool reading() const { return reading_; }
  std::function<void(Result<size_t>)> onRead;

  // Closes the socket; a read in flight ends with an error that nobody
  // hears. Any number of times.
  void close();

  bool reused = false;     // served an earlier request
  uint64_t bytesRead = 0;  // everything read from the server, for the retry rule

 private:
  std::unique_ptr<AsyncStream> stream_;
  const std::string key_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = kInitialBuffer;
  size_t start_ = 0;
  size_t end_ = 0;
  bool reading_ = false;
};

using LocalConnPtr = std::shared_ptr<LocalConn>;

// Limits of a pool; the defaults are the ones the tunnel run uses.
struct LocalPoolOptions {
  size_t MaxIdle = 256;         // idle connections kept, in all
  size_t MaxIdlePerHost = 256;  // idle connections kept for one host and port
  // Connections to one host and port, idle ones included; 0: no limit. The
  // tunnel run sets none: every stream that waits for its answer holds a
  // connection, and the bound on open streams bounds them.
  size_t MaxConnsPerHost = 0;
  SteadyDuration IdleTimeout = std::chrono::seconds(90);
};

// How a pool makes its connections: plain TCP, or TLS over it.
struct LocalPoolTls {
  // The TLS settings; null: plain TCP.
  std::shared_ptr<const TlsClientConfig> Config;
  // The name sent as SNI and checked against the certificate; empty: the
  // host dialled.
  std::string ServerName;
  // How long a handshake may take once the TCP connection is up.
  SteadyDuration HandshakeTimeout = std::chrono::seconds(10);
};

// Thread safety: the loop's thread only. The pool must be held by a
// shared_ptr (its timers and reads hold it weakly).
class LocalPool : public std::enable_shared_from_this<LocalPool> {
 public:
  using ConnFn = std::function<void(Result<LocalConnPtr>)>;
  using Ticket = uint64_t;

  LocalPool(EventLoop& loop, LocalPoolOptions opts, LocalPoolTls tls = {});
  ~LocalPool();
  LocalPool(const LocalPool&) = delete;
  LocalPool& operator=(const LocalPool&) = delete;

  // A connection to `host`:`port`: the idle one used last is returned at
  // once; otherwise null is returned, `ticket` names the wait, and `done`
  // runs later with a new connection or the dial's error (after waiting while
  // the host has MaxConnsPerHost connections). A host name is dialled at each
  // of its addresses in turn (lookupLocalHost), the one that answered last
  // first. With TLS a new connection has
  // finished its handshake; a failed one gives tlsClientAsync's error.
  LocalConnPtr acquire(const std::string& host, int port, ConnFn done, Ticket& ticket);
  // Ends a wait or a dial that acquire started; its `done` never runs.
  void cancel(Ticket ticket);

  // Takes back a connection that acquire gave: kept idle when `reusable`
  // and the limits allow, else closed.
  void release(LocalConnPtr conn, bool reusable);

  // Closes every idle connection; those in use close when they come back.
  void closeAll();

  size_t idleCount() const { return idle_.size(); }

 private:
  struct Idle {
    LocalConnPtr conn;
    SteadyTime since;
  };
  struct Host {
    size_t conns = 0;  // connections in use, idle or being dialled
    size_t idle = 0;
  };
  struct Waiter {
    Ticket ticket;
    std::string host;
    int port;
    ConnFn done;
  };

  static std::string keyOf(const std::string& host, int port);
  LocalConnPtr takeIdle(const std::string& key);
  void dial(Ticket ticket, const std::string& host, int port, ConnFn done);
  // A dial that acquire started ended with `conn`.
  void dialled(Ticket ticket, const std::string& key, Result<LocalConnPtr> conn, ConnFn done);
  // One connection to `key` is gone: a waiter may dial.
  void forget(const std::string& key);
  void serveWaiters(const std::string& key);
  void watch(const LocalConnPtr& conn);
  void dropIdle(const LocalConn* conn);
  void expire();
  void schedule();

  EventLoop& loop_;
  const LocalPoolOptions opts_;
  const LocalPoolTls tls_;
  std::list<Idle> idle_;  // longest idle first
  std::map<std::string, Host> hosts_;
  std::map<std::string, std::deque<Waiter>> waiters_;
  std::map<Ticket, std::shared_ptr<CancelToken>> dials_;
  // The address of each host and port that accepted the last connection.
  std::map<std::string, std::string> answered_;
  // Waiters whose connection is on its way to them (posted, not yet given).
  std::set<Ticket> handing_;
  Ticket nextTicket_ = 0;
  EventLoop::TimerId timer_ = 0;
  bool closed_ = false;
};

}  // namespace bgt
