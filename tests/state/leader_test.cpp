// The lead among replicas: memory and SQLite always lead; on PostgreSQL one connection at a time
// holds it, a replica asking again takes over once the holder's connection ends (closed, or
// ended on the server), a holder that lost its connection is told so, a database that is
// down answers an error and, once back, the lead again, and a server that never answers
// blocks neither the caller's event loop nor the answer past its deadline.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "state/opener/state.h"
#include "state/pgstore/leader.h"
#include "state/support.h"
#include "support/await.h"

namespace pelorin::testing {
namespace {

using namespace std::chrono_literals;

Result<bool> TryLead(store::Leadership& l) { return Await(l.TryLead()); }

bool Leads(store::Leadership& l) {
  Result<bool> r = TryLead(l);
  if (!r) throw std::runtime_error(r.error().text());
  return *r;
}

std::shared_ptr<store::Leadership> Lead(const std::string& url, const char* name = state::kSyncLead,
                                        std::chrono::milliseconds timeout = 10s) {
  Result<std::shared_ptr<store::Leadership>> l = pgstore::OpenLeadership(url, name, timeout);
  if (!l) throw std::runtime_error(l.error().text());
  return *l;
}

// Asks every 100 ms, for at most `within`, until `l` leads.
bool LeadsWithin(store::Leadership& l, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (Leads(l)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(Leadership, MemoryAndSqliteAlwaysLead) {
  TempDir dir;
  for (const std::string& url : {std::string(), dir.path() + "/lead.db"}) {
    SCOPED_TRACE(url);
    Result<state::Opened> o = state::Open(url, 100);
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_TRUE(Leads(*o->leadership));
    EXPECT_TRUE(Leads(*o->leadership));
    EXPECT_FALSE(o->leadership->shared());
  }
}

TEST(Leadership, PostgresOneHolderAtATimeAndATakeoverWhenItsConnectionCloses) {
  Postgres pg;
  Result<state::Opened> opened = state::Open(pg.Url(), 100);
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<store::Leadership> a = opened->leadership;
  std::shared_ptr<store::Leadership> b = Lead(pg.Url());
  std::shared_ptr<store::Leadership> other = Lead(pg.Url(), "another lead");
  EXPECT_TRUE(a->shared());
  EXPECT_TRUE(Leads(*a));
  EXPECT_FALSE(Leads(*b));
  EXPECT_TRUE(Leads(*a));  // confirmed, not taken twice
  EXPECT_FALSE(Leads(*b));
  EXPECT_TRUE(Leads(*other));  // another name, another lock
  EXPECT_EQ(pg.Query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted"),
            std::vector<std::string>{"2"});
  opened->leadership.reset();
  a.reset();  // its connection closes: the server frees the lock
  EXPECT_TRUE(LeadsWithin(*b, 5s));
  EXPECT_TRUE(Leads(*b));
}

TEST(Leadership, PostgresAHolderWhoseSessionEndedIsToldSoAndReplaced) {
  Postgres pg;
  std::shared_ptr<store::Leadership> a = Lead(pg.Url());
  std::shared_ptr<store::Leadership> b = Lead(pg.Url());
  ASSERT_TRUE(Leads(*a));
  ASSERT_FALSE(Leads(*b));
  // The holder's session ends on the server (an administrator, a failover): the lock goes.
  EXPECT_EQ(pg.Query("SELECT pg_terminate_backend(pid) FROM pg_locks "
                     "WHERE locktype = 'advisory' AND granted"),
            std::vector<std::string>{"t"});
  EXPECT_TRUE(LeadsWithin(*b, 5s));
  Result<bool> lost = TryLead(*a);  // it notices
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().text().find("connection lost"), std::string::npos) << lost.error().text();
  EXPECT_FALSE(Leads(*a));  // connects again, and finds the lock taken
  EXPECT_TRUE(Leads(*b));
}

TEST(Leadership, PostgresDownAnswersAnErrorAndTheLeadOnceBack) {
  Postgres pg;
  std::shared_ptr<store::Leadership> a = Lead(pg.Url());
  ASSERT_TRUE(Leads(*a));
  pg.Stop();
  Result<bool> down = TryLead(*a);
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().text().find("state: leader lock on the PostgreSQL database "
                                     "postgres://pelorin:***@127.0.0.1:"),
            std::string::npos)
      << down.error().text();
  EXPECT_EQ(down.error().text().find(Postgres::kPassword), std::string::npos);
  pg.Start();
  EXPECT_TRUE(LeadsWithin(*a, 5s));
}

// A listener that completes connections and never says a word: libpq waits for the server's
// first message.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Leadership, ASilentServerBlocksNeitherTheCallerNorTheAnswerPastItsDeadline) {
  SilentServer silent;
  std::shared_ptr<store::Leadership> l =
      Lead("postgres://pelorin:pw@127.0.0.1:" + std::to_string(silent.port()) + "/postgres");
  boost::asio::io_context io;
  std::optional<Result<bool>> answer;
  int ticks_before_answer = 0;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { answer.emplace(co_await l->TryLead()); },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(io);
        while (!answer) {
          t.expires_after(50ms);
          co_await t.async_wait(boost::asio::use_awaitable);
          if (!answer) ++ticks_before_answer;
        }
      },
      boost::asio::detached);
  auto start = std::chrono::steady_clock::now();
  io.run_for(30s);
  ASSERT_TRUE(answer) << "no answer within 30 s";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // connect_timeout is 5 s
  ASSERT_FALSE(*answer);
  EXPECT_NE(answer->error().text().find("cannot connect"), std::string::npos)
      << answer->error().text();
  EXPECT_GT(ticks_before_answer, 10);  // the loop ran on while the lead's thread waited
}

}  // namespace
}  // namespace pelorin::testing
