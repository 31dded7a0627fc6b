#include "matrix/transport/retry.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <random>

namespace pelorin::matrix {
namespace {

// The decimal number in text[at, at + digits), or -1 when any of those is not a digit.
int Digits(std::string_view text, size_t at, size_t digits) {
  if (at + digits > text.size()) return -1;
  int n = 0;
  for (size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", exactly; nothing for any other text.
std::optional<std::chrono::system_clock::time_point> ParseImfFixdate(std::string_view t) {
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                            "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
      t[19] != ':' || t[22] != ':' || t.substr(25) != " GMT") {
    return std::nullopt;
  }
  if (std::find(kDays.begin(), kDays.end(), t.substr(0, 3)) == kDays.end()) return std::nullopt;
  auto month = std::find(kMonths.begin(), kMonths.end(), t.substr(8, 3));
  int day = Digits(t, 5, 2), year = Digits(t, 12, 4);
  int hour = Digits(t, 17, 2), minute = Digits(t, 20, 2), second = Digits(t, 23, 2);
  if (month == kMonths.end() || day < 1 || day > 31 || year < 1970 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = static_cast<int>(month - kMonths.begin());
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

std::optional<std::chrono::milliseconds> RetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More than ten digits is more than any budget: count it as the longest wait that fits.
    if (value.size() > 10) return std::chrono::milliseconds::max();
    int64_t seconds = 0;
    for (char c : value) seconds = seconds * 10 + (c - '0');
    return std::chrono::seconds(seconds);
  }
  std::optional<std::chrono::system_clock::time_point> at = ParseImfFixdate(value);
  if (!at) return std::nullopt;
  if (*at <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(*at - now);
}

uint64_t Random() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return random();
}

std::chrono::milliseconds BackOff(int resend, uint64_t random, std::chrono::milliseconds longest) {
  constexpr int64_t kFirstMs = 500;
  const int64_t kLongestMs = longest.count();
  int64_t full = kLongestMs;
  if (resend >= 1 && resend < 8) full = std::min(kLongestMs, kFirstMs << (resend - 1));
  int64_t half = full / 2;
  return std::chrono::milliseconds(full - static_cast<int64_t>(random % static_cast<uint64_t>(half + 1)));
}

std::optional<std::chrono::milliseconds> Pacer::Next(std::chrono::milliseconds r,
                                                     std::chrono::steady_clock::time_point now,
                                                     uint64_t random,
                                                     std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  // The interval of the pace: the longest wait asked while the pace lasts. A refusal just after
  // a token was taken asks for the whole interval, one just before the next asks for less, and
  // spacing the line by that would have its next post refused again.
  interval_ = last_ > now ? std::max(interval_, r) : r;
  // The interval to 1.25 times it, in whole milliseconds.
  const int64_t spread = interval_.count() / 4;
  const auto gap = std::chrono::milliseconds(
      interval_.count() +
      (spread > 0 ? static_cast<int64_t>(random % static_cast<uint64_t>(spread + 1)) : 0));
  auto slot = std::max(now + gap, last_ + gap);
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(slot - now);
  if (wait > limit) return std::nullopt;
  last_ = slot;
  return wait;
}

boost::asio::awaitable<bool> Waits::Wait(std::chrono::milliseconds d) {
  boost::asio::any_io_executor loop = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(loop);
  // A wait longer than the timer can hold is cut to what it can; the budget ends it long before.
  timer->expires_at(d >= std::chrono::hours(24 * 365) ? boost::asio::steady_timer::time_point::max()
                                                      : boost::asio::steady_timer::clock_type::now() + d);
  {
    std::lock_guard lock(mu_);
    if (stopped_) co_return false;
    timers_.push_back({timer, loop});
  }
  boost::system::error_code ec;
  co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  std::lock_guard lock(mu_);
  std::erase_if(timers_, [&](const Entry& e) {
    return !e.timer.owner_before(timer) && !timer.owner_before(e.timer);
  });
  co_return !ec && !stopped_;
}

void Waits::Stop() {
  std::vector<Entry> timers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timers = timers_;
  }
  // Each timer is cancelled on its own loop, the only thread that may touch it.
  for (Entry& e : timers) {
    boost::asio::post(e.loop, [timer = std::move(e.timer)] {
      if (std::shared_ptr<boost::asio::steady_timer> t = timer.lock()) t->cancel();
    });
  }
}

}  // namespace pelorin::matrix
