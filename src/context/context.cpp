#include "context/context.h"

namespace pelorin {

void Context::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool Context::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return cancelled_; });
}

}  // namespace pelorin
