// The PostgreSQL store through the real binary, on a server the test starts: two replicas
// sharing one table, the same resolve at both at once, one sync loop between them, taken over
// when its holder is killed, the server restarted under load, a
// connection the server ends while it is idle, and the settings it refuses to start with.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include "state/support.h"

namespace pelorin::testing {
namespace {

Env Replica(const Postgres& pg) {
  return {{"VOK_STATE_URL", pg.Url()}, {"VOK_RESOLVE_MODE", "reaction"}};
}

// Two pelorins on one PostgreSQL server and one homeserver, in reaction mode.
class TwoReplicas : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.WaitReady()) << a.Log();
    ASSERT_TRUE(b.WaitReady()) << b.Log();
  }

  Postgres pg;
  DevHomeserver hs;
  Service a{hs, Replica(pg)};
  Service b{hs, Replica(pg)};
};

TEST_F(TwoReplicas, ShareTheTable) {
  ASSERT_EQ(a.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("alerting", 1))->status, 200);
  ASSERT_EQ(b.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("alerting", 2))->status, 200);
  ASSERT_EQ(b.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("ok", 1))->status, 200);
  ASSERT_EQ(a.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("ok", 2))->status, 200);
  RoomEvents room = ReadRoom(hs);
  EXPECT_EQ(room.reactedTo,
            (std::vector<std::string>{room.messagesByRule[1].at(0), room.messagesByRule[2].at(0)}));
  EXPECT_TRUE(room.resolvedMessages.empty());
  // The password is in neither log.
  for (Service* s : {&a, &b}) {
    EXPECT_EQ(s->Log().find(Postgres::kPassword), std::string::npos) << s->Log();
    EXPECT_NE(s->Log().find("state: PostgreSQL database postgres://pelorin:***@127.0.0.1:"),
              std::string::npos);
  }
  EXPECT_EQ(a.Interrupt()->status, 0);
  EXPECT_EQ(b.Interrupt()->status, 0);
}

// The bearer token of every /sync the homeserver got, in order; and of its last event post.
std::vector<std::string> SyncTokens(DevHomeserver& hs) {
  std::vector<std::string> out;
  for (const nlohmann::json& r : hs.Requests(true)) {
    if (r["method"] != "GET" || r["target"].get<std::string>().find("/sync?") == std::string::npos)
      continue;
    for (const nlohmann::json& h : r["headers"]) {
      if (h[0] == "Authorization") out.push_back(h[1]);
    }
  }
  return out;
}
std::string LastSendToken(DevHomeserver& hs) {
  nlohmann::json sends = hs.Sends();
  if (sends.empty()) return "";
  for (const nlohmann::json& h : sends.back()["headers"]) {
    if (h[0] == "Authorization") return h[1];
  }
  return "";
}

bool Eventually(std::chrono::milliseconds within, const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

// Each replica logged in on a device of its own (no kept session): the homeserver tells their
// loops apart by the access token. Only the replica holding the lead syncs, both post; killed
// (kill -9), its lead goes with its connection and the other, asking every 15 s, syncs within a
// minute, posting all along.
TEST_F(TwoReplicas, OneSyncLoopTakenOverWithinAMinuteWhenItsHolderIsKilled) {
  constexpr const char* kLeads = "matrix sync: this replica leads: started\n";
  constexpr const char* kFollows = "matrix sync: another replica leads: not run here";
  Service* holder = nullptr;
  Service* other = nullptr;
  ASSERT_TRUE(Eventually(std::chrono::seconds(20), [&] {
    std::string la = a.Log(), lb = b.Log();
    if (la.find(kLeads) != std::string::npos && lb.find(kFollows) != std::string::npos) {
      holder = &a, other = &b;
    } else if (lb.find(kLeads) != std::string::npos && la.find(kFollows) != std::string::npos) {
      holder = &b, other = &a;
    }
    return holder != nullptr;
  })) << a.Log() << "\n---\n" << b.Log();
  ASSERT_EQ(holder->Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("alerting", 1))->status,
            200);
  const std::string holderToken = LastSendToken(hs);
  ASSERT_EQ(other->Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("alerting", 2))->status,
            200);
  const std::string otherToken = LastSendToken(hs);
  ASSERT_NE(holderToken, otherToken);
  ASSERT_TRUE(Eventually(std::chrono::seconds(10), [&] { return !SyncTokens(hs).empty(); }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (const std::string& t : SyncTokens(hs)) EXPECT_EQ(t, holderToken);  // one loop

  const size_t syncsBefore = SyncTokens(hs).size();
  holder->process().Signal(SIGKILL);
  ASSERT_TRUE(holder->process().Wait());
  int rule = 100, failed = 0;
  bool tookOver = Eventually(std::chrono::seconds(60), [&] {
    if (other->Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("alerting", ++rule))->status !=
        200) {
      ++failed;
    }
    return other->Log().find(kLeads) != std::string::npos;
  });
  ASSERT_TRUE(tookOver) << other->Log();
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(Eventually(std::chrono::seconds(10), [&] {
    std::vector<std::string> tokens = SyncTokens(hs);
    return tokens.size() > syncsBefore && tokens.back() == otherToken;
  }));
  for (size_t i = syncsBefore; i < SyncTokens(hs).size(); ++i) {
    EXPECT_NE(SyncTokens(hs)[i], holderToken) << i;  // the dead one's loop is gone
  }
  RoomEvents room = ReadRoom(hs);
  EXPECT_EQ(room.messagesByRule.size(), static_cast<size_t>(rule - 100 + 2));
  EXPECT_EQ(other->Interrupt()->status, 0);
}

