// The development homeserver's end-to-end encryption endpoints, as Synapse 1.67 answers them:
// device, one-time and fallback keys, cross-signing behind password auth, signatures, to-device
// messages, and what /sync says of them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/devhomeserver.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

const char kBotId[] = "@pelorin:localhost";

// The key and signature values are fixed strings, not real cryptography; an upload that carries
// them is still expected to get 200. The IDs come from `u`, so the object fits only the device
// that login made. Tests that need a signature the server can check replace the ed25519 key first.
json DeviceKeys(const MatrixUser& u) {
  return {
      {"user_id", u.user_id},
      {"device_id", u.device_id},
      {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
      {"keys", {{"curve25519:" + u.device_id, "curveKEY"}, {"ed25519:" + u.device_id, "edKEY"}}},
      {"signatures", {{u.user_id, {{"ed25519:" + u.device_id, "selfsig"}}}}}};
}

// The key and its signature both derive from `key`, so "a" gives "sig-a" and two calls with one
// argument compare equal. The claim checks and the repeated upload below rest on that.
json SignedKey(const std::string& key) {
  return {{"key", key}, {"signatures", {{kBotId, {{"ed25519:BOT", "sig-" + key}}}}}};
}

// GoogleTest builds a new fixture for each test, so each starts with its own homeserver, and keys
// or tokens from one test are not there in the next.
class DevKeys : public ::testing::Test {
 protected:
  // The bot logs in without an AddUser call, so its account has to exist on a new server; alice
  // has to be added first. The fixed device IDs let tests write "BOT" in request bodies.
  void SetUp() override {
    alice = hs.AddUser("alice", "ALICEDEV");
    bot = hs.Login("pelorin", "pelorin-dev-password", "BOT");
  }
  // `path` starts with the API version, such as "/v3/keys/query", so that a test can pick r0 or v3
  // for itself.
  Reply Post(const MatrixUser& u, const std::string& path, const json& body) {
    return hs.Call("POST", "/_matrix/client" + path, u.access_token, body);
  }
  // Makes a room both alice and the bot have joined.
  std::string SharedRoom() {
    // The invite has to come first: a room made without Public() refuses a join by someone not
    // invited.
    std::string room = hs.CreateRoom(alice, RoomOptions().Invite(kBotId).Encrypted());
    hs.Join(bot, room);
    return room;
  }

  DevHomeserver hs;
  MatrixUser alice, bot;
};

// Follows the bot's keys from upload to use: two one-time keys and one fallback key go in, alice
// claims four times, and the counts in the bot's sync go from 2 to 0. The last part uploads again
// to see which repeats are taken.
TEST_F(DevKeys, UploadQueryAndClaimOneTimeKeysThenTheFallbackKey) {
  Reply up = Post(
      bot, "/v3/keys/upload",
      {{"device_keys", DeviceKeys(bot)},
       {"one_time_keys",
        {{"signed_curve25519:AAA", SignedKey("a")}, {"signed_curve25519:BBB", SignedKey("b")}}},
       {"fallback_keys", {{"signed_curve25519:FFF", SignedKey("f")}}}});
  ASSERT_EQ(up.status, 200) << up.body;
  // The fallback key is not counted, so three uploaded keys give 2. The parentheses round the json
  // are needed because the preprocessor would split the macro's arguments at commas inside braces.
  EXPECT_EQ(up.body, (json{{"one_time_key_counts", {{"signed_curve25519", 2}}}}));
  json sync = hs.Sync(bot);
  EXPECT_EQ(sync["device_one_time_keys_count"], (json{{"signed_curve25519", 2}}));
  // json::array makes a one-element list explicit.
  EXPECT_EQ(sync["device_unused_fallback_key_types"], json::array({"signed_curve25519"}));

  EXPECT_EQ(alice.device_id, "ALICEDEV");
  // An empty device list asks for all of the user's devices.
  json query = Post(alice, "/r0/keys/query", {{"device_keys", {{kBotId, json::array()}}}}).body;
  json shown = query["device_keys"][kBotId]["BOT"];
  EXPECT_EQ(shown["keys"], DeviceKeys(bot)["keys"]);
  EXPECT_EQ(shown["unsigned"], json::object());  // a device named at no login has no name
  EXPECT_EQ(query["failures"], json::object());

  std::vector<json> claimed;
  // Four claims against two one-time keys: i = 0 gets AAA, i = 1 gets BBB, and i = 2 and i = 3
  // both get FFF.
  for (int i = 0; i < 4; ++i) {
    // A claim names only an algorithm; the server picks the key, and the checks below expect the
    // order of upload.
    Reply c = Post(alice, "/v3/keys/claim",
                   {{"one_time_keys", {{kBotId, {{"BOT", "signed_curve25519"}}}}}});
    // A fatal check, so the test ends here on failure and claimed[0] to claimed[3] exist when they
    // are read below.
    ASSERT_EQ(c.status, 200);
    claimed.push_back(c.body["one_time_keys"][kBotId]["BOT"]);
  }
  EXPECT_EQ(claimed[0], (json{{"signed_curve25519:AAA", SignedKey("a")}}));
  EXPECT_EQ(claimed[1], (json{{"signed_curve25519:BBB", SignedKey("b")}}));
  EXPECT_EQ(claimed[2], (json{{"signed_curve25519:FFF", SignedKey("f")}}));  // then the fallback,
  EXPECT_EQ(claimed[3], claimed[2]);                                         // again and again
  json after = hs.Sync(bot, sync["next_batch"]);
  // With the keys used up the algorithm stays in the answer with a zero, which tells the client to
  // upload more, instead of dropping out.
  EXPECT_EQ(after["device_one_time_keys_count"], (json{{"signed_curve25519", 0}}));
  // The list names only fallback keys not yet claimed, so it is empty now even though FFF is still
  // handed out.
  EXPECT_EQ(after["device_unused_fallback_key_types"], json::array());

  struct Case {
    const char* name;
    json body;
    long status;
  };
  json other_device = DeviceKeys(bot);
  other_device["device_id"] = "SOMEONE";
  // The cases depend on their order. CCC is first stored with key "c"; the same ID with "z" then
  // conflicts and gets 400, while "c" once more is a harmless resend. The last case fails because
  // its device_id differs from the device that is logged in.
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
  // Only CCC is left to claim: the resend did not store it twice and the refused upload added
  // nothing.
  EXPECT_EQ(hs.Sync(bot)["device_one_time_keys_count"], (json{{"signed_curve25519", 1}}));
}

// An ed25519 key pair made with OpenSSL, signing as Matrix signs JSON: the object without
// "signatures" and "unsigned" in canonical form (nlohmann's sorted compact dump), the signature
// in unpadded base64 under signatures[signer]["ed25519:<public key>"].
class SigningKey {
 public:
  // Each object makes a new random pair, so two SigningKeys never stand for the same signer.
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    unsigned char raw[32];
    // `len` goes in as the room in the buffer and comes back as the number of bytes written, 32
    // for ed25519.
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    // 32 bytes encode to 44 characters with one "=", so the stored text has 43.
    pub_ = Base64(raw, len);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  // The object owns key_ and frees it; a copy would free the same key a second time.
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::string& pub() const { return pub_; }
  std::string id() const { return "ed25519:" + pub_; }
  // Adds this key's signature as `signer`, under `key_id` (its own ID when empty).
  void Sign(json& object, const std::string& signer, const std::string& key_id = "") const {
    // Works on a copy, so the signatures already in `object` stay there but are not part of the
    // signed text. Several keys can therefore sign one object in any order without spoiling each
    // other's signatures. Erasing a member that is absent does nothing.
    json bare = object;
    bare.erase("signatures");
    bare.erase("unsigned");
    std::string text = bare.dump();
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named, and OpenSSL supports it only through
    // the one-shot EVP_DigestSign, not through update calls.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(text.data()),
                   text.size());
    EVP_MD_CTX_free(ctx);
    // Creates the missing levels and leaves other signers' entries alone; signing again under the
    // same signer and ID replaces the earlier signature. Because `key_id` is free, a test can file
    // a signature under a key that did not make it.
    object["signatures"][signer][key_id.empty() ? id() : key_id] = Base64(sig, len);
  }

 private:
  static std::string Base64(const unsigned char* data, size_t len) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, plus a closing NUL. For
    // 32 bytes that is 4 * 11 + 1 = 45; without the extra one it would write past the text.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    // The returned length leaves out the NUL, so this drops it, and the loop then takes off the
    // padding that Matrix does not use.
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
  }
  // Has to start as null: EVP_PKEY_keygen allocates a key only then, and otherwise takes the
  // pointer for an existing one.
  EVP_PKEY* key_ = nullptr;
  std::string pub_;
};

