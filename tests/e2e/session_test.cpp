// Sessions kept across restarts, end to end: the real binary started twice (or three times) on
// one development homeserver with a SQLite file (and with PostgreSQL), the homeserver's requests and counts read
// after each run, and every line the process wrote searched for the secret and the tokens.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "state/support.h"
#include "support/service.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

const std::string kSecret = "k33p-Secret-zq7";
const std::string kBot = "@pelorin:localhost";
const std::string kTarget = "/api/v0/forward?roomId=%21keep%3Alocalhost";  // any room ID takes posts

std::string Alert(int rule) {
  return R"({"state":"alerting","ruleName":"keep )" + std::to_string(rule) +
         R"(","orgId":1,"ruleId":)" + std::to_string(rule) + "}";
}

// A SQLite file of the test's own, removed at the end.
struct StateFile {
  std::filesystem::path dir;
  StateFile() {
    dir = std::filesystem::temp_directory_path() /
          ("pelorin-keep-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~StateFile() { std::filesystem::remove_all(dir); }
  std::string path() const { return (dir / "state.db").string(); }
};

// What one run of pelorin did: its output, its exit status and the homeserver's requests.
struct Started {
  std::string log, out;
  int exit = -1;
  int signal = 0;  // that ended it, or 0
  json requests = json::array();
  int logins = 0, logouts = 0;  // counted by the homeserver during the run
  // Every access token sent, every refresh token and password sent or answered.
  std::set<std::string> secrets;
};

int Count(const json& requests, const std::string& target_part) {
  int n = 0;
  for (const json& r : requests) n += r["target"].get<std::string>().find(target_part) != std::string::npos;
  return n;
}

// The body of the run's first password login, or null.
json LoginBody(const Started& run) {
  for (const json& r : run.requests) {
    if (r["target"].get<std::string>().ends_with("/login") && r["method"] == "POST") {
      return json::parse(r["body"].get<std::string>());
    }
  }
  return nullptr;
}

// Starts pelorin on `hs`, posts `posts` alerts (running `during` on it after the first), and
// stops it with SIGINT.
Started StartPostStop(DevHomeserver& hs, const Env& env, int posts = 1,
                  const std::function<void(Service&)>& during = nullptr) {
  Started run;
  const size_t before = hs.Requests().size();
  const json stats = hs.Stats();
  {
    Service s(hs, env);
    if (s.WaitReady()) {
      for (int i = 0; i < posts; ++i) {
        auto r = s.Request("POST", kTarget, Alert(i + 1));
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer") << s.Log();
        if (i == 0 && during) during(s);
      }
    }
    std::optional<ExitInfo> exit = s.Interrupt();
    run.exit = exit ? exit->status : -1;
    run.signal = exit ? exit->signal : 0;
    run.log = s.process().Err();
    run.out = s.process().Out();
  }
  json all = hs.Requests();
  for (size_t i = before; i < all.size(); ++i) run.requests.push_back(all[i]);
  run.logins = hs.Stats()["logins"].get<int>() - stats["logins"].get<int>();
  run.logouts = hs.Stats()["logouts"].get<int>() - stats["logouts"].get<int>();
  for (const json& r : run.requests) {
    for (const json& h : r["headers"]) {
      const std::string value = h[1];
      if (h[0] == "Authorization" && value.starts_with("Bearer ")) run.secrets.insert(value.substr(7));
    }
    const std::string body = r["body"];
    if (json b = json::parse(body, nullptr, false); b.is_object()) {
      for (const char* name : {"refresh_token", "password"}) {
        if (b.contains(name) && b[name].is_string()) run.secrets.insert(b[name].get<std::string>());
      }
    }
  }
  return run;
}

// The bot's devices as the homeserver holds them, without the one this call logs in.
std::set<std::string> BotDevices(DevHomeserver& hs) {
  MatrixUser probe = hs.Login("pelorin", "pelorin-dev-password");
  Reply r = hs.Call("GET", "/_matrix/client/v3/devices", probe.access_token);
  std::set<std::string> out;
  for (const json& d : r.body["devices"]) {
    if (d["device_id"] != probe.device_id) out.insert(d["device_id"].get<std::string>());
  }
  hs.Call("POST", "/_matrix/client/v3/logout", probe.access_token, json::object());
  return out;
}

// No line the process wrote, to either output, holds the state secret or a token.
void ExpectNoSecretShown(const Started& run, const std::string& name) {
  std::set<std::string> secrets = run.secrets;
  secrets.insert(kSecret);
  for (const std::string& text : {run.log, run.out}) {
    for (const std::string& secret : secrets) {
      if (secret.size() < 6) continue;
      EXPECT_EQ(text.find(secret), std::string::npos) << name << " shows a secret: " << text;
    }
  }
}

TEST(KeptSession, RestartsContinueTheDevice) {
  // How the second start finds the session the first one kept, and what it must do then.
  struct Case {
    const char* name;
    std::function<void(DevHomeserver&)> between;  // after the first run
    std::string second_secret;                    // "" : the first run's
    int logins;                                   // password logins of the second run
    bool same_device;                             // the second run posts from the first's device
    const char* line;                             // a line of the second run's log
  } cases[] = {
      {"kept", nullptr, "", 0, true, "continuing the kept matrix session of @pelorin:localhost"},
      {"token expired: refreshed", [](DevHomeserver& hs) { hs.ExpireTokens(); }, "", 0, true,
       "continuing the kept matrix session of @pelorin:localhost"},
      {"token refused: logged in again on the device",
       [](DevHomeserver& hs) {
         hs.ExpireTokens();
         hs.Script({{"path", "/_matrix/client/v1/refresh"}, {"status", 401}, {"times", -1},
                    {"body", R"({"errcode":"M_UNKNOWN_TOKEN","error":"refresh token does not exist"})"}});
       },
       "", 1, true, "the kept matrix session was refused (the matrix access token was refused: "},
      {"another secret: a new device", nullptr, "an0ther-Secret-zq8", 1, false,
       "the kept matrix session cannot be read (the record matrix.session cannot be opened with "
       "this VOK_STATE_SECRET (open: wrong key or altered text)); logging in as a new device"},
  };
  // Each case with a SQLite file of its own, then with one PostgreSQL server whose records are
  // cleared after each case.
  Postgres pg;
  for (bool postgres : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(postgres ? "PostgreSQL: " : "SQLite: ") + c.name);
    DevHomeserver hs({"--token-lifetime-ms", "600000"});
    StateFile file;
    const Env env = {{"VOK_STATE_URL", postgres ? pg.Url() : file.path()},
                     {"VOK_STATE_SECRET", kSecret}};
    struct Clear {
      Postgres* pg;
      ~Clear() {
        if (pg != nullptr) pg->Query("DELETE FROM pelorin_records");
      }
    } clear{postgres ? &pg : nullptr};
    Started first = StartPostStop(hs, env);
    EXPECT_EQ(first.exit, 0) << "signal " << first.signal << "\n" << first.log;
    EXPECT_EQ(first.logins, 1);
    EXPECT_EQ(first.logouts, 0) << "a kept session is not logged out";
    std::set<std::string> devices = BotDevices(hs);
    ASSERT_EQ(devices.size(), 1u);
    const std::string device = *devices.begin();
    if (c.between) c.between(hs);

    Env second_env = env;
    if (!c.second_secret.empty()) second_env["VOK_STATE_SECRET"] = c.second_secret;
    Started second = StartPostStop(hs, second_env);
    EXPECT_EQ(second.exit, 0) << "signal " << second.signal << "\n" << second.log;
    EXPECT_EQ(second.logins, c.logins) << second.log;
    EXPECT_EQ(Count(second.requests, "/login"), c.logins);
    EXPECT_EQ(second.logouts, 0);
    EXPECT_EQ(Count(second.requests, "/logout"), 0);
    EXPECT_NE(second.log.find(c.line), std::string::npos) << second.log;
    json login = LoginBody(second);
    if (c.logins > 0) {
      ASSERT_TRUE(login.is_object());
      EXPECT_EQ(login.value("device_id", "<none>"), c.same_device ? device : "<none>");
    }
    std::set<std::string> now = BotDevices(hs);
    EXPECT_EQ(now.count(device), 1u) << "the first device stays";
    EXPECT_EQ(now.size(), c.same_device ? 1u : 2u);

    // A third start continues what the second kept (its refreshed or new tokens), without a
    // login.
    hs.Reset();  // no scripted answers
    Started third = StartPostStop(hs, second_env);
    EXPECT_EQ(third.exit, 0) << "signal " << third.signal << "\n" << third.log;
    EXPECT_EQ(third.logins, 0) << third.log;
    EXPECT_EQ(Count(third.requests, "/refresh"), 0);
    EXPECT_NE(third.log.find("continuing the kept matrix session of @pelorin:localhost on device "),
              std::string::npos)
        << third.log;
    EXPECT_EQ(BotDevices(hs), now);
    if (postgres) {
      EXPECT_EQ(pg.Query("SELECT count(*) FROM pelorin_records WHERE name = 'matrix.session'"),
                std::vector<std::string>{"1"});
    }
    for (const Started* r : {&first, &second, &third}) ExpectNoSecretShown(*r, c.name);
  }
}

TEST(KeptSession, RefreshedTokensAreKeptWhileServing) {
  // The tokens expire while the first run serves: its refreshed tokens are what the next start
  // uses (the first ones the homeserver no longer takes).
  DevHomeserver hs({"--token-lifetime-ms", "600000"});
  StateFile file;
  const Env env = {{"VOK_STATE_URL", file.path()}, {"VOK_STATE_SECRET", kSecret}};
  Started first = StartPostStop(hs, env, 3, [&](Service&) { hs.ExpireTokens(); });
  EXPECT_EQ(first.exit, 0) << "signal " << first.signal << "\n" << first.log;
  EXPECT_EQ(Count(first.requests, "/refresh"), 2);  // v3 unrecognized, then v1
  Started second = StartPostStop(hs, env);
  EXPECT_EQ(second.logins, 0) << second.log;
  EXPECT_EQ(Count(second.requests, "/refresh"), 0) << "the refreshed access token was kept";
  EXPECT_EQ(second.requests[0]["target"], "/_matrix/client/r0/account/whoami");
  ExpectNoSecretShown(first, "first");
  ExpectNoSecretShown(second, "second");
}

TEST(KeptSession, ExpiringTokensUnderAStreamOfAlertsAreRefreshedAndKept) {
  // Four senders post without pause while the tokens expire five times: every refresh reads and
  // writes the kept session on the store's thread, and no forward fails; the next start
  // continues with the last tokens kept, without a login or a refresh.
  DevHomeserver hs({"--token-lifetime-ms", "5000"});
  StateFile file;
  const Env env = {{"VOK_STATE_URL", file.path()}, {"VOK_STATE_SECRET", kSecret}};
  std::atomic<int> failed{0}, sent{0};
  Started first = StartPostStop(hs, env, 1, [&](Service& s) {
    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; !done; ++i) {
          auto r = s.Request("POST", kTarget, Alert(1000 + t * 10000 + i));
          ++sent;
          if (!r || r->status != 200) ++failed;
        }
      });
    }
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      hs.ExpireTokens();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
    for (auto& t : senders) t.join();
  });
  EXPECT_EQ(first.exit, 0) << first.log;
  EXPECT_EQ(failed.load(), 0) << first.log;
  EXPECT_GT(sent.load(), 20);
  EXPECT_EQ(Count(first.requests, "/v1/refresh"), 5) << "one refresh per expiry";
  Started second = StartPostStop(hs, env);
  EXPECT_EQ(second.logins, 0) << second.log;
  EXPECT_EQ(Count(second.requests, "/refresh"), 0) << second.log;
  ExpectNoSecretShown(first, "first");
  ExpectNoSecretShown(second, "second");
}

