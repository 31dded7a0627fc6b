/*
 * A flag set once under a mutex, with a condition variable to wake its waiters.
 */
#include "service/server/context.h"

namespace pelorin {

void Context::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wakeups and returns at once when already cancelled.
  cv_.wait(lock, [this] { return cancelled_; });
}

bool Context::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return cancelled_; });
}

bool Context::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

}  // namespace pelorin
