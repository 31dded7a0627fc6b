// The development homeserver's rooms, membership and /sync, over loopback HTTP, with test users
// who invite the bot.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/devhomeserver.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

const char kBotId[] = "@pelorin:localhost";

// An empty `device` leaves the choice of device ID to the login; these tests never need to know
// it.
MatrixUser Bot(DevHomeserver& hs, const std::string& device = "") {
  return hs.Login("pelorin", "pelorin-dev-password", device);
}

// The events of a sync section (timeline, state, invite_state) of one room, as (type, state_key).
std::vector<std::pair<std::string, std::string>> Kinds(const json& section) {
  // Events without a state_key, such as messages, get "" and so look the same as state events
  // whose key is empty. `section` is const, so "events" has to be there: [] cannot add it.
  std::vector<std::pair<std::string, std::string>> out;
  for (const json& e : section["events"]) out.emplace_back(e["type"], e.value("state_key", ""));
  return out;
}

// With the default key it finds room-wide state such as m.room.create, whose state key is empty;
// membership events need the user's ID as `key`.
bool Has(const std::vector<std::pair<std::string, std::string>>& kinds, const std::string& type,
         const std::string& key = "") {
  return std::find(kinds.begin(), kinds.end(), std::pair{type, key}) != kinds.end();
}

