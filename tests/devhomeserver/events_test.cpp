// The development homeserver keeps edits, threads, replies, reactions and mentions and lists them
// as Synapse 1.67 does: /messages with bundled aggregations, and the relations listing.
#include <gtest/gtest.h>

#include "support/devhomeserver.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

// Fixture with a homeserver, two logged-in users and one shared room. GoogleTest builds a new
// fixture object for each test, so events sent in one test don't show up in the listings of
// another.
class DevEvents : public ::testing::Test {
 protected:
  // The order matters: the room is created with an invitation for the bot, and only then can the
  // bot join it. The tests read as the bot, so it has to be a member before they start.
  void SetUp() override {
    alice = hs.AddUser("alice");
    bot = hs.Login("pelorin", "pelorin-dev-password");
    room = hs.CreateRoom(alice, RoomOptions().Invite("@pelorin:localhost"));
    hs.Join(bot, room);
  }
  // The path starts at the API version, since callers need both v1 (relations) and v3 (messages,
  // single events). A wrong status is reported with EXPECT because ASSERT can't be used in a
  // function that returns a value; the body is returned even then.
  json Get(const std::string& path) {
    Reply r = hs.Call("GET", "/_matrix/client" + path, bot.access_token);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.body;
  }
  // The events of /messages, newest first, by event ID.
  std::map<std::string, json> Listed() {
    // The map drops the order of the page, so tests that care about order read the chunk
    // themselves. Only one page of up to 100 events is fetched, which is ample for the few events
    // a test sends.
    std::map<std::string, json> out;
    json page = Get("/v3/rooms/" + room + "/messages?dir=b&limit=100");
    for (const json& e : page["chunk"]) out[e["event_id"]] = e;
    return out;
  }

  DevHomeserver hs;
  MatrixUser alice, bot;
  std::string room;
};

json Text(const std::string& body) { return {{"msgtype", "m.text"}, {"body", body}}; }