// Twenty rules, five rounds: each round alerts every rule (through either replica), then sends
// each rule's resolve to both replicas at the same moment. Every message gets exactly one
// reaction, and the other resolve of each pair finds no entry and posts a RESOLVED message.
TEST_F(TwoReplicas, SameResolveAtBothAnswersOnce) {
  constexpr long kRules = 20, kRounds = 5;
  std::atomic<int> not_ok{0};
  for (long round = 0; round < kRounds; ++round) {
    for (long rule = 1; rule <= kRules; ++rule) {
      Service& via = (rule + round) % 2 ? a : b;
      ASSERT_EQ(via.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("alerting", rule))->status,
                200);
    }
    std::barrier together(2);
    auto resolve_all = [&](Service& s) {
      Forwarder f(s.port());
      for (long rule = 1; rule <= kRules; ++rule) {
        together.arrive_and_wait();
        if (f.Post(RuleAlert("ok", rule)) != 200) ++not_ok;
      }
    };
    std::thread ta(resolve_all, std::ref(a)), tb(resolve_all, std::ref(b));
    ta.join();
    tb.join();
  }
  EXPECT_EQ(not_ok.load(), 0);
  RoomEvents room = ReadRoom(hs);
  std::map<std::string, int> reactions;
  for (const std::string& e : room.reactedTo) ++reactions[e];
  for (long rule = 1; rule <= kRules; ++rule) {
    ASSERT_EQ(room.messagesByRule[rule].size(), static_cast<size_t>(kRounds)) << rule;
    for (const std::string& message : room.messagesByRule[rule]) {
      EXPECT_EQ(reactions[message], 1) << "rule " << rule << ", message " << message;
    }
  }
  EXPECT_EQ(room.reactedTo.size(), static_cast<size_t>(kRules * kRounds));
  EXPECT_EQ(room.resolvedMessages.size(), static_cast<size_t>(kRules * kRounds));
  EXPECT_EQ(a.Interrupt()->status, 0);
  EXPECT_EQ(b.Interrupt()->status, 0);
}

// Four clients post alerts while the server is stopped and started again: while it is down
// the forwards are answered 500 with the reason in the log, afterwards 200 again; every request
// gets an answer, and what was filed before the outage is still there.
void RestartUnderLoad(const std::string& pipeline) {
  Postgres pg;
  Env env = Replica(pg);
  env["VOK_STATE_PG_PIPELINE"] = pipeline;
  Service s(env);
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("alerting", 1))->status, 200);

  enum Phase { kBefore, kDown, kAfter };
  std::atomic<int> phase{kBefore};
  std::atomic<bool> stop{false};
  std::atomic<int> ok[3] = {0, 0, 0}, failed[3] = {0, 0, 0}, other{0};
  std::atomic<long> last_ok_rule{0};
  std::vector<std::thread> clients;
  for (long t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      Forwarder f(s.port());
      for (long i = 0; !stop; ++i) {
        long rule = 1000 + t * 1000000 + i;
        int status = f.Post(RuleAlert("alerting", rule));
        int p = phase;
        if (status == 200) {
          ++ok[p];
          if (p == kAfter) last_ok_rule = rule;
        } else if (status == 500) {
          ++failed[p];
        } else {
          ++other;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  auto wait_for = [](const std::atomic<int>& n, int at_least) {
    for (int i = 0; i < 6000 && n < at_least; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return n >= at_least;
  };
  EXPECT_TRUE(wait_for(ok[kBefore], 50));
  phase = kDown;
  pg.Stop();
  EXPECT_TRUE(wait_for(failed[kDown], 20));
  pg.Start();
  phase = kAfter;
  EXPECT_TRUE(wait_for(ok[kAfter], 50));
  stop = true;
  for (auto& c : clients) c.join();

  EXPECT_EQ(other.load(), 0);  // every request was answered, 200 or 500
  EXPECT_EQ(failed[kBefore].load(), 0);
  // The alert from before the outage and the last one after it are both still filed.
  ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("ok", 1))->status, 200);
  ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("ok", last_ok_rule))->status,
            200);
  RoomEvents room = ReadRoom(s.homeserver());
  EXPECT_EQ(room.reactedTo, (std::vector<std::string>{room.messagesByRule[1].at(0),
                                                      room.messagesByRule[last_ok_rule].at(0)}));
  EXPECT_EQ(s.Interrupt()->status, 0);
  const std::string log = s.Log();
  const std::string shown = "postgres://pelorin:***@127.0.0.1:" + std::to_string(pg.port()) + "/postgres";
  EXPECT_NE(log.find("state: lost the connection to the PostgreSQL database " + shown + ": "),
            std::string::npos) << log;
  EXPECT_NE(log.find("\nstate: PostgreSQL unavailable: connection to server at \"127.0.0.1\", port " +
                     std::to_string(pg.port()) + " failed: "),
            std::string::npos) << log;
  EXPECT_NE(log.find("state: connected to the PostgreSQL database " + shown + " again\n"),
            std::string::npos) << log;
  EXPECT_EQ(log.find(Postgres::kPassword), std::string::npos);
}