// Follows one room from invite to first post, and checks what the bot may see and do before and
// after it joins.
TEST(DevRooms, AnInvitedBotSeesTheInviteJoinsByAliasAndPosts) {
  DevHomeserver hs;
  MatrixUser alice = hs.AddUser("alice");
  MatrixUser bot = Bot(hs);
  std::string room = hs.CreateRoom(alice, RoomOptions().Invite(kBotId).Encrypted().Alias("alerts"));
  json state_events = hs.Events()[room];  // the room's making, as the test listing shows it
  EXPECT_EQ(state_events[0]["type"], "m.room.create");
  EXPECT_EQ(state_events[0]["state_key"], "");
  // The listing is in order of making: creation comes first and the bot's invite last, sent by
  // alice.
  EXPECT_EQ(state_events.back()["state_key"], kBotId);
  EXPECT_EQ(state_events.back()["sender"], "@alice:localhost");

  json first = hs.Sync(bot);
  ASSERT_TRUE(first["rooms"]["invite"].contains(room)) << first;
  // An invited room appears under "invite" only; a client must not treat it as joined yet.
  EXPECT_FALSE(first["rooms"].contains("join"));
  auto invite_state = Kinds(first["rooms"]["invite"][room]["invite_state"]);
  EXPECT_TRUE(Has(invite_state, "m.room.member", "@alice:localhost"));  // the inviter
  EXPECT_TRUE(Has(invite_state, "m.room.member", kBotId));
  EXPECT_TRUE(Has(invite_state, "m.room.encryption"));
  for (const json& e : first["rooms"]["invite"][room]["invite_state"]["events"])
    if (e["type"] == "m.room.member" && e["state_key"] == kBotId) {
      EXPECT_EQ(e["content"]["membership"], "invite");
      EXPECT_EQ(e["sender"], "@alice:localhost");
    }

  // Not joined yet: the post is refused as Synapse refuses it.
  std::string send = "/_matrix/client/r0/rooms/" + room + "/send/m.room.message/t1";
  // The bot uses this same path and transaction ID again after joining, and the post has to
  // succeed then, so a refused send must not use up the ID t1.
  Reply refused =
      hs.Call("PUT", send, bot.access_token, {{"msgtype", "m.text"}, {"body", "early"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, (json{{"errcode", "M_FORBIDDEN"},
                                {"error", "User @pelorin:localhost not in room " + room}}));

  // The "#" is escaped as %23, since a plain one would begin a URL fragment and never reach the
  // server.
  Reply alias =
      hs.Call("GET", "/_matrix/client/v3/directory/room/%23alerts:localhost", bot.access_token);
  ASSERT_EQ(alias.status, 200);
  EXPECT_EQ(alias.body["room_id"], room);
  hs.Join(bot, "#alerts:localhost");

  // Continues from the sync that showed the invite, so the room has to move from "invite" to
  // "join" within this step.
  json joined = hs.Sync(bot, first["next_batch"]);
  ASSERT_TRUE(joined["rooms"]["join"].contains(room)) << joined;
  const json& r = joined["rooms"]["join"][room];
  auto timeline = Kinds(r["timeline"]), state = Kinds(r["state"]);
  EXPECT_TRUE(Has(timeline, "m.room.member", kBotId));
  auto known = state;  // a new room's state comes in state and timeline together
  known.insert(known.end(), timeline.begin(), timeline.end());
  EXPECT_TRUE(Has(known, "m.room.encryption"));
  EXPECT_TRUE(Has(known, "m.room.member", "@alice:localhost"));
  EXPECT_TRUE(Has(known, "m.room.create"));
  // With a short timeline, the rest of the state comes in state.
  json short_sync =
      hs.Sync(bot, first["next_batch"],
              "filter=%7B%22room%22%3A%7B%22timeline%22%3A%7B%22limit%22%3A1%7D%7D%7D");
  // Asks again from the same token as `joined`, so the two answers cover the same events and
  // differ only by the filter.
  const json& s2 = short_sync["rooms"]["join"][room];
  // Limit 1 keeps the newest event, here the bot's own join; "limited" then tells the client that
  // earlier ones were cut.
  EXPECT_EQ(Kinds(s2["timeline"]),
            (std::vector<std::pair<std::string, std::string>>{{"m.room.member", kBotId}}));
  EXPECT_TRUE(s2["timeline"]["limited"]);
  EXPECT_TRUE(Has(Kinds(s2["state"]), "m.room.encryption"));
  EXPECT_TRUE(Has(Kinds(s2["state"]), "m.room.member", "@alice:localhost"));

  json members =
      hs.Call("GET", "/_matrix/client/v3/rooms/" + room + "/members", bot.access_token).body;
  // Two members: alice, who made the room, and the bot. The invite and the join of the bot count
  // as one membership.
  ASSERT_EQ(members["chunk"].size(), 2u) << members;
  json in_room =
      hs.Call("GET", "/_matrix/client/v3/rooms/" + room + "/joined_members", bot.access_token).body;
  EXPECT_TRUE(in_room["joined"].contains(kBotId));
  EXPECT_TRUE(in_room["joined"].contains("@alice:localhost"));

  Reply posted = hs.Call("PUT", send, bot.access_token, {{"msgtype", "m.text"}, {"body", "now"}});
  ASSERT_EQ(posted.status, 200) << posted.body;
  json next = hs.Sync(
      alice, "",
      "filter=" + std::string("%7B%22room%22%3A%7B%22timeline%22%3A%7B%22limit%22%3A1%7D%7D%7D"));
  const json& seen = next["rooms"]["join"][room]["timeline"];
  ASSERT_EQ(seen["events"].size(), 1u);
  EXPECT_EQ(seen["events"][0]["event_id"], posted.body["event_id"]);
  EXPECT_EQ(seen["limited"], true);
  // The transaction ID is for the sender to match its own post, so alice's sync must not carry it.
  EXPECT_FALSE(seen["events"][0]["unsigned"].contains("transaction_id"));  // not alice's post
}

// Tries each kind of target in one table: a public room, an invite-only one, an alias and a room
// ID that do not exist. Status and whole body are compared, error text included.
TEST(DevRooms, JoinRulesAndUnknownRoomsAndAliases) {
  DevHomeserver hs;
  MatrixUser alice = hs.AddUser("alice");
  MatrixUser bot = Bot(hs);
  std::string open = hs.CreateRoom(alice, RoomOptions().Public());
  // Default options give an invite-only room, which is why the second case expects 403.
  std::string closed = hs.CreateRoom(alice);
  struct Case {
    std::string target;
    long status;
    json body;
  };
  const Case cases[] = {
      {open, 200, {{"room_id", open}}},
      {closed, 403, {{"errcode", "M_FORBIDDEN"}, {"error", "You are not invited to this room."}}},
      {"#nowhere:localhost",
       404,
       {{"errcode", "M_NOT_FOUND"}, {"error", "Room alias #nowhere:localhost not found"}}},
      {"!unknown:localhost", 404, {{"errcode", "M_NOT_FOUND"}, {"error", "No known servers"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Both kinds of target begin with a sign that goes into the path escaped: "#nowhere" becomes
    // "%23nowhere" and "!unknown" becomes "%21unknown".
    std::string escaped =
        c.target[0] == '#' ? "%23" + c.target.substr(1) : "%21" + c.target.substr(1);
    Reply r =
        hs.Call("POST", "/_matrix/client/v3/join/" + escaped, bot.access_token, json::object());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  Reply missing =
      hs.Call("GET", "/_matrix/client/v3/directory/room/%23nowhere:localhost", bot.access_token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["errcode"], "M_NOT_FOUND");
  // The room-specific join path too, and a second join changes nothing.
  Reply again = hs.Call("POST", "/_matrix/client/r0/rooms/" + open + "/join", bot.access_token,
                        json::object());
  // The bot joined this room in the first case of the table, so this is its second join.
  EXPECT_EQ(again.status, 200);
}

// The room "!r" is never created; sending to it is enough, and the sender then sees it among its
// joined rooms. Other tests use this to post without setting up a room.
TEST(DevRooms, RoomsOfPlainPostsTakeAnyPosterAsAMember) {
  DevHomeserver hs;
  MatrixUser bot = Bot(hs);
  std::string id = hs.Send(bot, "!r", "m.room.message", {{"msgtype", "m.text"}, {"body", "hi"}});
  json sync = hs.Sync(bot);
  const json& timeline = sync["rooms"]["join"]["!r"]["timeline"]["events"];
  ASSERT_EQ(timeline.size(), 1u) << sync;
  EXPECT_EQ(timeline[0]["event_id"], id);
  EXPECT_EQ(timeline[0]["unsigned"]["transaction_id"], "helper1");
  json listed = hs.Events()["!r"];
  ASSERT_EQ(listed.size(), 1u);  // no membership event of its own
  EXPECT_EQ(listed[0]["sender"], kBotId);
  EXPECT_FALSE(listed[0].contains("state_key"));
}

TEST(DevRooms, LongPollAnswersWhenSomethingArrivesAndAtTheDeadlineOtherwise) {
  DevHomeserver hs;
  MatrixUser alice = hs.AddUser("alice");
  MatrixUser bot = Bot(hs);
  std::string room = hs.CreateRoom(alice, RoomOptions().Invite(kBotId));
  hs.Join(bot, room);
  // Taken after the join, so that nothing is waiting and the next sync really has to wait.
  std::string since = hs.Sync(bot)["next_batch"];

  json idle = hs.Sync(bot, since, "timeout=300");
  EXPECT_FALSE(idle.contains("rooms")) << idle;
  // When the wait runs out with no news the token does not move, so the client can go on from the
  // same place.
  EXPECT_EQ(idle["next_batch"], since);

  auto start = std::chrono::steady_clock::now();
  // std::launch::async forces a thread of its own. With the default policy the call could be put
  // off until get(), and it would not be waiting when the message is sent. `hs` is used from two
  // threads at once here.
  auto waiting =
      std::async(std::launch::async, [&] { return hs.Sync(bot, since, "timeout=120000"); });
  // Still unanswered after 300 ms, so the request is being held open. Should this fail, the
  // future's destructor waits for the thread before the captured variables go away.
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  std::string id =
      hs.Send(alice, room, "m.room.message", {{"msgtype", "m.text"}, {"body", "wake"}});
  json woke = waiting.get();
  // Half of the 120-second timeout: an answer within it was caused by the message and not by the
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  const json& events = woke["rooms"]["join"][room]["timeline"]["events"];
  ASSERT_EQ(events.size(), 1u) << woke;
  EXPECT_EQ(events[0]["event_id"], id);
  EXPECT_NE(woke["next_batch"], since);
}

// Covers three ways out of a room, leaving, being kicked and declining an invite, and then what a
// return and an initial sync show.
TEST(DevRooms, LeavingAndBeingKickedShowInTheLeaveSection) {
  DevHomeserver hs;
  MatrixUser alice = hs.AddUser("alice");
  MatrixUser bot = Bot(hs);
  std::string left = hs.CreateRoom(alice, RoomOptions().Invite(kBotId));
  std::string kicked = hs.CreateRoom(alice, RoomOptions().Invite(kBotId));
  std::string declined = hs.CreateRoom(alice, RoomOptions().Invite(kBotId));
  hs.Join(bot, left);
  hs.Join(bot, kicked);
  // Taken after both joins, with the third room still only an invite, so that the next sync holds
  // just the three departures.
  std::string since = hs.Sync(bot)["next_batch"];
  hs.Leave(bot, left);
  hs.Kick(alice, kicked, kBotId);
  hs.Leave(bot, declined);  // an invite declined

  json sync = hs.Sync(bot, since);
  for (const std::string& room : {left, kicked, declined}) {
    SCOPED_TRACE(room);
    ASSERT_TRUE(sync["rooms"]["leave"].contains(room)) << sync;
    const json& last = sync["rooms"]["leave"][room]["timeline"]["events"].back();
    EXPECT_EQ(last["type"], "m.room.member");
    EXPECT_EQ(last["content"]["membership"], "leave");
    // The sender tells the cases apart: alice for the kick, the bot itself for leaving and for
    // declining.
    EXPECT_EQ(last["sender"], room == kicked ? "@alice:localhost" : kBotId);
  }
  // No other room is joined, so the section is missing and not an empty object.
  EXPECT_FALSE(sync["rooms"].contains("join"));
  // Gone from the room: posting is refused; joining an invite-only room again needs an invite.
  Reply refused = hs.Call("PUT", "/_matrix/client/v3/rooms/" + left + "/send/m.room.message/x",
                          bot.access_token, {{"body", "x"}});
  EXPECT_EQ(refused.status, 403);
  hs.Invite(alice, left, kBotId);
  hs.Join(bot, left);
  // A timeline of messages only still comes with the room's state.
  json messages_only = hs.Sync(bot, "",
                               "filter=%7B%22room%22%3A%7B%22timeline%22%3A%7B%22types%22%3A%5B%"
                               "22m.room.message%22%5D%7D%7D%7D");
  // No message was posted here, so the filtered timeline is empty and the membership can only come
  // from "state". The bot was invited, joined, left, was invited and joined again; the state has
  // to show the last of these.
  auto state = Kinds(messages_only["rooms"]["join"][left]["state"]);
  EXPECT_TRUE(Has(state, "m.room.create"));
  for (const json& e : messages_only["rooms"]["join"][left]["state"]["events"])
    if (e["type"] == "m.room.member" && e["state_key"] == kBotId) {
      EXPECT_EQ(e["content"]["membership"], "join");  // the latest, though no timeline shows it
    }
  // The loop above passes when it finds no membership event at all; this check makes sure that
  // there is one.
  EXPECT_TRUE(Has(state, "m.room.member", kBotId));
  EXPECT_TRUE(messages_only["rooms"]["join"][left]["timeline"]["events"].empty());
  // A left room stays out of an initial sync unless the filter asks for it.
  EXPECT_FALSE(hs.Sync(bot)["rooms"].contains("leave"));
  json with_leave = hs.Sync(bot, "", "filter=%7B%22room%22%3A%7B%22include_leave%22%3Atrue%7D%7D");
  EXPECT_TRUE(with_leave["rooms"]["leave"].contains(kicked));
}

TEST(DevRooms, AccountDataSyncsOnceAndReceiptsAreTakenFromMembers) {
  DevHomeserver hs;
  MatrixUser alice = hs.AddUser("alice");
  MatrixUser bot = Bot(hs);
  std::string room = hs.CreateRoom(alice, RoomOptions().Invite(kBotId));
  // Taken before the account data is written, so that the write is news to the next sync.
  std::string since = hs.Sync(bot)["next_batch"];
  // The user ID is escaped in the path, "@" as %40 and ":" as %3A.
  std::string path =
      "/_matrix/client/v3/user/%40pelorin%3Alocalhost/account_data/org.example.state";
  ASSERT_EQ(hs.Call("PUT", path, bot.access_token, {{"since", "s1"}}).status, 200);
  json sync = hs.Sync(bot, since);
  EXPECT_EQ(sync["account_data"]["events"],
            (json{{{"type", "org.example.state"}, {"content", {{"since", "s1"}}}}}));
  EXPECT_FALSE(hs.Sync(bot, sync["next_batch"]).contains("account_data"));
  // Reading it directly gives the bare content, while sync wraps it in an event with its type.
  EXPECT_EQ(hs.Call("GET", path, bot.access_token).body, (json{{"since", "s1"}}));
  // Alice's token is valid, but the path names the bot, and account data belongs to its user
  // alone.
  EXPECT_EQ(hs.Call("GET", path, alice.access_token).status, 403);

  std::string event = hs.Send(alice, room, "m.room.message", {{"body", "read me"}});
  std::string receipt = "/_matrix/client/v3/rooms/" + room + "/receipt/m.read/" + event;
  EXPECT_EQ(hs.Call("POST", receipt, bot.access_token, json::object()).status,
            403);  // invited only
  hs.Join(bot, room);
  EXPECT_EQ(hs.Call("POST", receipt, bot.access_token, json::object()).status, 200);
}

TEST(DevRooms, SavedFiltersSelectTypesAndLimits) {
  DevHomeserver hs;
  MatrixUser bot = Bot(hs);
  // Two messages and one reaction: with the limit of 5 below, only the type filter can bring the
  // count down to 2.
  for (const char* type : {"m.room.message", "m.reaction", "m.room.message"})
    hs.Send(bot, "!r", type, {{"body", type}});
  Reply saved =
      hs.Call("POST", "/_matrix/client/v3/user/%40pelorin%3Alocalhost/filter", bot.access_token,
              {{"room", {{"timeline", {{"limit", 5}, {"types", {"m.room.message"}}}}}}});
  ASSERT_EQ(saved.status, 200);
  std::string id = saved.body["filter_id"];
  // The same parameter takes a saved filter's ID here and inline JSON in other tests.
  json sync = hs.Sync(bot, "", "filter=" + id);
  EXPECT_EQ(sync["rooms"]["join"]["!r"]["timeline"]["events"].size(), 2u) << sync;
  Reply fetched = hs.Call("GET", "/_matrix/client/v3/user/%40pelorin%3Alocalhost/filter/" + id,
                          bot.access_token);
  EXPECT_EQ(fetched.body["room"]["timeline"]["limit"], 5);

  struct Case {
    std::string query;
    long status;
    std::string errcode;
  };
  // Each case fails at another point: 99 is an ID that was never saved, a value beginning with an
  // escaped brace is read as JSON and does not parse, and "yesterday" is no sync token.
  const Case bad[] = {{"filter=99", 404, "M_NOT_FOUND"},
                      {"filter=%7Bnot", 400, "M_NOT_JSON"},
                      {"since=yesterday", 400, "M_INVALID_PARAM"}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.query);
    // Calls the endpoint directly because the status is needed, and hs.Sync gives back only the
    // body.
    Reply r = hs.Call("GET", "/_matrix/client/r0/sync?" + c.query, bot.access_token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["errcode"], c.errcode);
  }
  Reply other = hs.Call("POST", "/_matrix/client/v3/user/%40alice%3Alocalhost/filter",
                        bot.access_token, json::object());
  EXPECT_EQ(other.status, 403);
}

}  // namespace
}  // namespace pelorin::testing
