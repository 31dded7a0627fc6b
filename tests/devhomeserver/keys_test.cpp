// The development homeserver's end-to-end encryption endpoints, as Synapse 1.67 answers them:
// device, one-time and fallback keys, cross-signing behind password auth, signatures, to-device
// messages, and what /sync says of them.
#include <gtest/gtest.h>

#include "support/devhomeserver.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

const char kBotId[] = "@pelorin:localhost";

json DeviceKeys(const MatrixUser& u) {
  return {
      {"user_id", u.user_id},
      {"device_id", u.device_id},
      {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
      {"keys", {{"curve25519:" + u.device_id, "curveKEY"}, {"ed25519:" + u.device_id, "edKEY"}}},
      {"signatures", {{u.user_id, {{"ed25519:" + u.device_id, "selfsig"}}}}}};
}

json SignedKey(const std::string& key) {
  return {{"key", key}, {"signatures", {{kBotId, {{"ed25519:BOT", "sig-" + key}}}}}};
}

class DevKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = hs.AddUser("alice");
    bot = hs.Login("pelorin", "pelorin-dev-password", "BOT");
  }
  Reply Post(const MatrixUser& u, const std::string& path, const json& body) {
    return hs.Call("POST", "/_matrix/client" + path, u.access_token, body);
  }
  // Makes a room both alice and the bot have joined.
  std::string SharedRoom() {
    std::string room = hs.CreateRoom(alice, RoomOptions().Invite(kBotId).Encrypted());
    hs.Join(bot, room);
    return room;
  }

  DevHomeserver hs;
  MatrixUser alice, bot;
};

TEST_F(DevKeys, UploadQueryAndClaimOneTimeKeysThenTheFallbackKey) {
  Reply up = Post(
      bot, "/v3/keys/upload",
      {{"device_keys", DeviceKeys(bot)},
       {"one_time_keys",
        {{"signed_curve25519:AAA", SignedKey("a")}, {"signed_curve25519:BBB", SignedKey("b")}}},
       {"fallback_keys", {{"signed_curve25519:FFF", SignedKey("f")}}}});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, (json{{"one_time_key_counts", {{"signed_curve25519", 2}}}}));
  json sync = hs.Sync(bot);
  EXPECT_EQ(sync["device_one_time_keys_count"], (json{{"signed_curve25519", 2}}));
  EXPECT_EQ(sync["device_unused_fallback_key_types"], json::array({"signed_curve25519"}));

  json query = Post(alice, "/r0/keys/query", {{"device_keys", {{kBotId, json::array()}}}}).body;
  json shown = query["device_keys"][kBotId]["BOT"];
  EXPECT_EQ(shown["keys"], DeviceKeys(bot)["keys"]);
  EXPECT_EQ(shown["unsigned"]["device_display_name"], "BOT");
  EXPECT_EQ(query["failures"], json::object());

  std::vector<json> claimed;
  for (int i = 0; i < 4; ++i) {
    Reply c = Post(alice, "/v3/keys/claim",
                   {{"one_time_keys", {{kBotId, {{"BOT", "signed_curve25519"}}}}}});
    ASSERT_EQ(c.status, 200);
    claimed.push_back(c.body["one_time_keys"][kBotId]["BOT"]);
  }
  EXPECT_EQ(claimed[0], (json{{"signed_curve25519:AAA", SignedKey("a")}}));
  EXPECT_EQ(claimed[1], (json{{"signed_curve25519:BBB", SignedKey("b")}}));
  EXPECT_EQ(claimed[2], (json{{"signed_curve25519:FFF", SignedKey("f")}}));  // then the fallback,
  EXPECT_EQ(claimed[3], claimed[2]);                                         // again and again
  json after = hs.Sync(bot, sync["next_batch"]);
  EXPECT_EQ(after["device_one_time_keys_count"], (json{{"signed_curve25519", 0}}));
  EXPECT_EQ(after["device_unused_fallback_key_types"], json::array());

  struct Case {
    const char* name;
    json body;
    long status;
  };
  json other_device = DeviceKeys(bot);
  other_device["device_id"] = "SOMEONE";
  const Case uploads[] = {
      {"a new one-time key", {{"one_time_keys", {{"signed_curve25519:CCC", SignedKey("c")}}}}, 200},
      {"its ID again with another key",
       {{"one_time_keys", {{"signed_curve25519:CCC", SignedKey("z")}}}},
       400},
      {"the same key again", {{"one_time_keys", {{"signed_curve25519:CCC", SignedKey("c")}}}}, 200},
      {"keys of another device", {{"device_keys", other_device}}, 400},
  };

  for (const Case& c : uploads) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post(bot, "/v3/keys/upload", c.body).status, c.status);
  }
  EXPECT_EQ(hs.Sync(bot)["device_one_time_keys_count"], (json{{"signed_curve25519", 1}}));
}