TEST(KeptSession, AnotherUserLogsInAsANewDevice) {
  // The session kept for the bot is not continued for another configured user (nor for the bot
  // given as a whole user ID in capitals, which is the same user).
  DevHomeserver hs;
  hs.AddUser("alice");
  StateFile file;
  const Env env = {{"VOK_STATE_URL", file.path()}, {"VOK_STATE_SECRET", kSecret}};
  Started first = StartPostStop(hs, env);
  EXPECT_EQ(first.logins, 1) << first.log;
  Env same = env;
  same["VOK_MATRIX_USER"] = "PELORIN";
  Started again = StartPostStop(hs, same);
  EXPECT_EQ(again.logins, 0) << again.log;
  Env alice = env;
  alice["VOK_MATRIX_USER"] = "alice";
  alice["VOK_MATRIX_PASSWORD"] = "alice-password";
  Started other = StartPostStop(hs, alice);
  EXPECT_EQ(other.exit, 0) << other.log;
  EXPECT_EQ(other.logins, 1) << other.log;
  EXPECT_EQ(LoginBody(other).count("device_id"), 0u) << LoginBody(other).dump();
  EXPECT_NE(other.log.find("the kept matrix session is of another user or homeserver; logging in "
                           "as a new device"),
            std::string::npos)
      << other.log;
  EXPECT_EQ(other.logouts, 0);
  EXPECT_EQ(BotDevices(hs).size(), 1u) << "the bot's device stays";
}

