#include "net/httpclient/client.h"

#include <curl/curl.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "net/httpclient/pool.h"
#include "net/httpclient/proxy.h"
#include "net/httpclient/wire.h"

namespace pelorin::httpclient {
namespace {

namespace asio = boost::asio;
using namespace internal;  // NOLINT: the client's own parts

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

bool AnySet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (!EnvOrEmpty(name).empty()) return true;
  }
  return false;
}

// Runs one exchange on `io` from the calling thread until it ends. The loop stops as soon as the
// answer is there; whatever else it has queued runs the next time it is run.
Outcome RunToEnd(asio::io_context& io, asio::awaitable<Outcome> exchange) {
  std::optional<Outcome> outcome;
  std::exception_ptr error;
  io.restart();
  asio::co_spawn(io, std::move(exchange), [&](std::exception_ptr e, Outcome o) {
    error = e;
    outcome.emplace(std::move(o));
    io.stop();
  });
  io.run();  // co_spawn keeps the loop's work count up until the exchange has ended
  if (error) std::rethrow_exception(error);
  return std::move(*outcome);
}

}  // namespace

struct Client::Impl {
  std::string ca_file = EnvOrEmpty("SSL_CERT_FILE");
  std::string ca_dir = EnvOrEmpty("SSL_CERT_DIR");
  // Whether libcurl would send http:// and https:// requests through a proxy (the variables it
  // reads): those go through whole libcurl transfers, which know the proxy's ways.
  bool proxy_http = AnySet({"http_proxy", "all_proxy", "ALL_PROXY"});
  bool proxy_https = AnySet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  // The event loop of the blocking calls, run by the calling thread while it waits: kept
  // between calls, so that they keep their connection alive (the login and the logout share
  // one). One caller at a time.
  std::mutex sync_mu;
  asio::io_context sync_loop;  // guarded by sync_mu
  std::chrono::milliseconds timeout{kDefaultTimeout};
};

namespace {

// Keeps the pool watching a deadline while it is in scope.
struct Watching {
  Watching(ConnPool& p, Deadline& d) : pool(p), deadline(d) { pool.Watch(deadline); }
  ConnPool& pool;
  Deadline& deadline;
  ~Watching() { pool.Forget(deadline); }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
};

// A whole libcurl transfer on the loop's multi handle, for a request through a proxy (or one
// the kept connections do not carry).
// `request` is the caller's, moved from as the transfer starts: passed by value, it would take
// room in the caller's frame, which then outgrows the size Asio recycles and is allocated anew
// for every exchange.
asio::awaitable<Outcome> PerformProxied(const asio::any_io_executor& ex, Request& request,
                                        const std::string& ca_file, const std::string& ca_dir,
                                        std::chrono::milliseconds timeout) {
  CurlLoop& loop = asio::use_service<CurlLoop>(asio::query(ex, asio::execution::context));
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [&](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        loop.Start(ex, std::move(request), [shared](Outcome o) { std::move (*shared)(std::move(o)); },
                   ca_file, ca_dir, timeout);
      },
      asio::use_awaitable);
}

}  // namespace

Client::Client(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::~Client() = default;

Outcome Client::PerformSync(Request request) {
  std::unique_lock lock(impl_->sync_mu, std::try_to_lock);
  if (lock.owns_lock()) return RunToEnd(impl_->sync_loop, Perform(std::move(request)));
  // Another thread is waiting on the kept loop: this call runs on a loop (and a connection) of
  // its own rather than waiting for that exchange to end.
  asio::io_context own;
  return RunToEnd(own, Perform(std::move(request)));
}

boost::asio::awaitable<Outcome> Client::Perform(Request request) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Impl* impl = impl_.get();
  std::optional<Target> target = SplitUrl(request.url);
  if (!target || (target->tls ? impl->proxy_https : impl->proxy_http)) {
    co_return co_await PerformProxied(ex, request, impl->ca_file, impl->ca_dir, impl->timeout);
  }
  // Over a kept connection of this loop.
  ConnPool& pool = asio::use_service<ConnPool>(asio::query(ex, asio::execution::context));
  Lease lease(pool, pool.Take(ex, target->origin, impl->ca_file, impl->ca_dir));
  Conn& c = *lease.conn;
  Deadline deadline{std::chrono::steady_clock::now() + impl->timeout, &c};
  Watching watching(pool, deadline);  // forgotten before the connection goes back
  c.tls = target->tls;
  BuildRequest(request, *target, c.out);
  if (pool.in_flight >= ConnPool::kBatchFrom) {
    // Many others are in flight on this loop: the events the loop has ready go first, so that
    // the requests they make go out together and the homeserver's workers, woken by the
    // first, take the rest awake. Under such load a wake-up costs more than this round
    // through the loop; with a few in flight the round is not repaid.
    co_await asio::post(ex, asio::use_awaitable);
  }
  // A connection unused for longer than libcurl keeps one (118 s) is not trusted either: a
  // middlebox may have dropped it without a word.
  if (c.open && std::chrono::steady_clock::now() - c.last_used > std::chrono::seconds(118)) c.Close();
  Attempt a;
  for (int attempt = 0;; ++attempt) {
    bool reused = c.open;
    if (reused && !c.Alive()) {
      c.Close();
      reused = false;
    }
    if (!c.open && !c.expired) {
      std::optional<Failure> failed = co_await Connect(pool, c, request.url);
      if (failed && !c.expired) co_return std::move(*failed);
    }
    if (!c.expired) {
      co_await Exchange(c, reused && attempt == 0, pool.in_flight >= ConnPool::kBatchFrom, a);
    }
    if (!a.keep || c.expired) c.Close();
    // An answer that came whole is taken, even when the deadline passed as it came.
    if (a.outcome && std::holds_alternative<Response>(*a.outcome)) co_return std::move(*a.outcome);
    if (c.expired) {
      co_return TimedOut(impl->timeout, a.outcome && std::get<Failure>(*a.outcome).body_started);
    }
    if (!a.outcome) continue;  // a stale connection: once more on a new one
    co_return std::move(*a.outcome);
  }
}

}  // namespace pelorin::httpclient
