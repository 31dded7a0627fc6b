// The sync loop end to end: the real binary against the development homeserver. Invites joined
// or declined as VOK_MATRIX_INVITE_FROM says (or left pending), a /sync that fails for a while,
// an access token that expires while the loop runs, and SIGINT during a long poll.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/service.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

const std::string kBot = "@pelorin:localhost";

std::string Legacy(const std::string& state) {
  return R"({"state":")" + state + R"(","ruleName":"r","orgId":1,"ruleId":7})";
}

int Post(Service& s, const std::string& room, const std::string& body) {
  auto r = s.Request("POST", "/api/v0/forward?roomId=" + PercentEncoded(room), body);
  return r ? r->status : -1;
}

// The bot's membership in the room as `member` reads the room's state ("" when there is none).
std::string Membership(DevHomeserver& hs, const MatrixUser& member, const std::string& room) {
  Reply r = hs.Call("GET", "/_matrix/client/v3/rooms/" + PercentEncoded(room) + "/state/m.room.member/" + kBot,
                    member.access_token);
  return r.status == 200 ? r.body.value("membership", "") : "";
}

// The sync loop's requests so far (pelorin's GET /sync).
json LoopSyncs(DevHomeserver& hs) {
  json out = json::array();
  for (const json& r : hs.Requests(/*with_sync=*/true)) {
    const std::string target = r["target"];
    if (r["method"] != "GET" || target.find("/sync?") == std::string::npos) continue;
    for (const json& h : r["headers"]) {
      if (h[0] == "User-Agent" && h[1].get<std::string>().rfind("pelorin/", 0) == 0) out.push_back(r);
    }
  }
  return out;
}

