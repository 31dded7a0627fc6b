/*
 * Feeds JSON texts to ParseSyncResponse and checks the SyncResponse or error that comes back. The
 * first test reads one large answer that mixes good entries with misshapen ones, and shows that a
 * bad entry is dropped or read as empty while its neighbours survive. The second uses small bodies
 * to separate what is tolerated, such as parts of the wrong type, from what fails the whole parse:
 * no text next_batch, or a body that isn't a JSON object.
 */
#include "matrix/sync/response.h"

#include <gtest/gtest.h>

#include <string>

namespace pelorin::matrix::sync {
namespace {

// Must equal the state_key of the second member event in room !i:other below: the parser is given
// this ID to find which membership event is the bot's own invite.
const std::string kBot = "@pelorin:localhost";

// A /sync answer with something of each part, some of it of the wrong shape.
constexpr const char* kAnswer = R"({
  "next_batch": "s72595_4483_1934",
  "rooms": {
    "join": {
      "!a:hs": {
        "state": {"events": [
          {"type": "m.room.encryption", "state_key": "", "sender": "@alice:hs",
           "content": {"algorithm": "m.megolm.v1.aes-sha2", "rotation_period_ms": 604800000,
                       "rotation_period_msgs": 100}},
          {"type": "m.room.member", "state_key": "@alice:hs", "sender": "@alice:hs",
           "content": {"membership": "join"}},
          {"type": "m.room.name", "state_key": "", "sender": "@alice:hs", "content": {"name": "x"}}
        ]},
        "timeline": {"events": [
          {"type": "m.room.member", "state_key": "@bob:hs", "sender": "@alice:hs",
           "content": {"membership": "invite"}},
          {"type": "m.room.member", "sender": "@bob:hs", "content": {"membership": "join"}},
          {"type": "m.room.member", "state_key": "@bob:hs", "sender": "@bob:hs",
           "content": {"membership": "join"}}
        ], "limited": false}
      },
      "!b:hs": {"timeline": {"events": [
          {"type": "m.room.encryption", "state_key": "", "sender": "@alice:hs",
           "content": {"algorithm": "m.megolm.v1.aes-sha2", "rotation_period_ms": -1,
                       "rotation_period_msgs": 1.5}}]}},
      "!c:hs": "not an object"
    },
    "invite": {
      "!i:other": {"invite_state": {"events": [
        {"type": "m.room.member", "state_key": "@ops:other", "sender": "@ops:other",
         "content": {"membership": "join"}},
        {"type": "m.room.member", "state_key": "@pelorin:localhost", "sender": "@ops:other",
         "content": {"membership": "invite"}}
      ]}},
      "!j:hs": {"invite_state": {"events": []}}
    },
    "leave": {"!l:hs": {}}
  },
  "to_device": {"events": [
    {"type": "m.room_key_request", "sender": "@alice:hs", "content": {"a": [1, "<x>"]}},
    {"type": "m.dummy", "sender": "@alice:hs", "content": "not an object"}
  ]},
  "device_lists": {"changed": ["@alice:hs", 7], "left": ["@carol:hs"]},
  "device_one_time_keys_count": {"signed_curve25519": 50, "odd": "9", "neg": -1},
  "device_unused_fallback_key_types": ["signed_curve25519"]
})";

