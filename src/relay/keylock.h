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

namespace pelorin::relay {

class KeyLocks : public std::enable_shared_from_this<KeyLocks> {
 public:
  // Owns one key's lock until destroyed or moved from.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : locks_(std::move(o.locks_)), key_(std::move(o.key_)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Release(); }

   private:
    friend class KeyLocks;
    Guard(std::shared_ptr<KeyLocks> locks, std::string key)
        : locks_(std::move(locks)), key_(std::move(key)) {}
    void Release();
    std::shared_ptr<KeyLocks> locks_;
    std::string key_;
  };

  // Made shared: a guard keeps the table alive.
  static std::shared_ptr<KeyLocks> Make() { return std::shared_ptr<KeyLocks>(new KeyLocks()); }

  boost::asio::awaitable<Guard> Lock(std::string key);

  // The keys held or awaited now (for tests: it is 0 when no one holds a lock).
  size_t Keys();

 private:
  KeyLocks() = default;
  // A suspended Lock and the executor it resumes on.
  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> resume;
  };
  static void Wake(Waiter w);
  // The waiters of each held key, in order; the key is present while it is held. Keys are
  // spread over shards so that distinct keys seldom meet at one mutex, and then only for a
  // map operation.
  struct Shard {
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
