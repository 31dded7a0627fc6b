// Internal to the HTTP client: the kept connections of one event loop, by origin, an Asio service
// of that loop; the lease that holds one for an exchange; and the connect of a pooled connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "net/httpclient/conn.h"

namespace pelorin::httpclient::internal {

class ConnPool : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;  // NOLINT: Asio's service identification

  explicit ConnPool(boost::asio::execution_context& ctx) : service(ctx) {}
  ~ConnPool() override { shutdown(); }
  void shutdown() override;

  // An idle connection to `origin` (the most recently used), or a new one, not yet connected.
  std::unique_ptr<Conn> Take(const asio::any_io_executor& ex, std::string_view origin,
                             const std::string& ca_file, const std::string& ca_dir);

  // Keeps an open connection for the next exchange; a closed one goes.
  void Give(std::unique_ptr<Conn> c);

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
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
};

// Connects `c` to the URL's origin; the failure's text, or nothing.
boost::asio::awaitable<std::optional<std::string>> Connect(ConnPool& pool, Conn& c,
                                                           const std::string& url);

}  // namespace pelorin::httpclient::internal