// Waits (up to 10 s) until the loop has made more than `count` syncs, the last of them a long
// poll from a position; answers how many it has made.
size_t WaitForLongPoll(DevHomeserver& hs, size_t count = 0) {
  for (int i = 0; i < 1000; ++i) {
    json syncs = LoopSyncs(hs);
    if (syncs.size() > count &&
        syncs.back()["target"].get<std::string>().find("&since=") != std::string::npos) {
      return syncs.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST(Sync, InvitesAreJoinedDeclinedOrLeftAsTheSettingSays) {
  struct Case {
    const char* name;
    Env env;
    std::string inviter;     // a localpart, or a user ID of another server
    std::string membership;  // the bot's, once the loop has seen the invite
    std::string line;        // the log line after "room <id>: ", "" for none
  } cases[] = {
      {"a user of the bot's server", {}, "alice", "join",
       "joined at the invitation of @alice:localhost"},
      {"a user of another server", {}, "@ops:elsewhere.example", "leave",
       "declined the invitation of @ops:elsewhere.example (not allowed by VOK_MATRIX_INVITE_FROM)"},
      {"a listed user of another server", {{"VOK_MATRIX_INVITE_FROM", "@ops:elsewhere.example"}},
       "@ops:elsewhere.example", "join", "joined at the invitation of @ops:elsewhere.example"},
      {"a listed server", {{"VOK_MATRIX_INVITE_FROM", "@x:a.example, :Elsewhere.example"}},
       "@ops:elsewhere.example", "join", "joined at the invitation of @ops:elsewhere.example"},
      {"the bot's server when a list names others", {{"VOK_MATRIX_INVITE_FROM", ":elsewhere.example"}},
       "alice", "leave",
       "declined the invitation of @alice:localhost (not allowed by VOK_MATRIX_INVITE_FROM)"},
      {"off", {{"VOK_MATRIX_INVITE_FROM", "off"}}, "alice", "invite", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s(c.env);
    ASSERT_TRUE(s.WaitReady()) << s.Log();
    DevHomeserver& hs = s.homeserver();
    MatrixUser inviter = hs.AddUser(c.inviter);
    const size_t polls = WaitForLongPoll(hs);
    ASSERT_GT(polls, 0u) << s.Log();
    const std::string room = hs.CreateRoom(inviter, RoomOptions().Invite(kBot));
    // The invite ends the long poll; the loop handles it before it polls again.
    ASSERT_GT(WaitForLongPoll(hs, polls), polls) << s.Log();
    EXPECT_EQ(Membership(hs, inviter, room), c.membership) << s.Log();
    const std::string about = "room " + room + ": ";
    if (c.line.empty()) {
      EXPECT_EQ(s.Log().find(about), std::string::npos) << s.Log();
    } else {
      // The line may reach the log after the next long poll is seen.
      EXPECT_TRUE(s.process().WaitForErr(about + c.line + "\n")) << s.Log();
      EXPECT_EQ(Count(s.Log(), about + c.line + "\n"), 1u) << s.Log();
    }
    if (c.membership == "join") {
      // The next alert goes straight in: no refused post, no join of its own.
      ASSERT_EQ(Post(s, room, Legacy("alerting")), 200) << s.Log();
      EXPECT_EQ(s.Log().find("posting was refused"), std::string::npos) << s.Log();
      size_t posted = 0;
      for (const json& e : s.Events(room)) posted += e["sender"] == kBot && e["type"] == "m.room.message";
      EXPECT_EQ(posted, 1u);
    }
    EXPECT_EQ(s.Interrupt()->status, 0);
  }
}

// A sync that fails backs off and tries again: one line when it starts failing, one when it
// works again, whatever the failure; posting goes on meanwhile.
TEST(Sync, FailuresBackOffWithOneLineEachWay) {
  struct Case {
    const char* name;
    json rule;  // for the homeserver's first three /sync requests
    std::string failing;  // the line's text after "matrix sync failing: "
  } cases[] = {
      {"500", {{"status", 500}, {"body", R"({"errcode":"M_UNKNOWN","error":"database is locked"})"}},
       "failed to GET /_matrix/client/v3/sync: M_UNKNOWN (HTTP 500): database is locked"},
      {"not JSON", {{"status", 200}, {"body", "<html>busy</html>"}, {"content_type", "text/html"}},
       "failed to read the sync answer: "},
      {"connection reset", {{"action", "reset"}}, "request error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json rule = c.rule;
    rule["path"] = "/_matrix/client/v3/sync";
    rule["times"] = 3;
    Service s({}, {}, true, [&rule](DevHomeserver& hs) { hs.Script(rule); });
    ASSERT_TRUE(s.WaitReady()) << s.Log();
    ASSERT_TRUE(s.process().WaitForErr("matrix sync failing: " + c.failing)) << s.Log();
    EXPECT_EQ(Post(s, "!r:localhost", Legacy("alerting")), 200) << s.Log();
    // 0.5 s, 1 s and 2 s at most (less the jitter) before the fourth sync.
    ASSERT_TRUE(s.process().WaitForErr("matrix sync working again\n", std::chrono::seconds(15))) << s.Log();
    const std::string log = s.Log();
    EXPECT_EQ(Count(log, "matrix sync failing: "), 1u) << log;
    EXPECT_EQ(Count(log, "matrix sync failing: " + c.failing), 1u) << log;
    EXPECT_NE(log.find("; trying again with a back-off of up to 60 s\n"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "matrix sync working again\n"), 1u) << log;
    EXPECT_GE(LoopSyncs(s.homeserver()).size(), 4u);
    EXPECT_EQ(s.Interrupt()->status, 0);
  }
}

// An access token that expired while the loop waited: the join the invite asks for refreshes
// the session (as posts do), and the loop syncs on with the new token.
TEST(Sync, AnExpiredTokenIsRefreshedByTheLoop) {
  Service s({}, {}, true, nullptr, {"--token-lifetime-ms", "600000"});
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  DevHomeserver& hs = s.homeserver();
  MatrixUser alice = hs.AddUser("alice");
  const size_t polls = WaitForLongPoll(hs);
  ASSERT_GT(polls, 0u);
  hs.ExpireTokens();
  const std::string room = hs.CreateRoom(alice, RoomOptions().Invite(kBot));
  ASSERT_GT(WaitForLongPoll(hs, polls), polls) << s.Log();
  EXPECT_EQ(Membership(hs, alice, room), "join") << s.Log();
  auto token = [](const json& request) {
    for (const json& h : request["headers"]) {
      if (h[0] == "Authorization") return h[1].get<std::string>();
    }
    return std::string();
  };
  json syncs = LoopSyncs(hs);
  EXPECT_NE(token(syncs.back()), token(syncs.front()));
  size_t refreshes = 0;
  for (const json& r : hs.Requests()) refreshes += r["target"] == "/_matrix/client/v1/refresh";
  EXPECT_EQ(refreshes, 1u);
  EXPECT_EQ(s.Log().find("matrix sync failing"), std::string::npos) << s.Log();
  ASSERT_EQ(Post(s, room, Legacy("alerting")), 200) << s.Log();
  EXPECT_EQ(s.Interrupt()->status, 0);
}

// The since token of a loop sync ("" for the first of a process, which has none).
std::string Since(const json& request) {
  const std::string target = request["target"];
  size_t at = target.find("&since=");
  return at == std::string::npos ? "" : target.substr(at + 7, target.find('&', at + 7) - at - 7);
}

// With SQLite the position outlives a restart: the next process resumes with a long poll from
// where the last one stopped (no first sync of the whole state), and an invite sent meanwhile is
// joined from there.
TEST(Sync, APositionKeptInSqliteOutlivesARestart) {
  char dir[] = "/tmp/pelorin-sync-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const Env env{{"VOK_STATE_URL", std::string(dir) + "/state.db"}};
  DevHomeserver hs;
  MatrixUser alice = hs.AddUser("alice");
  {
    Service s(hs, env);
    ASSERT_TRUE(s.WaitReady()) << s.Log();
    ASSERT_GT(WaitForLongPoll(hs), 0u);
    EXPECT_EQ(s.Interrupt()->status, 0);
  }
  const size_t before = LoopSyncs(hs).size();
  const std::string kept = Since(LoopSyncs(hs).back());
  ASSERT_NE(kept, "");
  const std::string room = hs.CreateRoom(alice, RoomOptions().Invite(kBot));
  Service again(hs, env);
  ASSERT_TRUE(again.WaitReady()) << again.Log();
  ASSERT_GT(WaitForLongPoll(hs, before + 1), before + 1) << again.Log();
  json syncs = LoopSyncs(hs);
  EXPECT_EQ(Since(syncs[before]), kept);
  EXPECT_NE(syncs[before]["target"].get<std::string>().find("&timeout=30000"), std::string::npos);
  EXPECT_EQ(Membership(hs, alice, room), "join") << again.Log();
  EXPECT_EQ(again.Interrupt()->status, 0);
  std::filesystem::remove_all(dir);
}

// SIGINT while the loop waits in a long poll (30 s) ends the process at once: the poll is given
// up, the session logged out as before.
TEST(Sync, InterruptDuringALongPoll) {
  Service s;
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  ASSERT_GT(WaitForLongPoll(s.homeserver()), 0u);
  std::optional<ExitInfo> exit = s.Interrupt();
  ASSERT_TRUE(exit) << s.Log();
  EXPECT_EQ(exit->status, 0);
  const std::string log = s.Log();
  EXPECT_EQ(log.substr(log.find("ready\n")), "ready\nsystem call: interrupt\nshutting down ...\ndone\n");
  EXPECT_EQ(s.homeserver().Stats()["logouts"], 1);
}

}  // namespace
}  // namespace pelorin::testing