TEST(PostgresState, DatabaseRestartUnderLoad) { RestartUnderLoad("1"); }
// With batches overlapping on the connection: those in flight when it is lost are answered 500.
TEST(PostgresState, DatabaseRestartUnderLoadPipelined) { RestartUnderLoad("4"); }

// The server ends pelorin's idle connection (an administrator, idle_session_timeout): it says
// so in a message before it closes, and the next forward's batch meets that message first.
// The batch never ran, so it goes once more on a new connection: the forward succeeds, and the
// log says the connection was lost.
TEST(PostgresState, ConnectionEndedByTheServerWhileIdle) {
  Postgres pg;
  Service s(Replica(pg));
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("alerting", 1))->status, 200);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> ended = pg.Query(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'pelorin'");
    ASSERT_EQ(ended, std::vector<std::string>{"t"});
    // The message and the close reach pelorin's socket before its next batch.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("alerting", 2 + round))->status,
              200)
        << s.Log();
  }
  EXPECT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("ok", 1))->status, 200);
  EXPECT_EQ(ReadRoom(s.homeserver()).reactedTo.size(), 1u);
  EXPECT_EQ(s.Interrupt()->status, 0);
  const std::string log = s.Log();
  const std::string shown = "postgres://pelorin:***@127.0.0.1:" + std::to_string(pg.port()) + "/postgres";
  EXPECT_NE(log.find("state: lost the connection to the PostgreSQL database " + shown + ": "),
            std::string::npos) << log;
  EXPECT_EQ(log.find("failed transaction"), std::string::npos) << log;
}

// Settings that stop the start: one line naming the database without its password, exit
// status 1, no login.
TEST(PostgresState, StartErrors) {
  Postgres pg;
  const std::string port = std::to_string(pg.port());
  const std::string free_port = std::to_string(FreePort());
  pg.Query("CREATE TABLE pelorin_meta (id integer PRIMARY KEY, schema_version integer NOT NULL, "
           "entries bigint NOT NULL)");
  struct Case {
    std::string name, url, want_head, want_tail;  // the one log line is head ... tail
  } cases[] = {
      {"wrong password", pg.Url("wrong-secret"),
       "state: cannot open PostgreSQL database postgres://pelorin:***@127.0.0.1:" + port +
           "/postgres: connection to server at \"127.0.0.1\", port " + port + " failed: ",
       "password authentication failed for user \"pelorin\"\n"},
      {"password as a parameter",
       "postgresql://pelorin@127.0.0.1:" + port + "/postgres?password=wrong-secret&sslmode=disable",
       "state: cannot open PostgreSQL database postgresql://pelorin@127.0.0.1:" + port +
           "/postgres: ",
       "password authentication failed for user \"pelorin\"\n"},
      {"nothing listening", "postgres://pelorin:wrong-secret@127.0.0.1:" + free_port + "/postgres",
       "state: cannot open PostgreSQL database postgres://pelorin:***@127.0.0.1:" + free_port +
           "/postgres: connection to server at \"127.0.0.1\", port " + free_port +
           " failed: Connection refused",
       "\n"},
      {"newer schema", pg.Url(),
       "state: cannot open PostgreSQL database postgres://pelorin:***@127.0.0.1:" + port +
           "/postgres: it holds schema version 5, newer than this build knows (4)\n",
       ""},
  };
  pg.Query("INSERT INTO pelorin_meta VALUES (1, 5, 0)");
  DevHomeserver hs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s(hs, {{"VOK_STATE_URL", c.url}}, false);
    std::optional<ExitInfo> exit = s.process().Wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 1);
    const std::string log = s.Log();
    EXPECT_EQ(log.rfind(c.want_head, 0), 0u) << log;
    EXPECT_TRUE(log.size() >= c.want_tail.size() &&
                log.compare(log.size() - c.want_tail.size(), c.want_tail.size(), c.want_tail) == 0)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(log.find("wrong-secret"), std::string::npos) << log;
    EXPECT_EQ(log.find(Postgres::kPassword), std::string::npos) << log;
  }
  EXPECT_EQ(hs.Stats()["logins"], 0);
}

}  // namespace
}  // namespace pelorin::testing
