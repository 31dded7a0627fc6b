// The root context: a cancellation signal that any thread can wait on. Cancelling is final and
// may happen from any thread, any number of times. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace pelorin {

class Context {
 public:
  void Cancel();
  // Blocks until Cancel has been called.
  void Wait() const;
  // Blocks until Cancel has been called or `d` has passed; true when cancelled.
  bool WaitFor(std::chrono::milliseconds d) const;
  bool Cancelled() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace pelorin
