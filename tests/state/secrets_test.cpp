// No output of pelorin shows a PostgreSQL password, whatever form VOK_STATE_URL takes: the real
// binary on a server the test starts, each form checked against every line the process writes
// and its /metrics page.
#include <gtest/gtest.h>

#include <thread>

#include "state/support.h"

namespace pelorin::testing {
namespace {

// The password of the role "sp": every character that a URI gives a meaning to. Every form
// below hides "Sekr3t", as it is or escaped.
constexpr const char* kSpecial = "Ab#Sekr3t/x?y@z:%w";

TEST(StateSecrets, NoOutputShowsThePassword) {
  Postgres pg;
  pg.Query(std::string("CREATE ROLE sp LOGIN PASSWORD '") + kSpecial + "'");
  pg.Query("GRANT ALL ON SCHEMA public TO sp");
  const std::string hp = "127.0.0.1:" + std::to_string(pg.port());
  const std::string as_sp = "postgres://sp:***@" + hp + "/postgres";
  const std::string as_sp_bare = "postgres://sp@" + hp + "/postgres";
  struct Case {
    std::string name, url;
    std::string want;  // opened: the start line's database; refused: the one line's start
    bool opens = true;
  } cases[] = {
      {"raw special characters", "postgres://sp:" + std::string(kSpecial) + "@" + hp + "/postgres",
       as_sp},
      {"escaped special characters",
       "postgres://sp:Ab%23Sekr3t%2Fx%3Fy%40z%3A%25w@" + hp + "/postgres", as_sp},
      {"password parameter",
       "postgres://sp@" + hp + "/postgres?sslmode=disable&password=Ab%23Sekr3t%2Fx%3Fy%40z:%25w",
       as_sp_bare},
      {"escaped parameter name and letters",
       "postgres://sp@" + hp + "/postgres?pass%77ord=Ab%23%53%65%6Br3t%2Fx%3Fy%40z%3A%25w",
       as_sp_bare},
      {"wrong password, raw", "postgres://sp:Wrong#Sekr3t/x@" + hp + "/postgres",
       "state: cannot open PostgreSQL database " + as_sp + ": connection to server at", false},
      {"wrong password, bad escapes", "postgres://sp:Sekr3t%zz%4@" + hp + "/postgres",
       "state: cannot open PostgreSQL database " + as_sp + ": connection to server at", false},
      {"sslpassword parameter", "postgres://sp:bad@" + hp + "/postgres?sslpassword=Sekr3t-ssl",
       "state: cannot open PostgreSQL database " + as_sp + ": connection to server at", false},
      {"passfile parameter", "postgres://sp@" + hp + "/postgres?passfile=/nonexistent/Sekr3t",
       "state: cannot open PostgreSQL database " + as_sp_bare + ": connection to server at", false},
      {"query part without =", "postgres://sp:Sekr3t@" + hp + "/postgres?Sekr3t",
       "state: cannot open the PostgreSQL database of VOK_STATE_URL: its query holds a part that "
       "is not key=value",
       false},
      {"libpq keyword/value string",
       "host=127.0.0.1 port=" + std::to_string(pg.port()) + " user=sp password=Sekr3t",
       "state: VOK_STATE_URL holds libpq keywords (key=value ...): name a PostgreSQL database by "
       "a URI, postgres://user:password@host:port/database\n",
       false},
      {"one slash", "postgresql:/sp:Sekr3t@" + hp + "/postgres",
       "state: VOK_STATE_URL names a PostgreSQL database without \"//\": write "
       "postgres://user:password@host:port/database\n",
       false},
  };
  DevHomeserver hs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s(hs, {{"VOK_STATE_URL", c.url}, {"VOK_RESOLVE_MODE", "reaction"}}, c.opens);
    std::string metrics;
    if (c.opens) {
      ASSERT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("alerting", 1))->status,
                200) << s.Log();
      // A connection the server ends: the store's line about it quotes libpq.
      pg.Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'sp'");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(s.Request("POST", "/api/v0/forward?roomId=!r", RuleAlert("ok", 1))->status, 200);
      std::optional<RawResponse> m = s.Request("GET", "/metrics");
      ASSERT_TRUE(m);
      metrics = m->body;
      EXPECT_EQ(s.Interrupt()->status, 0);
    } else {
      std::optional<ExitInfo> exit = s.process().Wait();
      ASSERT_TRUE(exit);
      EXPECT_EQ(exit->status, 1);
    }
    const std::string log = s.Log();
    if (c.opens) {
      EXPECT_NE(log.find("state: PostgreSQL database " + c.want + " (entries: "),
                std::string::npos) << log;
      EXPECT_NE(log.find("\nstate: lost the connection to the PostgreSQL database " + c.want + ": "),
                std::string::npos) << log;
    } else {
      EXPECT_EQ(log.rfind(c.want, 0), 0u) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    for (const std::string& out : {log, s.process().Out(), metrics}) {
      for (const char* hidden : {"Sekr3t", "kr3t", "%6Br3t", "Ab#", "x?y", "Wrong"}) {
        EXPECT_EQ(out.find(hidden), std::string::npos) << hidden << " in:\n" << out;
      }
    }
  }
}

}  // namespace
}  // namespace pelorin::testing
