#include "relay/keylock.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace pelorin::relay {

KeyLocks::Guard& KeyLocks::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    Release();
    locks_ = std::exchange(o.locks_, nullptr);
    key_ = std::move(o.key_);
  }
  return *this;
}

void KeyLocks::Guard::Release() {
  if (locks_ == nullptr) return;
  std::exchange(locks_, nullptr)->Unlock(key_);
}

boost::asio::awaitable<KeyLocks::Guard> KeyLocks::Lock(std::string key) {
  Shard& shard = ShardOf(key);
  {
    std::lock_guard<std::mutex> l(shard.mutex);
    if (shard.held.try_emplace(key).second) co_return Guard(this, std::move(key));
  }
  // Held: wait in line. The holder hands the lock over on release, posting this waiter (the
  // key stays in the table meanwhile); if it was released between the two looks, take it now.
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      [&shard, &key, &executor](auto handler) {
        Waiter w{executor, std::move(handler)};
        std::unique_lock<std::mutex> l(shard.mutex);
        auto [it, free] = shard.held.try_emplace(key);
        if (!free) {
          it->second.push_back(std::move(w));
          return;
        }
        l.unlock();
        Wake(std::move(w));
      },
      boost::asio::use_awaitable);
  co_return Guard(this, std::move(key));
}

void KeyLocks::Unlock(const std::string& key) {
  Shard& shard = ShardOf(key);
  std::optional<Waiter> next;
  {
    std::lock_guard<std::mutex> l(shard.mutex);
    auto it = shard.held.find(key);
    if (it == shard.held.end()) return;  // a broken invariant; nothing to hand over
    if (it->second.empty()) {
      shard.held.erase(it);
      return;
    }
    next.emplace(std::move(it->second.front()));
    it->second.pop_front();
  }
  Wake(std::move(*next));
}

// Resumes the waiter on its executor, never inside the caller. Posted as a plain function
// object, so that only the waiter's own executor is involved.
void KeyLocks::Wake(Waiter w) {
  boost::asio::post(w.executor, [resume = std::move(w.resume)]() mutable { std::move(resume)(); });
}

size_t KeyLocks::Keys() {
  size_t n = 0;
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> l(s.mutex);
    n += s.held.size();
  }
  return n;
}

}  // namespace pelorin::relay