// The result has no signature. A master key is uploaded like that, while the other two usages need
// the master key's signature added with Sign.
json CrossSigningKey(const std::string& user, const char* usage, const SigningKey& key) {
  return {{"user_id", user}, {"usage", {usage}}, {"keys", {{key.id(), key.pub()}}}};
}

json PasswordAuth(const std::string& user, const std::string& password,
                  const json& session = nullptr) {
  json auth = {{"type", "m.login.password"},
               {"identifier", {{"type", "m.id.user"}, {"user", user}}},
               {"password", password}};
  // Without a session the member is left out altogether. The server is expected to take the
  // password either way, in answer to an earlier 401 or straight in the first request.
  if (!session.is_null()) auth["session"] = session;
  return auth;
}

// Goes through the upload in the order a client meets it: refused without a password, refused with
// a wrong one, refused for bad keys in spite of the right one, and then taken.
TEST_F(DevKeys, CrossSigningUploadNeedsThePasswordAndValidSignatures) {
  SigningKey master, self_signing, user_signing, other;
  json keys = {{"master_key", CrossSigningKey(kBotId, "master", master)},
               {"self_signing_key", CrossSigningKey(kBotId, "self_signing", self_signing)},
               {"user_signing_key", CrossSigningKey(kBotId, "user_signing", user_signing)}};
  master.Sign(keys["self_signing_key"], kBotId);
  master.Sign(keys["user_signing_key"], kBotId);

  Reply first = Post(bot, "/v3/keys/device_signing/upload", keys);
  ASSERT_EQ(first.status, 401);
  EXPECT_EQ(first.body["flows"], (json{{{"stages", {"m.login.password"}}}}));
  ASSERT_TRUE(first.body["session"].is_string());
  EXPECT_EQ(Post(bot, "/r0/keys/device_signing/upload", keys).status, 404);  // v3 only
  json wrong = keys;
  wrong["auth"] = PasswordAuth("pelorin", "guess", first.body["session"]);
  Reply refused = Post(bot, "/v3/keys/device_signing/upload", wrong);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body["errcode"], "M_FORBIDDEN");
  // A wrong password keeps the same session, so the client can try again in it; the good upload at
  // the end does so.
  EXPECT_EQ(refused.body["session"], first.body["session"]);

  json by_other = keys["self_signing_key"];
  by_other.erase("signatures");
  // Made by `other` but filed under the master key's ID, so only checking the signature itself can
  // reveal it; looking for the ID would not.
  other.Sign(by_other, kBotId, master.id());
  json unsigned_key = keys["self_signing_key"];
  unsigned_key.erase("signatures");
  // Uses the master key's own key material, so that the usage is the only thing wrong with it.
  json wrong_usage = CrossSigningKey(kBotId, "self_signing", master);
  struct Case {
    const char* name;
    const char* member;
    json key;
    std::string errcode;
  };
  const Case bad[] = {
      {"a self-signing key signed by another key", "self_signing_key", by_other,
       "M_INVALID_SIGNATURE"},
      {"a self-signing key without a signature", "self_signing_key", unsigned_key,
       "M_INVALID_SIGNATURE"},
      {"a master key for another usage", "master_key", wrong_usage, "M_INVALID_PARAM"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    // Each case starts from the valid set and swaps one member, so the error can come only from
    // that member.
    json body = keys;
    body[c.member] = c.key;
    body["auth"] = PasswordAuth("pelorin", "pelorin-dev-password");
    Reply r = Post(bot, "/v3/keys/device_signing/upload", body);
    // 400 and not 401 shows that the password was accepted and the keys themselves were refused.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["errcode"], c.errcode) << r.body;
  }
  json good = keys;
  good["auth"] = PasswordAuth("pelorin", "pelorin-dev-password", first.body["session"]);
  ASSERT_EQ(Post(bot, "/v3/keys/device_signing/upload", good).status, 200);

  json own = Post(bot, "/v3/keys/query", {{"device_keys", {{kBotId, json::array()}}}}).body;
  // The keys come back exactly as uploaded, signatures included.
  EXPECT_EQ(own["master_keys"][kBotId], keys["master_key"]);
  EXPECT_EQ(own["self_signing_keys"][kBotId], keys["self_signing_key"]);
  EXPECT_EQ(own["user_signing_keys"][kBotId], keys["user_signing_key"]);
  json theirs = Post(alice, "/v3/keys/query", {{"device_keys", {{kBotId, json::array()}}}}).body;
  EXPECT_TRUE(theirs.contains("master_keys"));
  EXPECT_FALSE(theirs.contains("user_signing_keys"));  // only for the user's own
}

