// The bot's device against the development homeserver: the account made once and kept, its keys
// uploaded and checked by an independent verifier, one-time and fallback keys topped up from
// the sync's counts, and cross-signing through user-interactive auth.
#include "matrix/e2ee/device.h"

#include <gtest/gtest.h>

#include "matrix/e2ee/fixture.h"
#include "support/stderr.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

// The gtest base comes with the shared fixture, and gtest builds a new object for each test, so no
// test sees the key store or device of another. Opens within one test do share the store.
class E2eeDevice : public ::testing::Test, public E2eeFixture {};

TEST_F(E2eeDevice, FirstOpenUploadsSignedKeysAndTheNextOpenKeepsThem) {
  auto device = OpenDevice(*engine);
  MatrixUser alice = hs.AddUser("alice");
  // The keys are fetched as another user, so the checks cover what the homeserver hands out and
  // not what the device believes it sent.
  json query = BotKeysSeenBy(alice);
  json keys = query["device_keys"][kBot][bot.device_id];
  ASSERT_TRUE(keys.is_object()) << query.dump();
  const std::string ed = device->identity_keys().ed25519;
  EXPECT_EQ(keys["keys"]["ed25519:" + bot.device_id], ed);
  EXPECT_EQ(keys["keys"]["curve25519:" + bot.device_id], device->identity_keys().curve25519);
  // The signature is checked against the key held by the device object, which ties the published
  // keys to the account in the store.
  EXPECT_EQ(TestDevice::VerifySignature(keys, kBot, "ed25519:" + bot.device_id, ed), "");

  json sync = hs.Sync(bot);
  // The number is the one-time key target that the fixture's options() sets.
  EXPECT_EQ(sync["device_one_time_keys_count"]["signed_curve25519"], 50);
  EXPECT_EQ(sync["device_unused_fallback_key_types"], json::array({"signed_curve25519"}));

  // A claimed one-time key is signed by the device.
  json claim = Ok(hs.Call("POST", "/_matrix/client/v3/keys/claim", alice.access_token,
                          {{"one_time_keys", {{kBot, {{bot.device_id, "signed_curve25519"}}}}}}));
  // The answer is keyed by a key ID the test cannot know beforehand, so the first entry is taken.
  json otk = claim["one_time_keys"][kBot][bot.device_id].begin().value();
  EXPECT_EQ(TestDevice::VerifySignature(otk, kBot, "ed25519:" + bot.device_id, ed), "");

  // Counted just before the second open, so the comparison below sees only what that open sends.
  size_t uploads = Requests("/keys/upload");
  auto again = OpenDevice(*engine);
  EXPECT_EQ(again->identity_keys().ed25519, ed);
  EXPECT_EQ(again->identity_keys().curve25519, device->identity_keys().curve25519);
  EXPECT_EQ(Requests("/keys/upload"), uploads);  // nothing uploaded twice
}

// The first open puts an account for BOTDEVICE in the store; the second uses the same store with
// another device ID.
TEST_F(E2eeDevice, AnAccountStoredForAnotherDeviceIsRefused) {
  OpenDevice(*engine);
  matrix::e2ee::DeviceOptions other = options();
  other.device_id = "OTHERDEVICE";
  // Open is awaited directly because the fixture's OpenDevice turns an error into an exception,
  // and here the error is the result wanted.
  Result<std::shared_ptr<matrix::e2ee::Device>> d =
      Await(matrix::e2ee::Device::Open(deps(*engine), other));
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().text().find("belongs to @pelorin:localhost device BOTDEVICE"),
            std::string::npos)
      << d.error().text();
}

TEST_F(E2eeDevice, TopUpRefillsOneTimeKeysAndReplacesAUsedFallbackKey) {
  auto device = OpenDevice(*engine);
  MatrixUser alice = hs.AddUser("alice");
  json want = {{"one_time_keys", {{kBot, {{bot.device_id, "signed_curve25519"}}}}}};
  // One claim more than the 50 keys uploaded: the first 50 use up the one-time keys, and the 51st
  // gets the fallback key, which then no longer counts as unused.
  for (int i = 0; i < 51; ++i) Ok(hs.Call("POST", "/_matrix/client/v3/keys/claim", alice.access_token, want));
  json sync = hs.Sync(bot);
  ASSERT_EQ(sync["device_one_time_keys_count"]["signed_curve25519"], 0);
  ASSERT_EQ(sync["device_unused_fallback_key_types"], json::array());

  // The arguments repeat what the sync just reported: no one-time keys left, and no unused
  // fallback key.
  Result<void> up = Await(device->TopUp(0, false));
  ASSERT_TRUE(up) << up.error().text();
  sync = hs.Sync(bot);
  EXPECT_EQ(sync["device_one_time_keys_count"]["signed_curve25519"], 50);
  EXPECT_EQ(sync["device_unused_fallback_key_types"], json::array({"signed_curve25519"}));

  // Full counts: nothing to do.
  size_t uploads = Requests("/keys/upload");
  // With 50 keys and an unused fallback key reported, the call must succeed without a request.
  ASSERT_TRUE(Await(device->TopUp(50, true)));
  EXPECT_EQ(Requests("/keys/upload"), uploads);

  // The refilled keys are signed by the device, as the first ones were.
  json claim = Ok(hs.Call("POST", "/_matrix/client/v3/keys/claim", alice.access_token, want));
  json otk = claim["one_time_keys"][kBot][bot.device_id].begin().value();
  EXPECT_EQ(TestDevice::VerifySignature(otk, kBot, "ed25519:" + bot.device_id,
                                        device->identity_keys().ed25519),
            "");
}