TEST_F(DevKeys, CrossSigningUploadNeedsThePasswordAndSignaturesAreMerged) {
  ASSERT_EQ(Post(bot, "/v3/keys/upload", {{"device_keys", DeviceKeys(bot)}}).status, 200);
  auto key = [](const char* usage, const std::string& pub) {
    return json{{"user_id", kBotId}, {"usage", {usage}}, {"keys", {{"ed25519:" + pub, pub}}}};
  };
  json keys = {{"master_key", key("master", "MASTERPUB")},
               {"self_signing_key", key("self_signing", "SELFPUB")},
               {"user_signing_key", key("user_signing", "USERPUB")}};

  Reply first = Post(bot, "/v3/keys/device_signing/upload", keys);
  ASSERT_EQ(first.status, 401);
  EXPECT_EQ(first.body["flows"], (json{{{"stages", {"m.login.password"}}}}));
  ASSERT_TRUE(first.body["session"].is_string());
  EXPECT_EQ(Post(bot, "/r0/keys/device_signing/upload", keys).status, 404);  // v3 only

  auto with_auth = [&](const std::string& password) {
    json b = keys;
    b["auth"] = {{"type", "m.login.password"},
                 {"identifier", {{"type", "m.id.user"}, {"user", "pelorin"}}},
                 {"password", password},
                 {"session", first.body["session"]}};
    return b;
  };
  Reply wrong = Post(bot, "/v3/keys/device_signing/upload", with_auth("guess"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body["errcode"], "M_FORBIDDEN");
  EXPECT_EQ(wrong.body["session"], first.body["session"]);
  Reply ok = Post(bot, "/v3/keys/device_signing/upload", with_auth("pelorin-dev-password"));
  ASSERT_EQ(ok.status, 200) << ok.body;

  json device = DeviceKeys(bot);
  device["signatures"] = {{kBotId, {{"ed25519:SELFPUB", "cross-signed"}}}};
  Reply signed_ =
      Post(bot, "/v3/keys/signatures/upload", {{kBotId, {{"BOT", device}, {"NOSUCHKEY", device}}}});
  ASSERT_EQ(signed_.status, 200);
  EXPECT_TRUE(signed_.body["failures"][kBotId].contains("NOSUCHKEY"));
  EXPECT_FALSE(signed_.body["failures"][kBotId].contains("BOT"));

  json own = Post(bot, "/v3/keys/query", {{"device_keys", {{kBotId, json::array()}}}}).body;
  EXPECT_EQ(own["master_keys"][kBotId], keys["master_key"]);
  EXPECT_EQ(own["self_signing_keys"][kBotId], keys["self_signing_key"]);
  EXPECT_EQ(own["user_signing_keys"][kBotId], keys["user_signing_key"]);
  json sigs = own["device_keys"][kBotId]["BOT"]["signatures"][kBotId];
  EXPECT_EQ(sigs, (json{{"ed25519:BOT", "selfsig"}, {"ed25519:SELFPUB", "cross-signed"}}));
  json theirs = Post(alice, "/v3/keys/query", {{"device_keys", {{kBotId, json::array()}}}}).body;
  EXPECT_TRUE(theirs.contains("master_keys"));
  EXPECT_FALSE(theirs.contains("user_signing_keys"));  // only for the user's own
}

TEST_F(DevKeys, ToDeviceMessagesArriveOnceInTheDevicesSync) {
  MatrixUser bot_two = hs.Login("pelorin", "pelorin-dev-password", "BOTTWO");
  std::string since = hs.Sync(bot)["next_batch"];
  json content = {{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
                  {"ciphertext", {{"curveKEY", {{"type", 0}, {"body", "c"}}}}}};
  std::string path = "/_matrix/client/v3/sendToDevice/m.room.encrypted/";
  ASSERT_EQ(hs.Call("PUT", path + "t1", alice.access_token,
                    {{"messages", {{kBotId, {{"BOT", content}}}}}})
                .status,
            200);
  ASSERT_EQ(hs.Call("PUT", path + "t1", alice.access_token,
                    {{"messages", {{kBotId, {{"BOT", content}}}}}})
                .status,
            200);  // a resend
  ASSERT_EQ(hs.Call("PUT", path + "t2", alice.access_token,
                    {{"messages", {{kBotId, {{"*", {{"n", 2}}}}}}}})
                .status,
            200);

  json got = hs.Sync(bot, since);
  ASSERT_EQ(got["to_device"]["events"].size(), 2u) << got;
  EXPECT_EQ(
      got["to_device"]["events"][0],
      (json{{"type", "m.room.encrypted"}, {"sender", "@alice:localhost"}, {"content", content}}));
  EXPECT_EQ(got["to_device"]["events"][1]["content"], (json{{"n", 2}}));
  // A sync with the old token again (its answer lost) gets them again; the next one does not.
  EXPECT_EQ(hs.Sync(bot, since)["to_device"]["events"].size(), 2u);
  EXPECT_FALSE(hs.Sync(bot, got["next_batch"]).contains("to_device"));
  json other = hs.Sync(bot_two);
  ASSERT_EQ(other["to_device"]["events"].size(), 1u);  // the "*" one only
  EXPECT_EQ(other["to_device"]["events"][0]["content"], (json{{"n", 2}}));
}

TEST_F(DevKeys, DeviceListsTellOfMembersDevicesAndMembersLeaving) {
  std::string room = SharedRoom();
  MatrixUser carol = hs.AddUser("carol");  // shares no room with the bot
  std::string since = hs.Sync(bot)["next_batch"];

  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> changed, left;
  };
  MatrixUser alice_two;
  const Step steps[] = {
      {"a member's new device",
       [&] { alice_two = hs.Login("alice", "alice-password"); },
       {"@alice:localhost"},
       {}},
      {"a member's new keys",
       [&] {
         EXPECT_EQ(
             Post(alice_two, "/v3/keys/upload", {{"device_keys", DeviceKeys(alice_two)}}).status,
             200);
       },
       {"@alice:localhost"},
       {}},
      {"a member's device removed",
       [&] { EXPECT_EQ(Post(alice_two, "/v3/logout", json::object()).status, 200); },
       {"@alice:localhost"},
       {}},
      {"a stranger's new device", [&] { hs.Login("carol", "carol-password"); }, {}, {}},
      {"a stranger joins",
       [&] {
         hs.Invite(alice, room, carol.user_id);
         hs.Join(carol, room);
       },
       {"@carol:localhost"},
       {}},
      {"a member leaves", [&] { hs.Leave(alice, room); }, {}, {"@alice:localhost"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    json sync = hs.Sync(bot, since);
    json lists = sync.value("device_lists", json::object());
    EXPECT_EQ(lists.value("changed", json::array()), json(step.changed)) << sync;
    EXPECT_EQ(lists.value("left", json::array()), json(step.left)) << sync;
    since = sync["next_batch"];
  }
}

TEST_F(DevKeys, EncryptedEventsAreStoredAndListedLikeAnyOther) {
  std::string room = SharedRoom();
  std::string since = hs.Sync(bot)["next_batch"];
  json encrypted = {{"algorithm", "m.megolm.v1.aes-sha2"},
                    {"ciphertext", "AwgAEnAC"},
                    {"device_id", "BOT"},
                    {"sender_key", "curveKEY"},
                    {"session_id", "SESSION"}};
  std::string id = hs.Send(bot, room, "m.room.encrypted", encrypted);
  json sync =
      hs.Sync(alice, "", "filter=%7B%22room%22%3A%7B%22timeline%22%3A%7B%22limit%22%3A1%7D%7D%7D");
  json event = sync["rooms"]["join"][room]["timeline"]["events"][0];
  EXPECT_EQ(event["type"], "m.room.encrypted");
  EXPECT_EQ(event["event_id"], id);
  EXPECT_EQ(event["content"], encrypted);
  json mine = hs.Sync(bot, since);
  EXPECT_EQ(mine["rooms"]["join"][room]["timeline"]["events"][0]["unsigned"]["transaction_id"],
            "helper1");
  json listed = hs.Events()[room];
  EXPECT_EQ(listed.back()["type"], "m.room.encrypted");
  EXPECT_EQ(listed.back()["content"], encrypted);
}

}  // namespace
}  // namespace pelorin::testing
