#include "net/local_pool.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "net/local_probe.h"

namespace bgt {

LocalConn::LocalConn(std::unique_ptr<AsyncStream> stream, std::string key)
    : stream_(std::move(stream)), key_(std::move(key)), buf_(new char[kInitialBuffer]) {}

LocalConn::~LocalConn() = default;

void LocalConn::consume(size_t n) {
  start_ += n;
  if (start_ == end_) start_ = end_ = 0;
}

void LocalConn::reserve(size_t n) {
  if (reading_) return;
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  size_t want = std::min(kBufferSize, end_ + n);
  if (want <= cap_) return;
  size_t grown = std::min(kBufferSize, std::max(want, cap_ * 2));
  std::unique_ptr<char[]> bigger(new char[grown]);
  std::memcpy(bigger.get(), buf_.get(), end_);
  buf_ = std::move(bigger);
  cap_ = grown;
}

void LocalConn::readMore() {
  if (reading_) return;
  if (end_ == cap_) reserve(cap_);  // full: make room, growing up to the limit
  if (end_ == cap_) {
    // Nothing fits: the caller sees the full buffer, not a read.
    return;
  }
  reading_ = true;
  // The read holds the connection: the stream may not go while it runs.
  LocalConnPtr self = shared_from_this();
  stream_->readSome(buf_.get() + end_, cap_ - end_, [self](Result<size_t> got) {
    self->reading_ = false;
    if (got.ok()) {
      self->end_ += *got;
      self->bytesRead += *got;
    }
    // The handler may replace itself: call a copy.
    std::function<void(Result<size_t>)> fn = self->onRead;
    if (fn) fn(std::move(got));
  });
}

void LocalConn::close() {
  onRead = nullptr;
  stream_->close();
}

LocalPool::LocalPool(EventLoop& loop, LocalPoolOptions opts, LocalPoolTls tls)
    : loop_(loop), opts_(opts), tls_(std::move(tls)) {}

LocalPool::~LocalPool() { closeAll(); }

std::string LocalPool::keyOf(const std::string& host, int port) { return fmt("%s|%d", host, port); }

LocalConnPtr LocalPool::acquire(const std::string& host, int port, ConnFn done, Ticket& ticket) {
  loop_.assertOnLoop();
  expire();
  const std::string key = keyOf(host, port);
  ticket = ++nextTicket_;
  if (LocalConnPtr c = takeIdle(key)) return c;
  Host& h = hosts_[key];
  if (opts_.MaxConnsPerHost != 0 && h.conns >= opts_.MaxConnsPerHost) {
    waiters_[key].push_back(Waiter{ticket, host, port, std::move(done)});
    return nullptr;
  }
  h.conns++;
  dial(ticket, host, port, std::move(done));
  return nullptr;
}

void LocalPool::dial(Ticket ticket, const std::string& host, int port, ConnFn done) {
  auto cancel = CancelToken::make();
  dials_[ticket] = cancel;
  std::weak_ptr<LocalPool> weak = weak_from_this();
  std::string key = keyOf(host, port);
  // A dial may end before dialAsync returns (when no socket can be made):
  // its waiter still hears of it from a later turn of the loop, never from
  // within acquire.
  auto dialling = std::make_shared<bool>(true);
  auto connected = [weak, ticket, key, dialling,
                    done = std::move(done)](Result<std::unique_ptr<AsyncStream>> got) mutable {
    std::shared_ptr<LocalPool> pool = weak.lock();
    if (!pool) return;
    Result<LocalConnPtr> conn =
        got.ok() ? Result<LocalConnPtr>(std::make_shared<LocalConn>(std::move(*got), key))
                 : Result<LocalConnPtr>(got.error());
    if (!*dialling) {
      pool->dialled(ticket, key, std::move(conn), std::move(done));
      return;
    }
    pool->loop_.post([weak, ticket, key, conn, done]() mutable {
      if (auto p = weak.lock()) p->dialled(ticket, key, std::move(conn), std::move(done));
    });
  };
  AsyncStreamFn onTcp = std::move(connected);
  if (tls_.Config) {
    // The handshake runs before the connection is anyone's, under the same
    // cancel token as the dial.
    onTcp = [tls = tls_, host, cancel,
             next = std::move(onTcp)](Result<std::unique_ptr<AsyncStream>> got) mutable {
      if (!got.ok()) return next(std::move(got));
      const std::string& name = tls.ServerName.empty() ? host : tls.ServerName;
      tlsClientAsync(std::move(*got), name, deadlineIn(tls.HandshakeTimeout),
                     TlsOptions{{}, cancel, tls.Config}, std::move(next));
    };
  }
  // A name with several addresses is dialled at the one that answered last
  // first, so that each new connection does not knock at a refusing address
  // before it finds the server.
  DialOptions options{cancel, lookupLocalHost};
  if (auto known = answered_.find(key); known != answered_.end()) {
    options.lookup = [first = known->second](const std::string& name) {
      Result<std::vector<std::string>> got = lookupLocalHost(name);
      if (got.ok()) {
        std::vector<std::string>& all = *got;
        auto at = std::find(all.begin(), all.end(), first);
        if (at != all.end()) std::rotate(all.begin(), at, at + 1);
      }
      return got;
    };
  }
  onTcp = [weak, key, next = std::move(onTcp)](Result<std::unique_ptr<AsyncStream>> got) mutable {
    if (got.ok()) {
      std::string address = (*got)->remoteAddress();
      std::shared_ptr<LocalPool> pool = weak.lock();
      if (pool && !address.empty()) pool->answered_[key] = std::move(address);
    }
    next(std::move(got));
  };
  dialAsync(loop_, host, std::to_string(port), kNoDeadline, options, std::move(onTcp));
  *dialling = false;
}

void LocalPool::dialled(Ticket ticket, const std::string& key, Result<LocalConnPtr> conn,
                        ConnFn done) {
  bool wanted = dials_.erase(ticket) > 0;
  if (!conn.ok() || !wanted) {
    // A connection nobody waits for any more closes as it goes.
    forget(key);
    if (wanted) done(conn.error());
    return;
  }
  done(std::move(*conn));
}

void LocalPool::cancel(Ticket ticket) {
  // A connection on its way to this waiter comes back to the pool when it
  // arrives.
  if (handing_.erase(ticket) > 0) return;
  auto d = dials_.find(ticket);
  if (d != dials_.end()) {
    // The dial's callback sees the ticket gone and gives its slot back.
    std::shared_ptr<CancelToken> token = d->second;
    dials_.erase(d);
    token->cancel();
    return;
  }
  for (auto& [key, list] : waiters_) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->ticket == ticket) {
        list.erase(it);
        return;
      }
    }
  }
}

