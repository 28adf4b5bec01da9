/*
 * Runs posted work and timers on one thread around an io_context. On the real clock each timer is
 * an Asio timer; on another clock a separate queue measures the time and posts the callback here.
 * In both cases a timer's entry in its id map decides whether the callback still runs: firing and
 * cancelling both erase the entry, and whichever comes first wins.
 */
#include "net/loop.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "net/loop_internal.h"

namespace bgt {

EventLoop::EventLoop(const Clock& clock) : clock_(clock), impl_(std::make_unique<Impl>()) {
  if (&clock != &Clock::real()) impl_->fakeTimers = std::make_unique<TimerQueue>(clock);
  impl_->thread = std::thread([impl = impl_.get()] {
    // Stored before run(), so onLoop() is already true in the first handler. Until then the
    // default id matches no running thread.
    impl->loopThread.store(std::this_thread::get_id());
    impl->io.run();
  });
}

EventLoop::~EventLoop() {
  assertNotOnLoop();
  // Goes before the io_context is stopped, since its callbacks post there.
  impl_->fakeTimers.reset();
  impl_->work.reset();
  // Dropping the work guard alone would let run() drain the queue first; stop() makes it return
  // without that, so the join waits only for the handler now running.
  impl_->io.stop();
  impl_->thread.join();
  // Handlers still queued (and the timers) are destroyed with the context,
  // on this thread, now that the loop's thread has ended.
  impl_->timers.clear();
}

EventLoop& EventLoop::shared() {
  // Never deleted, so no destructor joins the thread at exit.
  static EventLoop* loop = new EventLoop();
  return *loop;
}

void EventLoop::post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void EventLoop::dispatch(std::function<void()> fn) {
  if (onLoop()) {
    fn();
    return;
  }
  post(std::move(fn));
}

bool EventLoop::onLoop() const { return impl_->loopThread.load() == std::this_thread::get_id(); }

void EventLoop::assertOnLoop() const {
  if (onLoop()) return;
  std::fputs("burrowgate: internal error: loop state touched off the event loop\n", stderr);
  std::abort();
}

void EventLoop::assertNotOnLoop() const {
  if (!onLoop()) return;
  std::fputs("burrowgate: internal error: blocking wait on the event loop\n", stderr);
  std::abort();
}

EventLoop::TimerId EventLoop::after(SteadyDuration delay, std::function<void()> fn) {
  assertOnLoop();
  Impl& impl = *impl_;
  TimerId id = impl.nextTimer++;
  if (impl.fakeTimers) {
    // Even if the queue fires before the id is stored in fakeIds, its callback only posts. The
    // posted part cannot run until this function gives up the loop's thread, so it finds the
    // entry.
    impl.fakeIds[id] = impl.fakeTimers->after(delay, [this, id, fn = std::move(fn)]() mutable {
      post([this, id, fn = std::move(fn)] {
        // Cancelled after the queue took it but before it ran here.
        if (impl_->fakeIds.erase(id) == 0) return;
        fn();
      });
    });
    return id;
  }
  auto timer = std::make_unique<asio::steady_timer>(impl.io, delay);
  timer->async_wait([this, id, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (ec) return;
    // cancel() may have raced the expiry: only a timer still listed runs.
    if (impl_->timers.erase(id) == 0) return;
    // The erase destroyed the timer but not this handler, which Asio had already taken out of it,
    // so fn is still valid.
    fn();
  });
  impl.timers.emplace(id, std::move(timer));
  return id;
}

bool EventLoop::cancel(TimerId id) {
  assertOnLoop();
  Impl& impl = *impl_;
  if (impl.fakeTimers) {
    auto it = impl.fakeIds.find(id);
    if (it == impl.fakeIds.end()) return false;
    impl.fakeTimers->cancel(it->second);
    impl.fakeIds.erase(it);
    return true;
  }
  auto it = impl.timers.find(id);
  if (it == impl.timers.end()) return false;
  // The handler still runs later, normally with an error code, and returns early. If the expiry
  // was already queued as a success, the missing entry stops it instead.
  it->second->cancel();
  impl.timers.erase(it);
  return true;
}

}  // namespace bgt