TEST_F(DevEvents, EditsThreadsRepliesReactionsAndMentionsAreKeptAndBundled) {
  std::string root = hs.Send(bot, room, "m.room.message", Text("FIRING"));
  // The outer body is the fallback for clients that don't know edits; m.new_content holds the
  // replacement. The two differ so that the test can tell which one the server shows.
  json edit = Text("* RESOLVED");
  edit["m.new_content"] = Text("RESOLVED");
  edit["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", root}};
  // An empty mentions object is kept distinct from an absent one: the whole content is compared
  // below, so dropping it would fail the test.
  edit["m.mentions"] = json::object();
  std::string edit_id = hs.Send(bot, room, "m.room.message", edit);
  json in_thread = Text("one alert resolved");
  in_thread["m.relates_to"] = {{"rel_type", "m.thread"},
                               {"event_id", root},
                               {"is_falling_back", true},
                               {"m.in_reply_to", {{"event_id", root}}}};
  std::string thread_id = hs.Send(bot, room, "m.room.message", in_thread);
  json reply = Text("looking");
  // A plain reply has no rel_type, so it is neither bundled nor listed as a relation of the root,
  // unlike the threaded event, which carries both.
  reply["m.relates_to"] = {{"m.in_reply_to", {{"event_id", root}}}};
  reply["m.mentions"] = {{"user_ids", {"@pelorin:localhost"}}};
  std::string reply_id = hs.Send(alice, room, "m.room.message", reply);
  json react = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", root}, {"key", "✅"}}}};
  hs.Send(bot, room, "m.reaction", react);
  // Same key from a second sender, so the two reactions are aggregated into one entry with count
  // 2.
  hs.Send(alice, room, "m.reaction", react);

  std::map<std::string, json> listed = Listed();
  // If the root were missing from the listing, this would be a null value and the assertion on
  // m.relations would stop the test.
  json shown = listed[root];
  ASSERT_TRUE(shown["unsigned"].contains("m.relations")) << shown;
  EXPECT_EQ(shown["room_id"], room);
  EXPECT_EQ(shown["content"], Text("RESOLVED"));  // 1.67 shows the latest edit's content
  json relations = shown["unsigned"]["m.relations"];
  EXPECT_EQ(relations["m.replace"]["event_id"], edit_id);
  EXPECT_EQ(relations["m.thread"]["count"], 1);
  EXPECT_EQ(relations["m.thread"]["latest_event"]["event_id"], thread_id);
  // This depends on who asks: the listing was read with the bot's token, and the bot sent the
  // threaded event.
  EXPECT_EQ(relations["m.thread"]["current_user_participated"], true);
  EXPECT_EQ(relations["m.annotation"]["chunk"],
            (json{{{"type", "m.reaction"}, {"key", "✅"}, {"count", 2}}}));
  // The relating events themselves, as sent.
  EXPECT_EQ(listed[edit_id]["content"], edit);
  EXPECT_EQ(listed[thread_id]["content"], in_thread);
  EXPECT_EQ(listed[reply_id]["content"], reply);
  EXPECT_EQ(listed[reply_id]["sender"], "@alice:localhost");
  // 1.67 applies and bundles edits of m.room.message events only.
  json secret = {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AAAA"}};
  std::string encrypted = hs.Send(bot, room, "m.room.encrypted", secret);
  json edit_secret = {{"algorithm", "m.megolm.v1.aes-sha2"},
                      {"ciphertext", "BBBB"},
                      {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", encrypted}}}};
  hs.Send(bot, room, "m.room.encrypted", edit_secret);
  json unedited = Get("/v3/rooms/" + room + "/event/" + encrypted);
  EXPECT_EQ(unedited["content"], secret);
  EXPECT_FALSE(unedited["unsigned"].contains("m.relations"));
  // One event alone shows the same, and the test listing keeps what was sent.
  EXPECT_EQ(Get("/v3/rooms/" + room + "/event/" + root)["content"], Text("RESOLVED"));
  // Events() gives the stored view, in contrast to the client API: the root keeps "FIRING" as its
  // content, and the edit appears only as an ID in "edits".
  json dev = hs.Events()[room];
  auto original =
      std::find_if(dev.begin(), dev.end(), [&](const json& e) { return e["event_id"] == root; });
  ASSERT_NE(original, dev.end());
  EXPECT_EQ((*original)["content"], Text("FIRING"));
  EXPECT_EQ((*original)["edits"], json::array({edit_id}));

  json all = Get("/v1/rooms/" + room + "/relations/" + root + "?limit=50")["chunk"];
  ASSERT_EQ(all.size(), 4u) << all;  // edit, thread reply, two reactions; not the plain reply
  // Relations come newest first, so the edit, which was sent before the other three, is last.
  EXPECT_EQ(all[3]["event_id"], edit_id);
  json threads = Get("/v1/rooms/" + room + "/relations/" + root + "/m.thread")["chunk"];
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]["event_id"], thread_id);
  EXPECT_EQ(
      Get("/v1/rooms/" + room + "/relations/" + root + "/m.annotation/m.reaction")["chunk"].size(),
      2u);
  // A page of 3 out of 4 leaves just the edit for the second request. A next_batch token that was
  // off by one would repeat a reaction or the threaded event, or return nothing.
  json page = Get("/v1/rooms/" + room + "/relations/" + root + "?limit=3");
  ASSERT_EQ(page["chunk"].size(), 3u);
  json rest = Get("/v1/rooms/" + room + "/relations/" + root +
                  "?limit=3&from=" + page["next_batch"].get<std::string>());
  ASSERT_EQ(rest["chunk"].size(), 1u);
  EXPECT_EQ(rest["chunk"][0]["event_id"], edit_id);
  EXPECT_EQ(
      hs.Call("GET", "/_matrix/client/v1/rooms/" + room + "/relations/$nothing", bot.access_token)
          .status,
      404);
}

