// The pieces of the writer's resends: how long a refused post waits before it goes again, and
// the waits themselves, which a stop can cut short.
//
//   std::optional<milliseconds> d = RetryAfter(header, system_clock::now());  // "120" or a date
//   bool waited = co_await waits.Wait(*d);   // false: cut short by Stop(), do not resend
//
// A wait is a timer on the awaiting coroutine's own event loop, so the worker serves other
// requests meanwhile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace pelorin::matrix {

// The wait a Retry-After header asks for: delay-seconds ("120") or an HTTP date in the
// IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT"; a date already past asks for no wait).
// Nothing for any other text, the header's obsolete date forms included (the caller then backs
// off by itself).
std::optional<std::chrono::milliseconds> RetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

// A 64-bit random number for the jitter of waits (a generator per thread, seeded once).
uint64_t Random();

// The exponential back-off before resend number `resend` (1 for the first): 500 ms doubled at
// each resend up to `longest`, of which a random part of up to half is left out (jitter), so
// that posts refused together do not come back together. `random` is any 64-bit random number.
std::chrono::milliseconds BackOff(int resend, uint64_t random,
                                  std::chrono::milliseconds longest = std::chrono::seconds(60));

// The pace of resends after a homeserver refused posts for their rate (429): the posts waiting
// on it go out one after another, the first `r` (the retry_after the refusal gave) after it and
// each next one an interval later, the longest `r` asked while the pace lasts, with jitter:
// each gap between that interval and 1.25 times it. So a burst refused at once comes back at the pace the
// homeserver allows instead of all at the same instant (which refuses all but a few again).
// Thread-safe (one mutex, held for the arithmetic only).
//
//   std::optional<milliseconds> wait = pacer.Next(retryAfter, steady_clock::now(), random, left);
class Pacer {
 public:
  // The wait before this post's resend: until the slot after the last one given out, or `r`
  // from `now` when that is later; nothing (and no slot taken) when that wait is longer than
  // `limit`. `random` is any 64-bit random number.
  std::optional<std::chrono::milliseconds> Next(std::chrono::milliseconds r,
                                                std::chrono::steady_clock::time_point now,
                                                uint64_t random, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_;  // guarded by mu_: the last slot given out
  std::chrono::milliseconds interval_{0};        // guarded by mu_: the pace's interval
};

// The waits in progress, so that a stop can end them. Thread-safe; Wait runs on the awaiting
// coroutine's event loop, Stop on any thread.
class Waits {
 public:
  // Waits `d` on the calling coroutine's executor. False when Stop() cut it short or came first.
  boost::asio::awaitable<bool> Wait(std::chrono::milliseconds d);
  // Ends every wait in progress at once and every later one before it starts.
  void Stop();

 private:
  struct Entry {
    // The timer belongs to its coroutine; only that coroutine's event loop touches it.
    std::weak_ptr<boost::asio::steady_timer> timer;
    boost::asio::any_io_executor loop;
  };
  std::mutex mu_;  // held only to add, remove or list timers, never across a co_await
  bool stopped_ = false;
  std::vector<Entry> timers_;
};

}  // namespace pelorin::matrix
