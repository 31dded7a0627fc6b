#include "net/httpclient/pool.h"

#include <malloc.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <utility>

namespace pelorin::httpclient::internal {

asio::execution_context::id ConnPool::id;

void ConnPool::shutdown() {
  stopped = true;
  idle.clear();
  // The timer goes with the services, before the timer service does.
  timer_.reset();
  armed_for_ = std::chrono::steady_clock::time_point::max();
  // The exchanges' frames go with the loop, after this: they find nothing watched.
  for (Deadline* d = first_; d != nullptr; d = d->next) d->watched = false;
  first_ = last_ = nullptr;
  // A connect in flight holds its waiting coroutine, whose frame holds the connection: the
  // coroutine goes with the loop, and its connection with it.
  std::vector<Conn*> waiting(connecting.begin(), connecting.end());
  connecting.clear();
  for (Conn* c : waiting) {
    std::function<void()> dropped = std::exchange(c->wake, nullptr);  // destroyed here
  }
}

std::unique_ptr<Conn> ConnPool::Take(const asio::any_io_executor& ex, std::string_view origin,
                                     const std::string& ca_file, const std::string& ca_dir) {
  for (size_t i = idle.size(); i-- > 0;) {
    if (idle[i]->origin == origin) {
      std::unique_ptr<Conn> c = std::move(idle[i]);
      idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      return c;
    }
  }
  return std::make_unique<Conn>(ex, origin, ca_file, ca_dir);
}

void ConnPool::Give(std::unique_ptr<Conn> c) {
  if (stopped || !c->open) return;
  c->last_used = std::chrono::steady_clock::now();
  if (idle.size() >= kMaxIdle) idle.erase(idle.begin());  // the longest unused goes
  idle.push_back(std::move(c));
}

void ConnPool::Watch(Deadline& d) {
  d.prev = last_;
  d.next = nullptr;
  (last_ != nullptr ? last_->next : first_) = &d;
  last_ = &d;
  d.watched = true;
  if (d.at < armed_for_) Arm(d.at);
}

void ConnPool::Forget(Deadline& d) {
  if (!d.watched) return;
  (d.prev != nullptr ? d.prev->next : first_) = d.next;
  (d.next != nullptr ? d.next->prev : last_) = d.prev;
  d.watched = false;
}

// The timer is left waiting when the last deadline is forgotten: cancelling it and arming it again
// for the next exchange would set the loop's timer again (a system call) for every exchange, where
// this sets it about once per timeout while exchanges come. So that a loop with no exchange in
// flight still holds no work (a stopping server waits for its loops to run out of work), the
// wait does not count as work of the loop while it is pending.
void ConnPool::Arm(std::chrono::steady_clock::time_point at) {
  if (stopped) return;
  if (!timer_) timer_.emplace(io_);
  timer_->expires_at(at);  // a wait still pending ends now, as replaced
  armed_for_ = at;
  timer_->async_wait([this, generation = ++generation_](boost::system::error_code ec) {
    io_.get_executor().on_work_started();  // what the wait gave back, taken again as it ends
    if (generation != generation_) return;
    armed_for_ = std::chrono::steady_clock::time_point::max();
    if (!ec) Sweep();
  });
  io_.get_executor().on_work_finished();
}

void ConnPool::Settled() {
  if (!expired_ || stopped) return;
  expired_ = false;
  // Posted: the exchanges' callers finish (answer, close) before.
  asio::post(io_, [] { malloc_trim(0); });
}

void ConnPool::Sweep() {
  auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::steady_clock::time_point::max();
  for (Deadline* d = first_; d != nullptr;) {
    Deadline* after = d->next;
    if (d->at <= now) {
      Forget(*d);
      d->conn->Expire();
      expired_ = true;
    } else {
      next = std::min(next, d->at);
    }
    d = after;
  }
  if (next != std::chrono::steady_clock::time_point::max()) Arm(next);
}

asio::awaitable<std::optional<Failure>> Connect(ConnPool& pool, Conn& c, const std::string& url) {
  c.Close();
  c.error[0] = '\0';
  c.connect_code.reset();
  curl_easy_setopt(c.easy.get(), CURLOPT_URL, url.c_str());
  c.added = true;
  curl_multi_add_handle(c.multi(), c.easy.get());
  pool.connecting.insert(&c);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&c](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        c.wake = [shared] { std::move (*shared)(); };
        c.RunDue();  // libcurl asked for a timeout of 0 ms to start
      },
      asio::use_awaitable);
  pool.connecting.erase(&c);
  CURLcode code = c.connect_code.value_or(CURLE_FAILED_INIT);
  if (code == CURLE_OK) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    curl_easy_getinfo(c.easy.get(), CURLINFO_ACTIVESOCKET, &fd);
    c.fd = fd;
    c.watch = fd == CURL_SOCKET_BAD ? nullptr : c.Socket(fd);
    if (c.watch && !c.watch->reading && !c.watch->writing) {
      // The connect waited for the socket to be writable, and Asio keeps that direction in the
      // socket's registration from then on: every wait for an answer would first wake for the
      // (always) writable socket. Registered afresh, the socket reports reads only.
      boost::system::error_code ec;
      int native = c.watch->descriptor.release();
      c.watch->descriptor.assign(native, ec);
      if (ec) c.watch = nullptr;
    }
    if (c.watch) {
      c.open = true;
      c.in.clear();
      co_return std::nullopt;
    }
    code = CURLE_COULDNT_CONNECT;
  }
  Failure failed{CurlText(c, code), false};
  failed.tls_refused = TlsRefused(code);
  c.Close();
  co_return failed;
}

}  // namespace pelorin::httpclient::internal
