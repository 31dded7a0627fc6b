// This process's standard error sent into a pipe while a test runs, its bytes collected by a
// reader thread, for tests of what the process itself logs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace pelorin::testing {

class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Whether `text` has arrived, waiting for it up to `timeout`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);
  // Puts standard error back and returns everything written meanwhile.
  std::string Finish();

 private:
  int saved_ = -1, read_end_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::string text_;  // guarded by mu_
};

}  // namespace pelorin::testing
