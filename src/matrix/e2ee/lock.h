// A lock for coroutines: a waiter suspends on its own event loop (no thread blocks) until the
// holder unlocks, in the order they came, or until its deadline passes.
//
//   Result<void> locked = co_await lock.Lock(std::chrono::seconds(120));
//   if (!locked) co_return locked.error();
//   AsyncLock::Held held(lock);                     // unlocks when it goes
//
// Thread-safe. Waiters must run on single-threaded event loops (as every worker's is): an unlock
// is posted to the waiter's loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "base/error/result.h"

namespace pelorin::matrix::e2ee {

class AsyncLock {
 public:
  boost::asio::awaitable<Result<void>> Lock(std::chrono::milliseconds deadline);
  void Unlock();

  class Held {
   public:
    explicit Held(AsyncLock& lock) : lock_(&lock) {}
    ~Held() { lock_->Unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    AsyncLock* lock_;
  };

 private:
  struct Waiter {
    std::shared_ptr<boost::asio::steady_timer> timer;
    bool granted = false;
  };
  std::mutex mu_;  // held only to take, hand over or give up the lock, never across a co_await
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace pelorin::matrix::e2ee
