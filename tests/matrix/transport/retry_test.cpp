#include "matrix/transport/retry.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace pelorin::matrix {
namespace {

using std::chrono::milliseconds;

TEST(RetryAfter, SecondsDatesAndGarbage) {
  // 1994-11-06 08:49:37 UTC
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    const char* value;
    std::optional<milliseconds> want;
  } cases[] = {
      {"0", milliseconds(0)},
      {"120", milliseconds(120000)},
      {" 3\t", milliseconds(3000)},                         // spaces around the value
      {"007", milliseconds(7000)},
      {"99999999999", milliseconds::max()},                 // beyond any budget
      {"Sun, 06 Nov 1994 08:49:37 GMT", milliseconds(0)},   // now
      {"Sun, 06 Nov 1994 08:50:07 GMT", milliseconds(30000)},
      {"Mon, 07 Nov 1994 08:49:37 GMT", milliseconds(86400000)},
      {"Sat, 05 Nov 1994 08:49:37 GMT", milliseconds(0)},   // already past
      {"Thu, 01 Jan 2026 00:00:00 GMT", milliseconds(int64_t{1767225600 - 784111777} * 1000)},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"+5", std::nullopt},
      {"5 s", std::nullopt},
      {"soon", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},     // obsolete RFC 850 form
      {"Sun Nov  6 08:49:37 1994", std::nullopt},           // obsolete asctime form
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:3x GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", milliseconds(0)},  // trailing space is trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\"");
    EXPECT_EQ(RetryAfter(c.value, now), c.want);
  }
}

// Posts refused together take slots one after another: each gap between r and 1.25 r after the
// one before (or after now, when the last slot is past); a wait beyond the limit takes none.
TEST(Pacer, SpacesRefusedPostsByTheAskedWait) {
  Pacer pacer;
  const auto now = std::chrono::steady_clock::now();
  const milliseconds r(400), limit(60000);
  milliseconds last(0);
  for (uint64_t random : {0ull, 100ull, 57ull, ~0ull, 12345ull}) {
    std::optional<milliseconds> wait = pacer.Next(r, now, random, limit);
    ASSERT_TRUE(wait);
    EXPECT_GE(*wait - last, r) << random;
    EXPECT_LE(*wait - last, milliseconds(500)) << random;
    last = *wait;
  }
  // Beyond the limit: nothing, and the next slot is where it would have been.
  EXPECT_FALSE(pacer.Next(r, now, 0, last + milliseconds(399)));
  std::optional<milliseconds> next = pacer.Next(r, now, 0, limit);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, last + r);
  // A shorter wait asked meanwhile (a refusal just before the next token) keeps the interval.
  std::optional<milliseconds> shorter = pacer.Next(milliseconds(100), now, 0, limit);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(*shorter, *next + r);
  // Once the slots are past, a refusal waits r from its own time again.
  std::optional<milliseconds> later =
      pacer.Next(milliseconds(100), now + std::chrono::hours(1), 0, limit);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, milliseconds(100));
}

TEST(BackOff, DoublesWithJitterUpToAMinute) {
  struct Case {
    int resend;
    int64_t full_ms;
  } cases[] = {{1, 500}, {2, 1000}, {3, 2000}, {7, 32000}, {8, 60000}, {50, 60000}, {0, 60000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resend);
    // The random part takes off at most half.
    EXPECT_EQ(BackOff(c.resend, 0), milliseconds(c.full_ms));
    EXPECT_EQ(BackOff(c.resend, static_cast<uint64_t>(c.full_ms / 2)), milliseconds(c.full_ms / 2));
    for (uint64_t r : {uint64_t{1}, uint64_t{12345}, ~uint64_t{0}}) {
      milliseconds d = BackOff(c.resend, r);
      EXPECT_GE(d, milliseconds(c.full_ms / 2));
      EXPECT_LE(d, milliseconds(c.full_ms));
    }
  }
}

TEST(Waits, StopFromAnotherThreadEndsWaitsNowAndLater) {
  Waits waits;
  boost::asio::io_context io;
  std::optional<bool> first, later;
  std::thread stopper;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    first = co_await waits.Wait(std::chrono::hours(1));
    later = co_await waits.Wait(milliseconds(0));
  }, boost::asio::detached);
  // Runs once the first coroutine waits on its timer.
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    stopper = std::thread([&] { waits.Stop(); });
    co_return;
  }, boost::asio::detached);
  io.run();
  stopper.join();
  EXPECT_EQ(first, false);
  EXPECT_EQ(later, false);

  Waits fresh;
  boost::asio::io_context io2;
  std::optional<bool> done;
  boost::asio::co_spawn(io2, [&]() -> boost::asio::awaitable<void> {
    done = co_await fresh.Wait(milliseconds(1));
  }, boost::asio::detached);
  io2.run();
  EXPECT_EQ(done, true);  // a wait that nothing stops runs to its end
}

}  // namespace
}  // namespace pelorin::matrix