TEST(KeptSession, NotKeptWithoutTheSecretOrInMemory) {
  struct Case {
    const char* name;
    bool file;
    bool line;  // the start says sessions are not kept
  } cases[] = {{"SQLite without the secret", true, true}, {"memory with the secret", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevHomeserver hs;
    StateFile file;
    Env env;
    if (c.file) {
      env["VOK_STATE_URL"] = file.path();
    } else {
      env["VOK_STATE_SECRET"] = kSecret;
    }
    for (int i = 0; i < 2; ++i) {
      Started run = StartPostStop(hs, env);
      EXPECT_EQ(run.exit, 0) << run.log;
      EXPECT_EQ(run.logins, 1);
      EXPECT_EQ(run.logouts, 1);
      EXPECT_EQ(LoginBody(run).count("device_id"), 0u);
      const std::string line =
          "the matrix session is not kept across restarts: VOK_STATE_SECRET is not set";
      EXPECT_EQ(run.log.find(line) != std::string::npos, c.line) << run.log;
      EXPECT_EQ(run.log.find("kept matrix session"), std::string::npos) << run.log;
      ExpectNoSecretShown(run, c.name);
    }
    EXPECT_TRUE(BotDevices(hs).empty());
  }
}

TEST(KeptSession, OperatorTokenRefreshedIsKept) {
  // An operator's access and refresh token: its refresh while serving is kept, so the next
  // start (given the same, now ended, tokens) continues with the refreshed ones; once the kept
  // tokens are refused and cannot be refreshed, the start ends with status 1.
  DevHomeserver hs({"--token-lifetime-ms", "600000"});
  Reply login = hs.Call("POST", "/_matrix/client/v3/login", "",
                        {{"type", "m.login.password"},
                         {"identifier", {{"type", "m.id.user"}, {"user", "pelorin"}}},
                         {"password", "pelorin-dev-password"},
                         {"refresh_token", true}});
  ASSERT_EQ(login.status, 200) << login.body.dump();
  StateFile file;
  const Env env = {{"VOK_STATE_URL", file.path()},
                   {"VOK_STATE_SECRET", kSecret},
                   {"VOK_MATRIX_USER", ""},
                   {"VOK_MATRIX_PASSWORD", ""},
                   {"VOK_MATRIX_ACCESS_TOKEN", login.body["access_token"]},
                   {"VOK_MATRIX_REFRESH_TOKEN", login.body["refresh_token"]}};
  Started first = StartPostStop(hs, env, 2, [&](Service&) { hs.ExpireTokens(); });
  EXPECT_EQ(first.exit, 0) << "signal " << first.signal << "\n" << first.log;
  EXPECT_EQ(Count(first.requests, "/refresh"), 2);
  Started second = StartPostStop(hs, env);
  EXPECT_EQ(second.exit, 0) << "signal " << second.signal << "\n" << second.log;
  EXPECT_EQ(Count(second.requests, "/refresh"), 0);
  EXPECT_EQ(first.logins + first.logouts + second.logins + second.logouts, 0);
  EXPECT_EQ(BotDevices(hs), std::set<std::string>{login.body["device_id"].get<std::string>()});

  hs.ExpireTokens();
  hs.Script({{"path", "/_matrix/client/v1/refresh"}, {"status", 401}, {"times", -1},
             {"body", R"({"errcode":"M_UNKNOWN_TOKEN","error":"refresh token does not exist"})"}});
  Service third(hs, env, false);
  std::optional<ExitInfo> exit = third.process().Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 1);
  EXPECT_NE(third.Log().find("the matrix access token was refused: "), std::string::npos)
      << third.Log();
  for (const Started* r : {&first, &second}) ExpectNoSecretShown(*r, "operator token");
}

