// The poller on POSIX systems: epoll on Linux; elsewhere no poller (every
// watch is refused and connections read with waiting reads).
#include "net/poller.h"

#include <cerrno>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"

#ifdef __linux__
#include <sys/epoll.h>
#include <unistd.h>
#endif

namespace bgt {

#ifdef __linux__

struct Poller::Impl {
  struct Watch {
    int fd;
    std::function<void()> ready;
  };

  int ep = -1;
  Mutex mu;
  Id nextId GUARDED_BY(mu) = 1;
  std::unordered_map<Id, Watch> watches GUARDED_BY(mu);

  void loop() {
    std::vector<epoll_event> events(256);
    std::vector<std::function<void()>> due;
    for (;;) {
      int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Nothing sensible is left to do; watches stay pending.
        return;
      }
      {
        MutexLock lock(mu);
        for (int i = 0; i < n; i++) {
          // Copied out first: epoll_event is packed, its field unaligned.
          const Id id = events[i].data.u64;
          auto it = watches.find(id);
          if (it == watches.end()) continue;  // cancelled meanwhile
          // The descriptor is still open: its owner keeps it until the
          // callback ran or a cancel succeeded, and neither has happened.
          ::epoll_ctl(ep, EPOLL_CTL_DEL, it->second.fd, nullptr);
          due.push_back(std::move(it->second.ready));
          watches.erase(it);
        }
      }
      for (auto& f : due) f();
      due.clear();
    }
  }
};

Poller& Poller::shared() {
  // Deliberately leaked, like its thread: watches may be pending at exit.
  static Poller* poller = [] {
    auto* p = new Poller();
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep >= 0) {
      p->impl_ = new Impl();
      p->impl_->ep = ep;
      std::thread([impl = p->impl_] { impl->loop(); }).detach();
    }
    return p;
  }();
  return *poller;
}

Poller::Id Poller::watch(intptr_t fd, std::function<void()> ready) {
  if (impl_ == nullptr || fd < 0) return 0;
  MutexLock lock(impl_->mu);
  Id id = impl_->nextId++;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  // Registered under the lock, so that the poller thread, which takes it to
  // look the id up, always finds the watch.
  if (::epoll_ctl(impl_->ep, EPOLL_CTL_ADD, static_cast<int>(fd), &ev) != 0) return 0;
  impl_->watches.emplace(id, Impl::Watch{static_cast<int>(fd), std::move(ready)});
  return id;
}

bool Poller::cancel(Id id) {
  if (impl_ == nullptr || id == 0) return false;
  std::function<void()> ready;
  {
    MutexLock lock(impl_->mu);
    auto it = impl_->watches.find(id);
    if (it == impl_->watches.end()) return false;
    ::epoll_ctl(impl_->ep, EPOLL_CTL_DEL, it->second.fd, nullptr);
    ready = std::move(it->second.ready);
    impl_->watches.erase(it);
  }
  // Destroyed without the lock: it may hold the last reference to its owner.
  return true;
}

#else

struct Poller::Impl {};

Poller& Poller::shared() {
  static Poller* poller = new Poller();
  return *poller;
}

Poller::Id Poller::watch(intptr_t, std::function<void()>) { return 0; }

bool Poller::cancel(Id) { return false; }

#endif

}  // namespace bgt