void LocalPool::release(LocalConnPtr conn, bool reusable) {
  loop_.assertOnLoop();
  expire();
  Host& h = hosts_[conn->key()];
  if (!reusable || closed_ || opts_.MaxIdle == 0 || h.idle >= opts_.MaxIdlePerHost ||
      !conn->buffered().empty()) {
    conn->close();
    forget(conn->key());
    return;
  }
  if (idle_.size() >= opts_.MaxIdle) {
    // Make room by closing the connection idle longest.
    Idle oldest = std::move(idle_.front());
    idle_.pop_front();
    hosts_[oldest.conn->key()].idle--;
    oldest.conn->close();
    forget(oldest.conn->key());
  }
  h.idle++;
  conn->reused = true;
  watch(conn);
  idle_.push_back(Idle{conn, loop_.clock().now()});
  schedule();
  serveWaiters(conn->key());
}

void LocalPool::watch(const LocalConnPtr& conn) {
  // An idle connection has a read in flight: the server closing it (or
  // sending anything unasked) ends its idle life at once, so that no
  // request is sent on a connection already gone.
  std::weak_ptr<LocalPool> weak = weak_from_this();
  const LocalConn* raw = conn.get();
  conn->onRead = [weak, raw](Result<size_t>) {
    if (std::shared_ptr<LocalPool> pool = weak.lock()) pool->dropIdle(raw);
  };
  conn->readMore();
}

