// Locks by key for coroutines: of the coroutines that hold one key's lock, one runs at a time
// and the others wait their turn in order, suspended (no thread blocks); different keys never
// wait for each other. A key takes memory only while someone holds or awaits it.
//
//   KeyLocks::Guard held = co_await locks->Lock(key);   // released when `held` goes
//
// Safe to call from any worker's coroutine at once. A waiter resumes on its own executor. The
// lock is held across awaited calls on purpose (a look-up, a post and a filing of one key); its
// wait is as long as the holders' work before it, each of which has its own deadline.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace pelorin::relay {

class KeyLocks {
 public:
  // Owns one key's lock until destroyed or moved from. The table must outlive its guards (the
  // core's Poster, which owns it, outlives its notification's coroutine); a guard holds no
  // count of it, so that distinct keys share no counter.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : locks_(std::exchange(o.locks_, nullptr)), key_(std::move(o.key_)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Release(); }

   private:
    friend class KeyLocks;
    Guard(KeyLocks* locks, std::string key) : locks_(locks), key_(std::move(key)) {}
    void Release();
    KeyLocks* locks_ = nullptr;
    std::string key_;
  };

  static std::shared_ptr<KeyLocks> Make() { return std::make_shared<KeyLocks>(); }

  boost::asio::awaitable<Guard> Lock(std::string key);

  // The keys held or awaited now (for tests: it is 0 when no one holds a lock).
  size_t Keys();

 private:
  // A suspended Lock and the executor it resumes on.
  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> resume;
  };
  static void Wake(Waiter w);
  // The waiters of each held key, in order; the key is present while it is held. Keys are
  // spread over shards so that distinct keys seldom meet at one mutex, and then only for a
  // map operation.
  struct alignas(64) Shard {  // a cache line of its own
    std::mutex mutex;
    std::unordered_map<std::string, std::deque<Waiter>> held;
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(const std::string& key) {
    return shards_[std::hash<std::string>{}(key) % kShards];
  }
  void Unlock(const std::string& key);

  std::array<Shard, kShards> shards_;
};

}  // namespace pelorin::relay
