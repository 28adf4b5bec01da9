// What the network code needs of the event loop beyond its interface: the
// io_context itself. Not for use outside net/.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <thread>
#include <unordered_map>

#include "net/loop.h"
#include "net/timer_queue.h"

namespace bgt {

namespace asio = boost::asio;

struct EventLoop::Impl {
  // One thread runs the context, so Asio may skip the locking it would need
  // for several.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::atomic<std::thread::id> loopThread{};

  // Timers on the real clock, by id. The loop's thread alone touches them.
  TimerId nextTimer = 1;
  std::unordered_map<TimerId, std::unique_ptr<asio::steady_timer>> timers;
  // Timers on any other clock run on this queue and are posted to the loop;
  // made only for such a clock.
  std::unique_ptr<TimerQueue> fakeTimers;
  std::unordered_map<TimerId, TimerQueue::Id> fakeIds;
};

// The io_context of `loop`.
inline asio::io_context& ioOf(EventLoop& loop) { return loop.impl().io; }

}  // namespace bgt