// Two replicas on one PostgreSQL continuing one kept session: the second started once the first
// is ready, and the sync loop (of the replica that leads; the other runs none) waiting in its long
// poll, so that a first sync made after the tokens expire does not meet the expiry before the
// posts do.
struct KeptReplicas {
  Postgres pg;
  DevHomeserver hs{std::vector<std::string>{"--token-lifetime-ms", "600000"}};
  Env env{{"VOK_STATE_URL", pg.Url()}, {"VOK_STATE_SECRET", kSecret}};
  Service a{hs, env};
  Service b{hs, env};

  bool Ready() { return a.WaitReady() && b.WaitReady() && b.WaitSyncing(1); }
  std::string Log() { return a.Log() + "\n--- the other replica:\n" + b.Log(); }
};

TEST(KeptSession, ReplicasTakeTheTokensAnotherOneRefreshed) {
  // Two replicas on one PostgreSQL continue one kept session. When one refreshes the expired
  // tokens (which ends those the other holds), the other takes the kept ones instead of failing
  // or refreshing again; each round the other replica refreshes first.
  KeptReplicas replicas;
  ASSERT_TRUE(replicas.Ready()) << replicas.Log();
  DevHomeserver& hs = replicas.hs;
  Service &a = replicas.a, &b = replicas.b;
  EXPECT_NE(b.Log().find("continuing the kept matrix session of @pelorin:localhost"),
            std::string::npos)
      << b.Log();
  int rule = 0;
  auto post = [&](Service& s) {
    auto r = s.Request("POST", kTarget, Alert(++rule));
    return r ? r->status : -1;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Service& first = round == 0 ? a : b;
    Service& other = round == 0 ? b : a;
    hs.ExpireTokens();
    EXPECT_EQ(post(first), 200) << first.Log();
    EXPECT_EQ(post(other), 200) << other.Log();
    EXPECT_EQ(post(first), 200) << first.Log();
    EXPECT_EQ(post(other), 200) << other.Log();
    // Waited for: the log is read from the process's pipe by a thread of the test, and the
    // answer can come first.
    EXPECT_TRUE(other.process().WaitForErr(
        "took the matrix access token kept since by another start or replica"))
        << other.Log();
  }
  EXPECT_EQ(Count(hs.Requests(), "/v1/refresh"), 2) << "one refresh per expiry";
  EXPECT_EQ(a.Interrupt()->status, 0);
  EXPECT_EQ(b.Interrupt()->status, 0);
  EXPECT_EQ(hs.Stats()["logins"], 1);
  EXPECT_EQ(hs.Stats()["logouts"], 0);
  EXPECT_EQ(hs.Events()["!keep:localhost"].size(), static_cast<size_t>(rule));
  for (Service* s : {&a, &b}) {
    EXPECT_EQ(s->process().Err().find(kSecret), std::string::npos);
    EXPECT_EQ(s->process().Err().find("syt_"), std::string::npos) << s->Log();
  }
}

