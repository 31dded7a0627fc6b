#include "support/stderr.h"

#include <unistd.h>

#include <stdexcept>

namespace pelorin::testing {

CapturedStderr::CapturedStderr() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  read_end_ = fds[0];
  reader_ = std::thread([this] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(read_end_, buf, sizeof buf)) > 0) {
      std::lock_guard lock(mu_);
      text_.append(buf, static_cast<size_t>(n));
      arrived_.notify_all();
    }
  });
}

CapturedStderr::~CapturedStderr() {
  if (saved_ >= 0) Finish();
}

bool CapturedStderr::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, timeout, [&] { return text_.find(text) != std::string::npos; });
}

std::string CapturedStderr::Finish() {
  ::dup2(saved_, STDERR_FILENO);  // the pipe's last write end closes: the reader sees its end
  ::close(saved_);
  saved_ = -1;
  reader_.join();
  ::close(read_end_);
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace pelorin::testing
