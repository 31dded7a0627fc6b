// Another user's device for tests: an Olm account on libolm's C API directly (none of the code
// under test), which is handed to-device events and room events as a Matrix client receives
// them and decrypts them, checking what a client checks. Made for the crypto tests and, later,
// for end-to-end tests against the development homeserver.
//
//   TestDevice alice("@alice:localhost", "ALICEDEV");
//   auto [keyId, key] = alice.ClaimOneTimeKey();          // what /keys/claim hands the bot
//   Received k = alice.ReceiveToDevice("@bot:localhost", botEd25519, toDeviceContentJson);
//   Received m = alice.DecryptRoomEvent("!room:localhost", roomEventContentJson);
//   EXPECT_EQ(m.payload["content"]["body"], "...");
//
// One thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace pelorin::testing {

// What a device made of an encrypted event: the payload, or why it refused the event.
struct Received {
  std::string error;           // empty when decrypted and checked
  nlohmann::json payload;      // the decrypted JSON
  uint32_t message_index = 0;  // a room event's Megolm index
  explicit operator bool() const { return error.empty(); }
};

class TestDevice {
 public:
  TestDevice(std::string user_id, std::string device_id);
  ~TestDevice();
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  const std::string& user_id() const { return user_id_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& curve25519() const { return curve25519_; }
  const std::string& ed25519() const { return ed25519_; }

  // A fresh one-time key, marked published: {key id, curve25519 key}.
  std::pair<std::string, std::string> ClaimOneTimeKey();
  // `count` fresh one-time keys, marked published, signed as /keys/upload takes them:
  // {"signed_curve25519:<id>":{"key":...,"signatures":{<user>:{"ed25519:<device>":...}}},...}.
  nlohmann::json SignedOneTimeKeys(size_t count);
  // The device's device_keys object, signed with its own key.
  nlohmann::json DeviceKeys();

  // The content of an m.room.encrypted to-device event from `sender`, whose device's ed25519
  // key the test knows as `sender_ed25519` (from /keys/query). Decrypts the Olm message
  // addressed to this device (a pre-key message starts a session and uses up its one-time
  // key), checks sender, recipient and both devices' keys, and files an m.room_key's session.
  Received ReceiveToDevice(const std::string& sender, const std::string& sender_ed25519,
                           const std::string& content_json);
  // The content of an m.room.encrypted room event: decrypts it with the session the room key
  // gave for `room_id` and checks that the payload names that room.
  Received DecryptRoomEvent(const std::string& room_id, const std::string& content_json);
  bool HasRoomSession(const std::string& session_id) const;

  // "" when object.signatures[entity][key_id] is `public_key`'s signature of the object's
  // canonical form (made here with nlohmann's sorted compact dump, independently of the code
  // under test, and checked with olm_ed25519_verify); otherwise why not.
  static std::string VerifySignature(const nlohmann::json& object, const std::string& entity,
                                     const std::string& key_id, const std::string& public_key);

 private:
  struct GroupSession {
    std::string room_id;
    std::string sender_key;
    void* memory;
  };

  std::string user_id_;
  std::string device_id_;
  std::string curve25519_;
  std::string ed25519_;
  void* account_;
  std::multimap<std::string, void*> olm_sessions_;  // by the other device's curve25519 key
  std::map<std::string, GroupSession> group_sessions_;  // by session id
};

}  // namespace pelorin::testing