// The checks follow the chain of trust: the master key signs the self-signing key, which signs the
// device keys.
TEST_F(E2eeDevice, CrossSigningSignsTheDeviceOnceThroughPasswordAuth) {
  auto device = OpenDevice(*engine);
  Result<void> cs = Await(device->CrossSign());
  ASSERT_TRUE(cs) << cs.error().text();
  MatrixUser alice = hs.AddUser("alice");
  json query = BotKeysSeenBy(alice);
  json master = query["master_keys"][kBot];
  json ssk = query["self_signing_keys"][kBot];
  ASSERT_TRUE(master.is_object() && ssk.is_object()) << query.dump();
  // Each cross-signing key object holds its public key as the value in keys, and that public key
  // is also the name its signatures are filed under, after the ed25519 prefix.
  std::string master_pub = master["keys"].begin().value();
  std::string ssk_pub = ssk["keys"].begin().value();
  EXPECT_EQ(TestDevice::VerifySignature(ssk, kBot, "ed25519:" + master_pub, master_pub), "");
  json keys = query["device_keys"][kBot][bot.device_id];
  EXPECT_EQ(TestDevice::VerifySignature(keys, kBot, "ed25519:" + ssk_pub, ssk_pub), "");
  // The device's own signature must still be there once the self-signing key's has been added.
  EXPECT_EQ(TestDevice::VerifySignature(keys, kBot, "ed25519:" + bot.device_id,
                                        device->identity_keys().ed25519),
            "");
  // The bot's own query shows its user-signing key, signed by the master key.
  json own = BotKeysSeenBy(bot)["user_signing_keys"][kBot];
  std::string usk_pub = own["keys"].begin().value();
  EXPECT_EQ(TestDevice::VerifySignature(own, kBot, "ed25519:" + master_pub, master_pub), "");
  // The two keys have separate jobs, so they must not be the same key pair.
  EXPECT_NE(usk_pub, ssk_pub);

  // The first call asked for auth, the second carried the password; later calls do nothing.
  EXPECT_EQ(Requests("/keys/device_signing/upload"), 2u);
  ASSERT_TRUE(Await(device->CrossSign()));
  // A device opened afresh from the same store must also find that the signing is done, so the
  // fact cannot live in the first object alone.
  ASSERT_TRUE(Await(OpenDevice(*engine)->CrossSign()));
  EXPECT_EQ(Requests("/keys/device_signing/upload"), 2u);
  EXPECT_EQ(Requests("/keys/signatures/upload"), 1u);
}

TEST_F(E2eeDevice, CrossSigningFailsWithAWrongPasswordAndIsSkippedWithNone) {
  Result<std::shared_ptr<matrix::e2ee::Device>> wrong =
      Await(matrix::e2ee::Device::Open(deps(*engine), options("not-the-password")));
  // Opening does not depend on the password; a wrong one only shows when CrossSign needs it.
  ASSERT_TRUE(wrong);
  Result<void> refused = Await((*wrong)->CrossSign());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("M_FORBIDDEN"), std::string::npos) << refused.error().text();
  // The error text may end up in a log, so it must not repeat the password.
  EXPECT_EQ(refused.error().text().find("not-the-password"), std::string::npos);

  Result<std::shared_ptr<matrix::e2ee::Device>> none =
      Await(matrix::e2ee::Device::Open(deps(*engine), options("")));
  ASSERT_TRUE(none);
  // The refused attempt above has already made requests to this path, so the count is compared
  // with this value and not with zero.
  size_t before = Requests("/keys/device_signing/upload");
  CapturedStderr err;
  // Having no password is not an error: the call succeeds, sends nothing and leaves a log line
  // saying the device is unsigned.
  ASSERT_TRUE(Await((*none)->CrossSign()));
  std::string logged = err.Finish();
  EXPECT_NE(logged.find("device BOTDEVICE stays unsigned"), std::string::npos) << logged;
  EXPECT_EQ(Requests("/keys/device_signing/upload"), before);
  // A missing entry reads as null here, so this shows that neither the refused nor the skipped
  // attempt left a master key on the homeserver.
  EXPECT_TRUE(BotKeysSeenBy(bot)["master_keys"].is_null());
}

}  // namespace
}  // namespace pelorin::testing
