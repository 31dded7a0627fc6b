// Rooms the bot has not joined and room aliases, end to end: the real binary against the
// development homeserver, whose rooms made with createRoom check membership.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "support/fixture.h"
#include "support/service.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

const std::string kBot = "@pelorin:localhost";

std::string Legacy(const std::string& state, int rule = 7) {
  return R"({"state":")" + state + R"(","ruleName":"r","orgId":1,"ruleId":)" + std::to_string(rule) + "}";
}

std::string Group() { return Fixture("grafana-group-firing.json"); }

// The query value of a room ID or alias.
std::string Query(const std::string& room) {
  std::string out;
  for (char c : room) {
    if (c == '!') out += "%21";
    else if (c == '#') out += "%23";
    else if (c == ':') out += "%3A";
    else out += c;
  }
  return out;
}

int Post(Service& s, const std::string& room, const std::string& body, std::string* answer = nullptr) {
  auto r = s.Request("POST", "/api/v0/forward?roomId=" + Query(room), body);
  if (r && answer != nullptr) *answer = r->body;
  return r ? r->status : -1;
}

// The messages the bot posted into the room.
json BotMessages(Service& s, const std::string& room) {
  json out = json::array();
  for (const json& e : s.Events(room)) {
    if (e["sender"] == kBot && e["type"] != "m.room.member") out.push_back(e);
  }
  return out;
}

// How many requests the homeserver had whose target holds each of `parts`.
int CountRequests(DevHomeserver& hs, std::initializer_list<std::string> parts) {
  int n = 0;
  for (const json& r : hs.Requests()) {
    const std::string target = r["target"];
    bool all = true;
    for (const std::string& p : parts) all = all && target.find(p) != std::string::npos;
    n += all;
  }
  return n;
}

// The room ID as it shows in a request path (':' is kept, '!' encoded).
std::string InPath(const std::string& room) { return "%21" + room.substr(1); }

// The legacy format's cases are in delivery_test; a group notification is answered by its own
// rules: the refusal of the room's state read before the first post (not the join's) as 502,
// and the room joined once for good.
TEST(Rooms, AGroupNotificationIntoARoomNotJoined) {
  struct Case {
    std::string name;
    RoomOptions options;
    int want_status;
    bool posted;
    std::string want_log;  // the one line about the join, after "room <id>: reading its state was refused (M_FORBIDDEN)"
  } cases[] = {
      {"public", RoomOptions().Public(), 200, true, "; joined it and read again: HTTP 404"},
      {"invited", RoomOptions().Invite(kBot), 200, true, "; joined it and read again: HTTP 404"},
      {"private", RoomOptions(), 502, false,
       " and joining it failed: failed to POST /_matrix/client/v3/join/"},
  };
  // The sync loop would join the invited room before the post: invites are left pending here.
  Service s(Env{{"VOK_MATRIX_INVITE_FROM", "off"}});
  ASSERT_TRUE(s.WaitReady());
  MatrixUser alice = s.homeserver().AddUser("alice");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = s.homeserver().CreateRoom(alice, c.options);
    std::string answer;
    EXPECT_EQ(Post(s, room, Group(), &answer), c.want_status);
    EXPECT_EQ(BotMessages(s, room).size(), c.posted ? 1u : 0u);
    EXPECT_EQ(CountRequests(s.homeserver(), {"/join/" + InPath(room)}), 1);
    if (!c.posted) {
      EXPECT_NE(answer.find("M_FORBIDDEN (HTTP 403): User " + kBot + " not in room"), std::string::npos)
          << answer;
    } else {
      // Once joined, the next notification goes straight in.
      json g = json::parse(Group());
      g["groupKey"] = "another";
      EXPECT_EQ(Post(s, room, g.dump()), 200);
      EXPECT_EQ(BotMessages(s, room).size(), 2u);
      EXPECT_EQ(CountRequests(s.homeserver(), {"/join/" + InPath(room)}), 1);
    }
    const std::string line = "room " + room + ": reading its state was refused (M_FORBIDDEN)" + c.want_log;
    EXPECT_EQ(LogCount(s, line, 1), 1u) << s.Log();
  }
  EXPECT_EQ(s.Interrupt()->status, 0);
}