TEST(KeptSession, ReplicasMeetingOneExpiryRefreshItOnce) {
  // Two replicas on one PostgreSQL forward without pause (two senders each) while the tokens
  // expire five times, so that both meet each expiry at the same moment: one refreshes, the
  // other takes the pair it kept. No forward fails, the homeserver sees one refresh per expiry,
  // and neither replica is left on ended tokens: the posts after the stream go out without a
  // login or a refresh.
  KeptReplicas replicas;
  ASSERT_TRUE(replicas.Ready()) << replicas.Log();
  DevHomeserver& hs = replicas.hs;
  Service &a = replicas.a, &b = replicas.b;
  constexpr int kExpiries = 5;
  std::atomic<int> rule{0}, sent{0}, failed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (Service* s : {&a, &b}) {
    for (int t = 0; t < 2; ++t) {
      senders.emplace_back([&, s] {
        while (!done) {
          auto r = s->Request("POST", kTarget, Alert(++rule));
          ++sent;
          if (!r || r->status != 200) ++failed;
        }
      });
    }
  }
  for (int i = 0; i < kExpiries; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    hs.ExpireTokens();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 0) << a.Log() << b.Log();
  EXPECT_GT(sent.load(), 40);
  EXPECT_EQ(Count(hs.Requests(), "/v1/refresh"), kExpiries) << "one refresh per expiry";

  const size_t before = hs.Requests().size();
  for (Service* s : {&a, &b}) {
    for (int i = 0; i < 3; ++i) {
      auto r = s->Request("POST", kTarget, Alert(++rule));
      EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer") << s->Log();
    }
  }
  json after = json::array();
  json all = hs.Requests();
  for (size_t i = before; i < all.size(); ++i) after.push_back(all[i]);
  EXPECT_EQ(Count(after, "/refresh"), 0) << after.dump();
  EXPECT_EQ(Count(after, "/login"), 0);
  EXPECT_EQ(a.Interrupt()->status, 0);
  EXPECT_EQ(b.Interrupt()->status, 0);
  EXPECT_EQ(hs.Stats()["logins"], 1);
  EXPECT_EQ(hs.Events()["!keep:localhost"].size(), static_cast<size_t>(rule.load()));
  for (Service* s : {&a, &b}) {
    EXPECT_EQ(s->Log().find("refreshing the matrix access token failed"), std::string::npos)
        << s->Log();
    EXPECT_EQ(s->process().Err().find(kSecret), std::string::npos);
    EXPECT_EQ(s->process().Err().find("syt_"), std::string::npos) << s->Log();
  }
}

}  // namespace
}  // namespace pelorin::testing