// Sends one accepted threaded event and one accepted reaction, then three events that clash with
// them or with the root's sender. The setup sends must succeed first, since the duplicate reaction
// and the nested thread are wrong only because of them.
TEST_F(DevEvents, RelationsSynapseRefuses) {
  std::string root = hs.Send(bot, room, "m.room.message", Text("root"));
  json in_thread = Text("in thread");
  in_thread["m.relates_to"] = {{"rel_type", "m.thread"},
                               {"event_id", root},
                               {"is_falling_back", true},
                               {"m.in_reply_to", {{"event_id", root}}}};
  std::string thread_id = hs.Send(bot, room, "m.room.message", in_thread);
  json react = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", root}, {"key", "👍"}}}};
  hs.Send(bot, room, "m.reaction", react);
  // The root was sent by the bot, so the same content is refused when alice sends it.
  json edit_of_other = Text("* x");
  edit_of_other["m.new_content"] = Text("x");
  edit_of_other["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", root}};
  json thread_from_relation = Text("nested");
  thread_from_relation["m.relates_to"] = {{"rel_type", "m.thread"}, {"event_id", thread_id}};

  struct Case {
    const char* name;
    const MatrixUser* who;
    std::string type;
    json content;
    std::string errcode;
  };
  const Case cases[] = {
      {"the same reaction twice", &bot, "m.reaction", react, "M_DUPLICATE_ANNOTATION"},
      {"a thread from an event with a relation", &bot, "m.room.message", thread_from_relation,
       "M_UNKNOWN"},
      {"an edit of another user's event", &alice, "m.room.message", edit_of_other, "M_FORBIDDEN"},
  };
  int txn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Call is used instead of Send because the test needs the status and error code of the
    // refusal. Each request gets its own transaction ID, "refused1" to "refused3", so none can be
    // taken for a retry of an earlier one.
    Reply r = hs.Call(
        "PUT",
        "/_matrix/client/v3/rooms/" + room + "/send/" + c.type + "/refused" + std::to_string(++txn),
        c.who->access_token, c.content);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["errcode"], c.errcode);
  }
  // The same reaction from another user counts.
  EXPECT_NO_THROW(hs.Send(alice, room, "m.reaction", react));
}

TEST_F(DevEvents, MessagesPageBothWaysWithoutOverlap) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(hs.Send(bot, room, "m.room.message", Text("m" + std::to_string(i))));
  // URL-encoded {"types":["m.room.message"]}. Without it the events from creating and joining the
  // room would be mixed with the five messages.
  std::string filter = "&filter=%7B%22types%22%3A%5B%22m.room.message%22%5D%7D";
  std::vector<std::string> back;
  std::string from;
  // Five messages at two a page need three requests: 2, 2 and 1. The limit of five pages ends the
  // loop even if the server keeps returning empty chunks.
  for (int page = 0; page < 5 && back.size() < 5; ++page) {
    json r = Get("/v3/rooms/" + room + "/messages?dir=b&limit=2" + filter +
                 (from.empty() ? "" : "&from=" + from));
    for (const json& e : r["chunk"]) back.push_back(e["event_id"]);
    // Without an "end" token the next request would start from the newest event again, and the
    // repeated IDs would fail the comparison below.
    from = r.value("end", "");
  }
  // Comparing the whole list catches an event repeated at a page border, one skipped there, and a
  // wrong order.
  EXPECT_EQ(back, (std::vector<std::string>(ids.rbegin(), ids.rend())));

  // With no "from" token, dir=f starts at the oldest event, so the IDs come in the order they were
  // sent.
  json forward = Get("/v3/rooms/" + room + "/messages?dir=f&limit=100" + filter);
  std::vector<std::string> fwd;
  for (const json& e : forward["chunk"]) fwd.push_back(e["event_id"]);
  EXPECT_EQ(fwd, ids);
  // A user outside the room reads nothing.
  MatrixUser carol = hs.AddUser("carol");
  // Carol's token is valid but she never joined the room, so the answer is 403 for lack of
  // membership.
  EXPECT_EQ(
      hs.Call("GET", "/_matrix/client/v3/rooms/" + room + "/messages?dir=b", carol.access_token)
          .status,
      403);
}

}  // namespace
}  // namespace pelorin::testing
