#include "state/pgstore/leader.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/log/log.h"
#include "state/pgstore/connect.h"
#include "state/pgstore/uri.h"

namespace pelorin::pgstore {
namespace {

namespace asio = boost::asio;

struct Finish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Connection = std::unique_ptr<PGconn, Finish>;

class PgLeadership final : public store::Leadership {
 public:
  PgLeadership(Target target, int64_t key, std::chrono::milliseconds timeout)
      : target_(std::move(target)), key_(std::to_string(key)), timeout_(timeout) {}

  ~PgLeadership() override {
    pool_.join();  // the calls still queued run first; the connection then closes
  }

  bool shared() const override { return true; }

  asio::awaitable<Result<bool>> TryLead() override {
    // The check blocks only the pool's one thread, which also keeps the calls in order; the
    // caller resumes on its own executor.
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::optional<Result<bool>> out;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &ex, &out](auto handler) {
          auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
          asio::post(pool_, [this, &out, work, h = std::move(handler)]() mutable {
            out.emplace(Check());
            asio::post(work, std::move(h));
          });
        },
        asio::use_awaitable);
    co_return std::move(*out);
  }

 private:
  std::string Line(const char* message) const {
    std::string out = MaskedLine(message, target_.secrets);
    if (out.empty()) out = "the connection failed without a message";
    return out;
  }

  Error Failure(std::string_view what) {
    Error e("state: leader lock on the PostgreSQL database " + target_.shown + ": " +
            std::string(what) + ": " + Line(conn_ ? PQerrorMessage(conn_.get()) : nullptr));
    Drop();
    return e;
  }

  // Ends the connection, which frees the lock on the server if it was held.
  void Drop() {
    conn_.reset();
    held_ = false;
  }

  Result<bool> Check() {
    if (conn_ && held_) {
      // A session lock lasts as long as its session: an answer on this connection confirms it.
      Result<std::string> alive = Query("SELECT 'held'", {});
      if (alive) return true;
      // Lost: the server has freed the lock (or will, once it sees the connection close), and
      // another replica may have taken it. This ask says so; the next connects and asks again,
      // which leaves the others a round to take over.
      return alive.error();
    }
    if (!conn_) {
      if (Result<void> c = Connect(); !c) return c.error();
    }
    Result<std::string> got = Query("SELECT pg_try_advisory_lock($1::bigint)", {key_});
    if (!got) return got.error();
    held_ = *got == "t";
    return held_;
  }

  Result<void> Connect() {
    conn_.reset(ConnectTo(target_, {{"connect_timeout", "5"},
                                    {"application_name", "pelorin-leader"},
                                    {"keepalives", "1"},
                                    {"keepalives_idle", "10"},
                                    {"keepalives_interval", "5"},
                                    {"keepalives_count", "3"}}));
    if (!conn_) return Error("state: leader lock: out of memory");
    if (PQstatus(conn_.get()) != CONNECTION_OK) return Failure("cannot connect");
    if (PQsetnonblocking(conn_.get(), 1) != 0) return Failure("cannot connect");
    // The server gives up on a silent client as the client does on it, and then frees the lock.
    Result<std::string> set = Query(
        "SELECT set_config('tcp_keepalives_idle', '10', false), "
        "set_config('tcp_keepalives_interval', '5', false), "
        "set_config('tcp_keepalives_count', '3', false)",
        {});
    if (!set) return set.error();
    return {};
  }

  // The first column of the first row that `sql` answers (text), within the answer time-out;
  // past it, or on any failure, the connection is dropped.
  Result<std::string> Query(const char* sql, std::initializer_list<std::string> params) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    if (PQsendQueryParams(conn_.get(), sql, static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) != 1) {
      return Failure("cannot send");
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::optional<std::string> first;
    std::optional<std::string> failed;
    for (;;) {
      int f = PQflush(conn_.get());
      if (f < 0) return Failure("cannot send");
      while (f == 0 && !PQisBusy(conn_.get())) {
        PGresult* r = PQgetResult(conn_.get());
        if (r == nullptr) {
          if (failed) {
            Error e("state: leader lock on the PostgreSQL database " + target_.shown + ": " +
                    *failed);
            Drop();
            return e;
          }
          if (!first) return Failure("no answer");
          return std::move(*first);
        }
        ExecStatusType s = PQresultStatus(r);
        if (s == PGRES_TUPLES_OK && PQntuples(r) > 0 && !first) first = PQgetvalue(r, 0, 0);
        if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK && !failed)
          failed = Line(PQresultErrorMessage(r));
        PQclear(r);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        Error e("state: leader lock on the PostgreSQL database " + target_.shown +
                ": no answer within " + std::to_string(timeout_.count()) + " ms");
        Drop();
        return e;
      }
      pollfd p{PQsocket(conn_.get()), static_cast<short>(POLLIN | (f == 1 ? POLLOUT : 0)), 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return Failure("poll failed");
      if (n > 0 && PQconsumeInput(conn_.get()) != 1) return Failure("connection lost");
    }
  }

  const Target target_;     // holds the password: only its `shown` is ever logged
  const std::string key_;   // the lock key, as text
  const std::chrono::milliseconds timeout_;
  Connection conn_;         // used on the pool's thread only
  bool held_ = false;       // conn_ holds the lock
  asio::thread_pool pool_{1};  // last: joined before the members above go
};

}  // namespace

int64_t LeadKey(std::string_view name) {
  uint64_t h = 14695981039346656037ULL;
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return static_cast<int64_t>(h);
}

Result<std::shared_ptr<store::Leadership>> OpenLeadership(const std::string& url,
                                                          std::string_view name,
                                                          std::chrono::milliseconds answerTimeout) {
  Result<Target> target = ParseURI(url);
  if (!target) {
    return Error::Wrap("state: cannot open the PostgreSQL database of VOK_STATE_URL",
                       target.error().text());
  }
  return std::shared_ptr<store::Leadership>(
      std::make_shared<PgLeadership>(std::move(*target), LeadKey(name), answerTimeout));
}

}  // namespace pelorin::pgstore
