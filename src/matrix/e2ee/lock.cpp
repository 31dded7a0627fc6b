/*
 * Hands a lock from coroutine to coroutine, using a timer per waiter as its wake-up signal. Lock
 * either takes a free lock at once or queues and sleeps on its timer; Unlock grants the front
 * waiter and makes that timer expire early.
 */
#include "matrix/e2ee/lock.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelorin::matrix::e2ee {

boost::asio::awaitable<Result<void>> AsyncLock::Lock(std::chrono::milliseconds deadline) {
  auto waiter = std::make_shared<Waiter>();
  waiter->timer =
      std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
  waiter->timer->expires_after(deadline);
  {
    std::lock_guard lock(mu_);
    if (!held_) {
      held_ = true;
      co_return Result<void>();
    }
    waiters_.push_back(waiter);
  }
  boost::system::error_code ec;
  co_await waiter->timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  std::lock_guard lock(mu_);
  // `granted` decides, not the timer's result: a grant may arrive just as the deadline passes, and
  // giving up then would leave the lock held by nobody.
  if (waiter->granted) co_return Result<void>();
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
  co_return Error("still busy after " + std::to_string(deadline.count()) + " ms");
}

void AsyncLock::Unlock() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  std::shared_ptr<Waiter> next = std::move(waiters_.front());
  waiters_.pop_front();
  // `held_` stays true through the handover, so a newcomer cannot overtake the queue.
  next->granted = true;
  // On the waiter's own loop: ends its wait, or makes the wait it is about to start end at once.
  std::shared_ptr<boost::asio::steady_timer> timer = next->timer;
  boost::asio::post(timer->get_executor(), [timer] {
    timer->expires_at(boost::asio::steady_timer::time_point::min());
  });
}

}  // namespace pelorin::matrix::e2ee