// Sets up real keys first, then uploads signatures one at a time, and last reads the merged result
// as alice sees it.
TEST_F(DevKeys, SignaturesAreCheckedAndMergedIntoTheKeysTheySign) {
  SigningKey device_key, master, self_signing, user_signing;
  json device = DeviceKeys(bot);
  device["keys"]["ed25519:BOT"] = device_key.pub();
  device.erase("signatures");
  // Device keys are named after the device, so the default ID made from the public key would not
  // match here.
  device_key.Sign(device, kBotId, "ed25519:BOT");
  ASSERT_EQ(Post(bot, "/v3/keys/upload", {{"device_keys", device}}).status, 200);
  json keys = {{"master_key", CrossSigningKey(kBotId, "master", master)},
               {"self_signing_key", CrossSigningKey(kBotId, "self_signing", self_signing)},
               {"auth", PasswordAuth("pelorin", "pelorin-dev-password")}};
  master.Sign(keys["self_signing_key"], kBotId);
  ASSERT_EQ(Post(bot, "/v3/keys/device_signing/upload", keys).status, 200);

  json cross_signed = device;
  self_signing.Sign(cross_signed, kBotId);
  json forged = device;
  // Signed by the master key but labelled as the self-signing key, so the label is right and the
  // signature is not.
  master.Sign(forged, kBotId, self_signing.id());
  json changed = cross_signed;
  // Changed after it was signed, so it no longer matches the device's uploaded keys nor its own
  // signatures.
  changed["keys"]["curve25519:BOT"] = "another";
  json master_by_device = keys["master_key"];
  device_key.Sign(master_by_device, kBotId, "ed25519:BOT");
  struct Case {
    const char* name;
    // A device is addressed by its device ID, a cross-signing key by its bare public key without
    // "ed25519:".
    std::string key_id;
    json signed_;
    std::string errcode;  // "" when taken
  };
  const Case cases[] = {
      {"a device signed with another key", "BOT", forged, "M_INVALID_SIGNATURE"},
      {"a device with other keys than it uploaded", "BOT", changed, "M_INVALID_SIGNATURE"},
      {"an unknown device", "NOSUCH", cross_signed, "M_NOT_FOUND"},
      {"the device cross-signed", "BOT", cross_signed, ""},
      {"the master key signed by the device", master.pub(), master_by_device, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Post(bot, "/v3/keys/signatures/upload", {{kBotId, {{c.key_id, c.signed_}}}});
    // The request as a whole gets 200 even when a signature is refused; the refusal stands under
    // "failures" by user and key ID.
    ASSERT_EQ(r.status, 200);
    if (c.errcode.empty()) {
      EXPECT_EQ(r.body["failures"], json::object());
    } else {
      EXPECT_EQ(r.body["failures"][kBotId][c.key_id]["errcode"], c.errcode) << r.body;
    }
  }
  json shown = Post(alice, "/v3/keys/query", {{"device_keys", {{kBotId, json::array()}}}}).body;
  // An exact comparison: the upload added one signature to the device's own. The forged one used
  // the same key ID, so comparing the value also shows that it was not stored.
  EXPECT_EQ(shown["device_keys"][kBotId]["BOT"]["signatures"][kBotId],
            (json{{"ed25519:BOT", device["signatures"][kBotId]["ed25519:BOT"]},
                  {self_signing.id(), cross_signed["signatures"][kBotId][self_signing.id()]}}));
  EXPECT_TRUE(shown["master_keys"][kBotId]["signatures"][kBotId].contains("ed25519:BOT"));

  // Alice signs the bot's master key with her user-signing key.
  SigningKey alice_master, alice_user_signing;
  json alice_keys = {
      {"master_key", CrossSigningKey(alice.user_id, "master", alice_master)},
      {"user_signing_key", CrossSigningKey(alice.user_id, "user_signing", alice_user_signing)},
      {"auth", PasswordAuth("alice", "alice-password")}};
  alice_master.Sign(alice_keys["user_signing_key"], alice.user_id);
  ASSERT_EQ(Post(alice, "/v3/keys/device_signing/upload", alice_keys).status, 200);
  // Starts from the key as the server shows it, with the device's signature already on it. Sign
  // leaves that out of the text, so alice signs the same content.
  json trusted = shown["master_keys"][kBotId];
  alice_user_signing.Sign(trusted, alice.user_id);
  // Alice files it under the bot's user ID, because the outer key names the owner of the signed
  // key and not the signer.
  Reply r = Post(alice, "/v3/keys/signatures/upload", {{kBotId, {{master.pub(), trusted}}}});
  EXPECT_EQ(r.body["failures"], json::object()) << r.body;
  json again = Post(alice, "/v3/keys/query", {{"device_keys", {{kBotId, json::array()}}}}).body;
  EXPECT_TRUE(
      again["master_keys"][kBotId]["signatures"][alice.user_id].contains(alice_user_signing.id()));
}

TEST_F(DevKeys, ToDeviceMessagesArriveOnceInTheDevicesSync) {
  // Logged in before anything is sent, so that the "*" message has a second device to reach.
  MatrixUser bot_two = hs.Login("pelorin", "pelorin-dev-password", "BOTTWO");
  // Taken before the sends, so that every message counts as new after it.
  std::string since = hs.Sync(bot)["next_batch"];
  json content = {{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
                  {"ciphertext", {{"curveKEY", {{"type", 0}, {"body", "c"}}}}}};
  std::string path = "/_matrix/client/v3/sendToDevice/m.room.encrypted/";
  // Sent twice with transaction ID t1, which has to deliver it once. Together with t2 the bot's
  // device gets two events, not three.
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
  // Syncing with the new token confirms receipt. After that the section is missing altogether, not
  // present and empty.
  EXPECT_FALSE(hs.Sync(bot, got["next_batch"]).contains("to_device"));
  json other = hs.Sync(bot_two);
  ASSERT_EQ(other["to_device"]["events"].size(), 1u);  // the "*" one only
  EXPECT_EQ(other["to_device"]["events"][0]["content"], (json{{"n", 2}}));
}

// Runs a chain of steps on one room and checks after each what the bot's sync reports, with carol
// as the stranger until she joins.
TEST_F(DevKeys, DeviceListsTellOfMembersDevicesAndMembersLeaving) {
  std::string room = SharedRoom();
  MatrixUser carol = hs.AddUser("carol");  // shares no room with the bot
  std::string since = hs.Sync(bot)["next_batch"];

  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> changed, left;
  };
  // Declared outside the steps because the first one fills it in and later ones use it through
  // their reference captures; the steps only work in this order.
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
         // The room is invite-only, so carol needs the invite, and alice has to send it before she
         // leaves in the last step.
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
    // The server may leave out the section or either list when there is nothing to tell; the
    // defaults make that equal to an empty expectation.
    json lists = sync.value("device_lists", json::object());
    EXPECT_EQ(lists.value("changed", json::array()), json(step.changed)) << sync;
    EXPECT_EQ(lists.value("left", json::array()), json(step.left)) << sync;
    // Moves the token on, so that each step sees its own changes only.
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
  // The filter limits the timeline to one event, so the first entry is the newest one, the
  // encrypted event just sent.
  json sync =
      hs.Sync(alice, "", "filter=%7B%22room%22%3A%7B%22timeline%22%3A%7B%22limit%22%3A1%7D%7D%7D");
  json event = sync["rooms"]["join"][room]["timeline"]["events"][0];
  EXPECT_EQ(event["type"], "m.room.encrypted");
  EXPECT_EQ(event["event_id"], id);
  EXPECT_EQ(event["content"], encrypted);
  json mine = hs.Sync(bot, since);
  // The test gives Send no transaction ID; "helper1" is supplied by the helper and returned to the
  // device that sent the event.
  EXPECT_EQ(mine["rooms"]["join"][room]["timeline"]["events"][0]["unsigned"]["transaction_id"],
            "helper1");
  json listed = hs.Events()[room];
  EXPECT_EQ(listed.back()["type"], "m.room.encrypted");
  EXPECT_EQ(listed.back()["content"], encrypted);
}

}  // namespace
}  // namespace pelorin::testing
