// The gate that runs work only while this replica leads: alone on its state it runs the work at
// once and stops it at Stop; two gates on one PostgreSQL run it in one of them only, the other
// taking over when the holder stops or its session ends on the server; and a Stop while the
// lead is being asked of a database that does not answer stops the work at once.
#include "service/lead/lead.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "state/opener/state.h"
#include "state/pgstore/leader.h"
#include "state/support.h"

namespace pelorin::testing {
namespace {

using namespace std::chrono_literals;

// What a gate did with its work.
struct Work {
  std::atomic<int> starts{0}, stops{0};
  bool running() const { return starts > stops; }
};

std::unique_ptr<service::LeadGate> Gate(std::shared_ptr<store::Leadership> lead, Work& w,
                                        std::chrono::milliseconds retry = 100ms) {
  return std::make_unique<service::LeadGate>(
      std::move(lead), "work", [&w] { ++w.starts; }, [&w] { ++w.stops; }, retry);
}

bool Within(std::chrono::milliseconds d, const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

std::shared_ptr<store::Leadership> Lead(const std::string& url,
                                        std::chrono::milliseconds timeout = 10s) {
  Result<std::shared_ptr<store::Leadership>> l =
      pgstore::OpenLeadership(url, state::kSyncLead, timeout);
  if (!l) throw std::runtime_error(l.error().text());
  return *l;
}

TEST(LeadGate, AloneOnItsStateItRunsTheWorkUntilStop) {
  TempDir dir;
  for (const std::string& url : {std::string(), dir.path() + "/lead.db"}) {
    SCOPED_TRACE(url);
    Result<state::Opened> o = state::Open(url, 100);
    ASSERT_TRUE(o) << o.error().text();
    Work w;
    ::testing::internal::CaptureStderr();
    auto gate = Gate(o->leadership, w, 50ms);
    gate->Start();
    EXPECT_TRUE(Within(5s, [&] { return w.starts == 1; }));
    std::this_thread::sleep_for(300ms);  // asked again several times: started once
    gate->Stop();
    gate->Stop();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.starts, 1);
    EXPECT_EQ(w.stops, 1);
    EXPECT_EQ(log, "");  // alone on its state: leading goes without saying
  }
}

TEST(LeadGate, OnePostgresRunsTheWorkInOneReplicaAndTheOtherTakesOver) {
  Postgres pg;
  Work a, b;
  auto leadA = Lead(pg.Url());
  auto gateA = Gate(leadA, a);
  gateA->Start();
  ASSERT_TRUE(Within(5s, [&] { return a.running(); }));
  auto gateB = Gate(Lead(pg.Url()), b);
  ::testing::internal::CaptureStderr();
  gateB->Start();
  std::this_thread::sleep_for(500ms);  // B asks about five times
  EXPECT_FALSE(b.running());
  EXPECT_EQ(b.starts, 0);
  EXPECT_TRUE(a.running());
  // A stops (its process ends): its work first, then its connection, freeing the lock.
  gateA->Stop();
  gateA.reset();
  leadA.reset();
  EXPECT_FALSE(a.running());
  EXPECT_TRUE(Within(5s, [&] { return b.running(); }));
  gateB->Stop();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("work: this replica leads: started\n"), std::string::npos) << log;
  EXPECT_NE(log.find("work: another replica leads: not run here (asking again every 100 ms)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(b.starts, 1);
  EXPECT_EQ(b.stops, 1);
}

TEST(LeadGate, AHolderWhoseSessionEndedStopsItsWorkAndTheOtherStarts) {
  Postgres pg;
  Work a, b;
  auto gateA = Gate(Lead(pg.Url()), a);
  gateA->Start();
  ASSERT_TRUE(Within(5s, [&] { return a.running(); }));
  auto gateB = Gate(Lead(pg.Url()), b);
  gateB->Start();
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(b.running());
  ::testing::internal::CaptureStderr();
  pg.Query("SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND granted");
  EXPECT_TRUE(Within(5s, [&] { return b.running() && !a.running(); }));
  std::this_thread::sleep_for(300ms);  // and so it stays
  EXPECT_TRUE(b.running());
  EXPECT_FALSE(a.running());
  gateA->Stop();
  gateB->Stop();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("work: the lead is unknown: stopped here (state: leader lock on the "
                     "PostgreSQL database postgres://pelorin:***@127.0.0.1:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("work: another replica leads: not run here"), std::string::npos) << log;
  EXPECT_EQ(a.starts, 1);
  EXPECT_EQ(b.starts, 1);
}

// The holder's server process is frozen (SIGSTOP): its next check waits for the answer
// deadline. A Stop meanwhile stops the work at once; the gate's thread ends after the deadline.
TEST(LeadGate, AStopWhileTheLeadIsAskedStopsTheWorkAtOnce) {
  Postgres pg;
  Work w;
  auto gate = Gate(Lead(pg.Url(), 3s), w, 200ms);
  gate->Start();
  ASSERT_TRUE(Within(5s, [&] { return w.running(); }));
  std::vector<std::string> pids =
      pg.Query("SELECT pid FROM pg_stat_activity WHERE application_name = 'pelorin-leader'");
  ASSERT_EQ(pids.size(), 1u);
  const pid_t backend = std::stoi(pids[0]);
  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  std::this_thread::sleep_for(600ms);  // the next check is out, unanswered
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    gate->Stop();
    stopped = true;
  });
  EXPECT_TRUE(Within(1s, [&] { return w.stops == 1; }));
  EXPECT_FALSE(stopped);  // still waiting for the check's deadline
  stopper.join();
  ::kill(backend, SIGCONT);
  EXPECT_EQ(w.starts, 1);
  EXPECT_EQ(w.stops, 1);
}

}  // namespace
}  // namespace pelorin::testing