void LocalPool::dropIdle(const LocalConn* conn) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->conn.get() != conn) continue;
    LocalConnPtr c = std::move(it->conn);
    idle_.erase(it);
    hosts_[c->key()].idle--;
    c->close();
    forget(c->key());
    return;
  }
}

LocalConnPtr LocalPool::takeIdle(const std::string& key) {
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->conn->key() != key) continue;
    LocalConnPtr c = std::move(it->conn);
    idle_.erase(std::next(it).base());
    hosts_[key].idle--;
    c->onRead = nullptr;  // the new holder takes the read in flight over
    return c;
  }
  return nullptr;
}

void LocalPool::forget(const std::string& key) {
  auto it = hosts_.find(key);
  if (it == hosts_.end()) return;
  if (it->second.conns > 0) it->second.conns--;
  if (it->second.conns == 0 && it->second.idle == 0) hosts_.erase(it);
  serveWaiters(key);
}

void LocalPool::serveWaiters(const std::string& key) {
  if (closed_) return;
  auto w = waiters_.find(key);
  if (w == waiters_.end()) return;
  while (!w->second.empty()) {
    Waiter& first = w->second.front();
    if (LocalConnPtr c = takeIdle(key)) {
      ConnFn done = std::move(first.done);
      Ticket ticket = first.ticket;
      w->second.pop_front();
      // Handed over from a later turn of the loop: the caller of release
      // may be the waiter's own neighbour in the middle of its work. A
      // waiter that gave up meanwhile leaves the connection to the pool;
      // dropped, it would hold its host's slot for good.
      handing_.insert(ticket);
      std::weak_ptr<LocalPool> weak = weak_from_this();
      loop_.post([weak, ticket, done = std::move(done), c]() mutable {
        std::shared_ptr<LocalPool> pool = weak.lock();
        if (!pool) {
          c->close();
          return;
        }
        if (pool->handing_.erase(ticket) == 0) {
          pool->release(std::move(c), true);
          return;
        }
        done(std::move(c));
      });
      continue;
    }
    Host& h = hosts_[key];
    if (opts_.MaxConnsPerHost != 0 && h.conns >= opts_.MaxConnsPerHost) break;
    h.conns++;
    Waiter next = std::move(first);
    w->second.pop_front();
    dial(next.ticket, next.host, next.port, std::move(next.done));
  }
  if (w->second.empty()) waiters_.erase(w);
}

void LocalPool::closeAll() {
  closed_ = true;
  std::list<Idle> closing;
  closing.swap(idle_);
  for (Idle& i : closing) {
    hosts_[i.conn->key()].idle--;
    i.conn->close();
    forget(i.conn->key());
  }
  if (timer_ != 0) loop_.cancel(timer_);
  timer_ = 0;
  for (auto& [ticket, token] : dials_) token->cancel();
}

void LocalPool::expire() {
  SteadyTime now = loop_.clock().now();
  while (!idle_.empty() && now - idle_.front().since >= opts_.IdleTimeout) {
    LocalConnPtr c = std::move(idle_.front().conn);
    idle_.pop_front();
    hosts_[c->key()].idle--;
    c->close();
    forget(c->key());
  }
}

void LocalPool::schedule() {
  if (timer_ != 0 || idle_.empty() || closed_) return;
  SteadyDuration left = idle_.front().since + opts_.IdleTimeout - loop_.clock().now();
  std::weak_ptr<LocalPool> weak = weak_from_this();
  timer_ = loop_.after(left, [weak] {
    std::shared_ptr<LocalPool> pool = weak.lock();
    if (!pool) return;
    pool->timer_ = 0;
    pool->expire();
    pool->schedule();
  });
}

}  // namespace bgt
