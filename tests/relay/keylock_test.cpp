#include "relay/keylock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace pelorin::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `io` on four threads until it has no more work, with a deadline.
void RunOnThreads(asio::io_context& io) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run_for(20s); });
  for (std::thread& t : threads) t.join();
}

// Coroutines on four threads take one key's lock and hold it across a wait: one at a time, and
// every one of them gets it; the key is gone from the table afterwards.
TEST(KeyLocks, OneKeysHoldersRunOneAtATime) {
  std::shared_ptr<KeyLocks> locks = KeyLocks::Make();
  asio::io_context io;
  std::atomic<int> inside{0}, most{0}, done{0};
  constexpr int kHolders = 40;
  for (int i = 0; i < kHolders; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::string key = "!room/group";
          KeyLocks::Guard held = co_await locks->Lock(std::move(key));
          int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
          co_await t.async_wait(asio::use_awaitable);
          --inside;
          ++done;
        },
        asio::detached);
  }
  RunOnThreads(io);
  EXPECT_EQ(done, kHolders);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(locks->Keys(), 0u);
}

// A holder of one key does not keep another key's holder waiting: the first holds its lock until
// the second has taken and released its own.
TEST(KeyLocks, DistinctKeysDoNotWaitForEachOther) {
  std::shared_ptr<KeyLocks> locks = KeyLocks::Make();
  asio::io_context io;
  std::atomic<bool> secondDone{false}, firstSawIt{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string key = "a";
        KeyLocks::Guard held = co_await locks->Lock(std::move(key));
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              std::string other = "b";
              KeyLocks::Guard mine = co_await locks->Lock(std::move(other));
              secondDone = true;
            },
            asio::detached);
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 2000 && !secondDone; ++i) {
          t.expires_after(1ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        firstSawIt = secondDone.load();
        EXPECT_EQ(locks->Keys(), 1u);  // "a" only: "b" was released
      },
      asio::detached);
  RunOnThreads(io);
  EXPECT_TRUE(firstSawIt);
  EXPECT_EQ(locks->Keys(), 0u);
}

// A guard moved on releases once; a lock released while nobody waits leaves nothing behind, and
// the key can be taken again at once.
TEST(KeyLocks, GuardsReleaseOnceAndKeysCanBeTakenAgain) {
  std::shared_ptr<KeyLocks> locks = KeyLocks::Make();
  asio::io_context io;
  int taken = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          std::string key = "k";
          KeyLocks::Guard g = co_await locks->Lock(std::move(key));
          KeyLocks::Guard moved = std::move(g);
          KeyLocks::Guard assigned;
          assigned = std::move(moved);
          EXPECT_EQ(locks->Keys(), 1u);
          ++taken;
        }
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(locks->Keys(), 0u);
}

}  // namespace
}  // namespace pelorin::relay
