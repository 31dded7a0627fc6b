/*
 * Checks the JSON built for Matrix: plaintexts before encryption, the contents that carry
 * ciphertexts, and signed device and one-time keys. The first test uses placeholder strings and
 * compares whole objects, so a surplus or missing member fails as well as a wrong one. The second
 * uses real keys in both directions: the test device's code verifies the bot's uploads and
 * VerifyJson verifies the device's, then a claimed key starts an Olm session whose first message
 * the device reads.
 */
#include "crypto/e2ee/events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/e2ee/canonical.h"
#include "crypto/olm/olm.h"
#include "support/testdevice.h"

namespace pelorin::crypto {
namespace {

using testing::TestDevice;

// Turns a built value into an nlohmann object by way of its canonical text, so the checks can look
// members up by name. It uses EXPECT because gtest's ASSERT macros do not compile in a function
// that returns a value.
nlohmann::json Parsed(const Result<json::Value>& v) {
  EXPECT_TRUE(v) << (v ? "" : v.error().text());
  Result<std::string> text = CanonicalJson(*v);
  EXPECT_TRUE(text);
  return nlohmann::json::parse(*text);
}

TEST(Events, PlaintextsCarryTheContentAsGiven) {
  // Content with what an alert carries: markup, ampersands, quotes, non-ASCII.
  std::string content = R"({"body":"Load > 90% on web-1 & \"web-2\" — ok","msgtype":"m.text"})";
  // The quote in the room id tests escaping: put in raw, it would end the string early and the
  // parse would throw. The content must come out as an object, not as a string holding JSON.
  nlohmann::json megolm = nlohmann::json::parse(
      MegolmPlaintext("!r\"oom:localhost", "m.room.message", content));
  EXPECT_EQ(megolm, (nlohmann::json{{"content", nlohmann::json::parse(content)},
                                    {"room_id", "!r\"oom:localhost"},
                                    {"type", "m.room.message"}}));

  // The placeholders all differ, so swapped arguments show: the sender's key belongs under "keys",
  // the recipient's under "recipient_keys".
  Secret olm = RoomKeyPayload({"@bot:localhost", "BOTED", "@alice:localhost", "ALICEED"},
                              {"!room:localhost", "SESSIONID", "SESSIONKEY"});
  EXPECT_EQ(nlohmann::json::parse(olm.view()),
            (nlohmann::json{{"type", "m.room_key"},
                            {"content",
                             {{"algorithm", "m.megolm.v1.aes-sha2"},
                              {"room_id", "!room:localhost"},
                              {"session_id", "SESSIONID"},
                              {"session_key", "SESSIONKEY"}}},
                            {"sender", "@bot:localhost"},
                            {"recipient", "@alice:localhost"},
                            {"recipient_keys", {{"ed25519", "ALICEED"}}},
                            {"keys", {{"ed25519", "BOTED"}}}}));