TEST(Rooms, AnAliasIsPostedIntoItsRoomAndKept) {
  Service s(Env{{"VOK_RESOLVE_MODE", "reaction"}});
  ASSERT_TRUE(s.WaitReady());
  DevHomeserver& hs = s.homeserver();
  MatrixUser alice = hs.AddUser("alice");
  const std::string room = hs.CreateRoom(alice, RoomOptions().Invite(kBot).Alias("alerts"));
  const std::string directory = "/_matrix/client/v3/directory/room/%23alerts:localhost";
  ASSERT_EQ(Post(s, "#alerts:localhost", Legacy("alerting")), 200) << s.Log();
  ASSERT_EQ(Post(s, "#alerts:localhost", Legacy("alerting", 8)), 200);
  EXPECT_EQ(CountRequests(hs, {directory}), 1);  // the second within the ten minutes
  // The table keys by the room ID: the resolve sent by room ID answers the message.
  ASSERT_EQ(Post(s, room, Legacy("ok")), 200);
  json posted = BotMessages(s, room);
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[2]["type"], "m.reaction");
  EXPECT_EQ(posted[2]["content"]["m.relates_to"]["event_id"], posted[0]["event_id"]);
  EXPECT_EQ(BotMessages(s, "#alerts:localhost").size(), 0u);
  EXPECT_EQ(LogCount(s, "forwarding to room: " + room + "\n", 3), 3u) << s.Log();
  EXPECT_EQ(s.Interrupt()->status, 0);
}

// A lookup whose access token has expired refreshes the session and is made again, once.
TEST(Rooms, AnAliasLookupWithAnExpiredTokenRefreshes) {
  Service s({}, {}, true, nullptr, {"--token-lifetime-ms", "600000"});
  ASSERT_TRUE(s.WaitReady());
  DevHomeserver& hs = s.homeserver();
  MatrixUser alice = hs.AddUser("alice");
  const std::string room = hs.CreateRoom(alice, RoomOptions().Public().Alias("night"));
  // The sync loop waits in its long poll first: a first sync made after the expiry would
  // refresh the session before the lookup meets it.
  ASSERT_TRUE(s.WaitSyncing());
  hs.ExpireTokens();
  ASSERT_EQ(Post(s, "#night:localhost", Legacy("alerting")), 200) << s.Log();
  EXPECT_EQ(BotMessages(s, room).size(), 1u);
  EXPECT_EQ(CountRequests(hs, {"/directory/room/"}), 2);
  EXPECT_EQ(CountRequests(hs, {"/_matrix/client/v1/refresh"}), 1);  // after v3: M_UNRECOGNIZED
  EXPECT_EQ(s.Interrupt()->status, 0);
}

TEST(Rooms, ConcurrentLookupsOfOneAliasShareOneRequest) {
  Service s;
  ASSERT_TRUE(s.WaitReady());
  DevHomeserver& hs = s.homeserver();
  MatrixUser alice = hs.AddUser("alice");
  const std::string room = hs.CreateRoom(alice, RoomOptions().Public().Alias("ops"));
  hs.Join(hs.Login("pelorin", "pelorin-dev-password"), room);
  // A slow directory, so that the lookups overlap.
  hs.Script({{"method", "GET"}, {"path", "/_matrix/client/v3/directory/room/"}, {"status", 200},
             {"body", json({{"room_id", room}, {"servers", {"localhost"}}}).dump()},
             {"delay_ms", 700}, {"times", 1}});
  std::vector<std::thread> posts;
  std::vector<int> status(6, -1);
  for (size_t i = 0; i < status.size(); ++i) {
    posts.emplace_back([&, i] { status[i] = Post(s, "#ops:localhost", Legacy("alerting", int(i))); });
  }
  for (std::thread& t : posts) t.join();
  for (int st : status) EXPECT_EQ(st, 200);
  EXPECT_EQ(BotMessages(s, room).size(), status.size());
  EXPECT_EQ(CountRequests(hs, {"/directory/room/"}), 1);
  EXPECT_EQ(s.Interrupt()->status, 0);
}

TEST(Rooms, AnUnknownAliasIsTheSendersMistake) {
  struct Case {
    std::string alias;
    bool group;
    int want_status;
    std::string want_reason;
  } cases[] = {
      {"#nowhere:localhost", true, 400, "room alias #nowhere:localhost is not in the room directory"},
      {"#nowhere:localhost", false, 500, "room alias #nowhere:localhost is not in the room directory"},
      {"#nowhere", true, 400, "room alias #nowhere is not of the form #name:server"},
  };
  Service s;
  ASSERT_TRUE(s.WaitReady());
  std::map<std::string, size_t> logged;  // the lines each reason should have by now
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias + (c.group ? " group" : " legacy"));
    std::string answer;
    EXPECT_EQ(Post(s, c.alias, c.group ? Group() : Legacy("alerting"), &answer), c.want_status);
    if (c.group) {
      EXPECT_EQ(answer, c.want_reason + "\n");
    }
    const size_t want = ++logged[c.want_reason];
    EXPECT_EQ(LogCount(s, c.want_reason + "\n", want), want) << s.Log();
  }
  EXPECT_EQ(s.homeserver().Sends().size(), 0u);
  EXPECT_EQ(s.Interrupt()->status, 0);
}

}  // namespace
}  // namespace pelorin::testing