TEST(ParseSyncResponse, ReadsEachPart) {
  Result<SyncResponse> r = ParseSyncResponse(kAnswer, kBot);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->nextBatch, "s72595_4483_1934");
  EXPECT_FALSE(r->initial);

  // Three, because !c:hs counts as a joined room although its value is a string; it comes out with
  // empty lists rather than being dropped or failing the parse.
  ASSERT_EQ(r->joined.size(), 3u);
  const JoinedRoom& a = r->joined[0];
  EXPECT_EQ(a.roomID, "!a:hs");
  ASSERT_EQ(a.state.size(), 2u);  // m.room.name skipped
  EXPECT_EQ(a.state[0].type, kEncryptionEvent);
  EXPECT_EQ(a.state[0].algorithm, "m.megolm.v1.aes-sha2");
  EXPECT_EQ(a.state[0].rotationPeriodMs, 604800000);
  EXPECT_EQ(a.state[0].rotationPeriodMsgs, 100);
  EXPECT_EQ(a.state[1].stateKey, "@alice:hs");
  EXPECT_EQ(a.state[1].membership, "join");
  // Three member events went in. Bob's first join has no state_key and is dropped, which leaves
  // Alice's invite of him and his own join, in that order.
  ASSERT_EQ(a.timeline.size(), 2u);  // the event without a state key is no state event
  EXPECT_EQ(a.timeline[0].stateKey, "@bob:hs");
  EXPECT_EQ(a.timeline[0].sender, "@alice:hs");
  EXPECT_EQ(a.timeline[0].membership, "invite");
  EXPECT_EQ(a.timeline[1].membership, "join");
  // Periods that are not whole non-negative numbers read as absent (the defaults then apply).
  ASSERT_EQ(r->joined[1].timeline.size(), 1u);
  // The input has -1 for the milliseconds and 1.5 for the messages; the event itself is still
  // kept, only these two fields stay unset.
  EXPECT_FALSE(r->joined[1].timeline[0].rotationPeriodMs);
  EXPECT_FALSE(r->joined[1].timeline[0].rotationPeriodMsgs);
  EXPECT_TRUE(r->joined[2].state.empty());

  ASSERT_EQ(r->invites.size(), 2u);
  EXPECT_EQ(r->invites[0].roomID, "!i:other");
  EXPECT_EQ(r->invites[0].inviter, "@ops:other");  // the sender of the bot's invite, not a join
  // An invite whose state has no events is still reported, with an empty inviter, so callers must
  // be ready for an invite from nobody known.
  EXPECT_EQ(r->invites[1].inviter, "");
  EXPECT_EQ(r->left, std::vector<std::string>{"!l:hs"});

  // Two events went in; m.dummy is dropped because its content is a string, not an object.
  ASSERT_EQ(r->toDevice.size(), 1u);
  EXPECT_EQ(r->toDevice[0].type, "m.room_key_request");
  EXPECT_EQ(r->toDevice[0].sender, "@alice:hs");
  EXPECT_EQ(r->toDevice[0].content, R"({"a":[1,"\u003cx\u003e"]})");
  // The number 7 in the changed list is skipped without losing the user ID beside it.
  EXPECT_EQ(r->deviceListsChanged, std::vector<std::string>{"@alice:hs"});
  EXPECT_EQ(r->deviceListsLeft, std::vector<std::string>{"@carol:hs"});
  // Just the whole non-negative number survives: "9" is a text and -1 is below zero, so both keys
  // are left out instead of being stored as 0.
  EXPECT_EQ(r->oneTimeKeyCounts, (std::map<std::string, int64_t>{{"signed_curve25519", 50}}));
  // Asserted first because the next line dereferences the optional.
  ASSERT_TRUE(r->unusedFallbackKeyTypes);
  EXPECT_EQ(*r->unusedFallbackKeyTypes, std::vector<std::string>{"signed_curve25519"});
}

TEST(ParseSyncResponse, AnswersOfOtherShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // the error's text, or "" when the answer reads
  } cases[] = {
      {"empty news", R"({"next_batch":"s1"})", ""},
      {"parts of the wrong type", R"({"next_batch":"s1","rooms":[],"to_device":7,"device_lists":null})", ""},
      {"no next_batch", R"({"rooms":{}})", "failed to read the sync answer: it names no next_batch"},
      {"next_batch not a text", R"({"next_batch":5})", "failed to read the sync answer: it names no next_batch"},
      {"an array", "[]", "failed to read the sync answer: a JSON array, not an object"},
      {"not JSON", "<html>", "failed to read the sync answer: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SyncResponse> r = ParseSyncResponse(c.body, kBot);
    // An empty error marks a body that must parse; those rows all carry next_batch "s1", which
    // lets one set of checks serve them.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->nextBatch, "s1");
      EXPECT_TRUE(r->joined.empty() && r->invites.empty() && r->toDevice.empty());
      // An unset optional keeps "the server did not say" apart from a list that was sent but is
      // empty.
      EXPECT_FALSE(r->unusedFallbackKeyTypes);  // absent, not empty
    } else {
      ASSERT_FALSE(r);
      // Compares only as many characters as the row gives, so the "not JSON" row can stop before
      // the parser's own wording. A message shorter than expected still fails, as substr then
      // returns all of it.
      EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
    }
  }
}

}  // namespace
}  // namespace pelorin::matrix::sync