  // The ciphertext map is keyed by the recipient's curve25519 key, while sender_key is the bot's.
  // The type goes in as a number, 0 for a pre-key message and 1 for a normal one.
  for (OlmMessageType type : {OlmMessageType::kPreKey, OlmMessageType::kMessage}) {
    nlohmann::json to_device =
        nlohmann::json::parse(OlmEncryptedContent("BOTCURVE", "ALICECURVE", {type, "BODY"}));
    EXPECT_EQ(to_device, (nlohmann::json{{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
                                         {"sender_key", "BOTCURVE"},
                                         {"ciphertext",
                                          {{"ALICECURVE",
                                            {{"type", static_cast<int>(type)}, {"body", "BODY"}}}}}}));
  }

  // The empty last field is the relation. With none given there must be no m.relates_to member,
  // which comparing the whole object checks.
  nlohmann::json room = nlohmann::json::parse(
      EncryptedRoomContent({"CIPHERTEXT", "BOTCURVE", "SESSIONID", "BOTDEVICE", {}}));
  EXPECT_EQ(room, (nlohmann::json{{"algorithm", "m.megolm.v1.aes-sha2"},
                                  {"ciphertext", "CIPHERTEXT"},
                                  {"sender_key", "BOTCURVE"},
                                  {"session_id", "SESSIONID"},
                                  {"device_id", "BOTDEVICE"}}));
}

TEST(Events, UploadedKeysAreSignedByTheDevice) {
  std::unique_ptr<Engine> engine = olm::NewLibolmEngine();
  Result<std::unique_ptr<Account>> made = engine->NewAccount();
  ASSERT_TRUE(made) << made.error().text();
  std::unique_ptr<Account> bot = std::move(*made);
  const IdentityKeys& ids = bot->identity_keys();

  nlohmann::json device = Parsed(DeviceKeys(*bot, "@bot:localhost", "BOTDEVICE"));
  EXPECT_EQ(device["user_id"], "@bot:localhost");
  EXPECT_EQ(device["device_id"], "BOTDEVICE");
  EXPECT_EQ(device["algorithms"],
            nlohmann::json::array({"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}));
  EXPECT_EQ(device["keys"], (nlohmann::json{{"curve25519:BOTDEVICE", ids.curve25519},
                                            {"ed25519:BOTDEVICE", ids.ed25519}}));
  EXPECT_EQ(TestDevice::VerifySignature(device, "@bot:localhost", "ed25519:BOTDEVICE", ids.ed25519),
            "");
  // Changing a copy shows that the signature covers device_id, and that this check can fail at
  // all.
  nlohmann::json changed = device;
  changed["device_id"] = "OTHER";
  EXPECT_EQ(TestDevice::VerifySignature(changed, "@bot:localhost", "ed25519:BOTDEVICE", ids.ed25519),
            "olm_ed25519_verify: BAD_MESSAGE_MAC");

  // The new keys are not marked as published, so the loop can still fetch both kinds as
  // unpublished.
  ASSERT_TRUE(bot->GenerateOneTimeKeys(2));
  ASSERT_TRUE(bot->GenerateFallbackKey());
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback);
    std::vector<OneTimeKey> keys;
    if (fallback) {
      // The first star opens the Result, the second the optional key inside it, which is set
      // because a fallback key was just made.
      keys.push_back(**bot->UnpublishedFallbackKey());
    } else {
      keys = *bot->UnpublishedOneTimeKeys();
    }
    nlohmann::json upload =
        Parsed(SignedOneTimeKeys(*bot, "@bot:localhost", "BOTDEVICE", keys, fallback));
    // One entry for each key and nothing else: two in the first round, one for the fallback key.
    ASSERT_EQ(upload.size(), keys.size());
    for (const OneTimeKey& k : keys) {
      const nlohmann::json& one = upload["signed_curve25519:" + k.key_id];
      EXPECT_EQ(one["key"], k.key);
      // A one-time key must not carry the member at all, not even as false.
      EXPECT_EQ(one.contains("fallback"), fallback);
      if (fallback) {
        EXPECT_EQ(one["fallback"], true);
      }
      EXPECT_EQ(TestDevice::VerifySignature(one, "@bot:localhost", "ed25519:BOTDEVICE", ids.ed25519),
                "");
    }
  }

  // What another device publishes verifies with the library too.
  TestDevice alice("@alice:localhost", "ALICEDEV");
  // The device builds nlohmann objects, so they cross over to json::Value as text.
  Result<json::Value> theirs = json::Parse(alice.DeviceKeys().dump());
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(VerifyJson(*theirs, "@alice:localhost", "ed25519:ALICEDEV", alice.ed25519(), *engine));
  // The same signature fails under the bot's key: the key passed in decides, not the one listed in
  // the object.
  EXPECT_FALSE(VerifyJson(*theirs, "@alice:localhost", "ed25519:ALICEDEV", ids.ed25519, *engine));

  // Its uploaded one-time keys, as /keys/claim hands them on: checked, then a session from one.
  Result<json::Value> claimed = json::Parse(alice.SignedOneTimeKeys(2).dump());
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->members().size(), 2u);
  for (const auto& [id, one] : claimed->members()) {
    SCOPED_TRACE(id);
    EXPECT_EQ(id.rfind("signed_curve25519:", 0), 0u);
    EXPECT_TRUE(VerifyJson(one, "@alice:localhost", "ed25519:ALICEDEV", alice.ed25519(), *engine));
  }
  const json::Value* key = claimed->members()[0].second.find("key");
  ASSERT_TRUE(key);
  Result<std::unique_ptr<OlmSession>> olm = bot->NewOutboundSession(alice.curve25519(), key->text());
  ASSERT_TRUE(olm) << olm.error().text();
  // The payload names the ed25519 keys of both ends. The sender's must match the one given to
  // ReceiveToDevice, or the device rejects the message.
  Secret payload = OlmPayload({"@bot:localhost", ids.ed25519, "@alice:localhost", alice.ed25519()},
                              "m.dummy", "{}");
  Result<OlmMessage> m = (*olm)->Encrypt(payload.view());
  ASSERT_TRUE(m);
  testing::Received r = alice.ReceiveToDevice(
      "@bot:localhost", ids.ed25519, OlmEncryptedContent(ids.curve25519, alice.curve25519(), *m));
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.payload["type"], "m.dummy");
}

}  // namespace
}  // namespace pelorin::crypto
