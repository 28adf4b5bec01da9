// Async<T>: a thread whose result the test awaits with a bound.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace bgt::test {

template <typename T>
struct Async<T>::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> result;
  std::thread t;
};

template <typename T>
Async<T>::Async(std::function<T()> fn) : st_(std::make_shared<State>()) {
  auto st = st_;
  st_->t = std::thread([st, fn = std::move(fn)] {
    T v = fn();
    std::lock_guard<std::mutex> l(st->mu);
    st->result = std::move(v);
    st->cv.notify_all();
  });
}

template <typename T>
Async<T>::~Async() {
  // Every helper run this way has bounded waits of its own, so this ends.
  if (st_->t.joinable()) st_->t.join();
}

template <typename T>
std::optional<T> Async<T>::get(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(st_->mu);
  st_->cv.wait_for(l, timeout, [&] { return st_->result.has_value(); });
  return st_->result;
}

}  // namespace bgt::test
