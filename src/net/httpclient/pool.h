// Internal to the HTTP client: the kept connections of one event loop, by origin, an Asio service
// of that loop; the lease that holds one for an exchange; and the connect of a pooled connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "net/httpclient/conn.h"

namespace pelorin::httpclient::internal {

// An exchange on a pooled connection and the time by which it must end, while the pool watches
// it (ConnPool::Watch). Lives in the exchange's coroutine frame.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  Conn* conn = nullptr;  // the connection the exchange holds
  Deadline* prev = nullptr;  // the pool's list, while watched
  Deadline* next = nullptr;
  bool watched = false;
};

class ConnPool : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;  // NOLINT: Asio's service identification

  explicit ConnPool(boost::asio::execution_context& ctx)
      : service(ctx), io_(static_cast<boost::asio::io_context&>(ctx)) {}
  ~ConnPool() override { shutdown(); }
  void shutdown() override;

  // An idle connection to `origin` (the most recently used), or a new one, not yet connected.
  std::unique_ptr<Conn> Take(const asio::any_io_executor& ex, std::string_view origin,
                             const std::string& ca_file, const std::string& ca_dir);

  // Keeps an open connection for the next exchange; a closed one goes.
  void Give(std::unique_ptr<Conn> c);

  // Expires d.conn (Conn::Expire) when d.at comes, unless Forget(d) comes first; `d` must stay
  // where it is until then. One timer for the loop, at the earliest deadline watched.
  void Watch(Deadline& d);
  void Forget(Deadline& d);

  // The loop has no exchange in flight any more. After exchanges that expired (a stalled
  // homeserver: many connections held up to the deadline, then freed at once) the memory the
  // allocator keeps free is handed back to the system: after 1,000 stalled forwards RssAnon
  // stayed at 73 MB without it, and fell to about 13 MB with it (tests/e2e/deadline_test.cpp).
  void Settled();

  static constexpr size_t kMaxIdle = 1024;
  bool stopped = false;
  int in_flight = 0;  // exchanges of this loop holding a connection
  // From this many exchanges in flight on a loop, the loop is busy: a request waits for the
  // loop's ready events before it goes out (see Client::Perform), and its answer is read after
  // them instead of being waited for (see Exchange). The same threshold as the server's busy
  // loop, measured with it (bench/README.md, "Heuristics").
  static constexpr int kBatchFrom = 8;
  std::unordered_set<Conn*> connecting;
  std::vector<std::unique_ptr<Conn>> idle;  // the most recently used last

 private:
  void Arm(std::chrono::steady_clock::time_point at);
  void Sweep();

  boost::asio::io_context& io_;  // the loop (Client::Perform runs on io_contexts only)
  Deadline* first_ = nullptr;    // the deadlines watched, in the order they came
  Deadline* last_ = nullptr;
  std::optional<boost::asio::steady_timer> timer_;
  // When the timer is due; max() while it does not wait.
  std::chrono::steady_clock::time_point armed_for_ = std::chrono::steady_clock::time_point::max();
  uint64_t generation_ = 0;  // of the timer's current wait
  bool expired_ = false;     // a deadline passed since the loop last settled
};

// Holds a connection for one exchange and hands it back to the pool at the end, also when the
// coroutine goes with its event loop.
struct Lease {
  ConnPool& pool;
  std::unique_ptr<Conn> conn;
  Lease(ConnPool& p, std::unique_ptr<Conn> c) : pool(p), conn(std::move(c)) { ++pool.in_flight; }
  ~Lease() {
    --pool.in_flight;
    if (conn) pool.Give(std::move(conn));
    if (pool.in_flight == 0) pool.Settled();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
};

// Connects `c` to the URL's origin; the failure, or nothing.
boost::asio::awaitable<std::optional<Failure>> Connect(ConnPool& pool, Conn& c, const std::string& url);

}  // namespace pelorin::httpclient::internal
