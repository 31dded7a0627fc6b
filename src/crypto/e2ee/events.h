// The JSON the encrypted side of the bot sends: the Megolm plaintext of a room event and its
// m.room.encrypted content, the Olm to-device message that carries a room key, and the signed
// key objects it uploads (device keys, one-time and fallback keys, cross-signing keys).
//
//   std::string plain = MegolmPlaintext(room, "m.room.message", contentJson);
//   Result<std::string> c = session->Encrypt(plain);
//   std::string content = EncryptedRoomContent({*c, ids.curve25519, session->id(), deviceId});
//   // PUT /rooms/{room}/send/m.room.encrypted/{txn} with `content`
//
// Texts taken as "_json" must be JSON objects the caller made (the event encoder's output): they
// are inserted as they are. Other texts are written as JSON strings. Plain functions: safe from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/json/json.h"
#include "crypto/e2ee/engine.h"
#include "crypto/e2ee/secret.h"

namespace pelorin::crypto {

// {"content":<content_json>,"room_id":...,"type":...}: what a Megolm session encrypts.
std::string MegolmPlaintext(std::string_view room_id, std::string_view event_type,
                            std::string_view content_json);

struct MegolmContent {
  std::string_view ciphertext;       // the session's Encrypt of MegolmPlaintext
  std::string_view sender_key;       // the bot's curve25519 identity key
  std::string_view session_id;       // the outbound session's id
  std::string_view device_id;        // the bot's device
  std::string_view relates_to_json;  // an m.relates_to object kept in the clear, or empty
};

// The content of an m.room.encrypted room event (algorithm m.megolm.v1.aes-sha2).
std::string EncryptedRoomContent(const MegolmContent& c);

// Who an Olm to-device message is from and for; the keys bind it to both devices, so that a
// recipient can tell the message was meant for it and came from the device it claims.
struct OlmParties {
  std::string_view sender;             // the bot's user ID
  std::string_view sender_ed25519;     // the bot's device's ed25519 key
  std::string_view recipient;          // the member's user ID
  std::string_view recipient_ed25519;  // the member's device's ed25519 key
};

// {"content":<content_json>,"keys":{"ed25519":...},"recipient":...,"recipient_keys":
// {"ed25519":...},"sender":...,"type":...}: what an Olm session encrypts. A Secret, since the
// content may hold a key.
Secret OlmPayload(const OlmParties& parties, std::string_view event_type,
                  std::string_view content_json);

struct RoomKey {
  std::string_view room_id;
  std::string_view session_id;
  std::string_view session_key;  // OutboundGroupSession::SessionKey
};

// The Olm payload of an m.room_key event sharing a Megolm session.
Secret RoomKeyPayload(const OlmParties& parties, const RoomKey& key);

// The content of an m.room.encrypted to-device event (algorithm m.olm.v1.curve25519-aes-sha2)
// for one device: {"algorithm":...,"ciphertext":{<recipient_curve25519>:{"body":...,"type":0}},
// "sender_key":...}.
std::string OlmEncryptedContent(std::string_view sender_curve25519,
                                std::string_view recipient_curve25519, const OlmMessage& message);

// The device_keys object of /keys/upload, signed by the account:
// {"algorithms":[olm, megolm],"device_id":...,"keys":{"curve25519:<dev>":...,"ed25519:<dev>":...},
//  "signatures":{<user>:{"ed25519:<dev>":...}},"user_id":...}.
Result<json::Value> DeviceKeys(Account& account, std::string_view user_id,
                               std::string_view device_id);

// The one_time_keys (or, with `fallback`, fallback_keys) object of /keys/upload:
// {"signed_curve25519:<id>":{"key":...,["fallback":true,]"signatures":{...}}, ...}.
Result<json::Value> SignedOneTimeKeys(Account& account, std::string_view user_id,
                                      std::string_view device_id,
                                      const std::vector<OneTimeKey>& keys, bool fallback);

// A cross-signing key object, unsigned: {"keys":{"ed25519:<public>":<public>},"usage":[usage],
// "user_id":...}; usage "master", "self_signing" or "user_signing". The self-signing and
// user-signing objects are then signed by the master key (SignJson with key id
// "ed25519:<master public>").
json::Value CrossSigningKey(std::string_view user_id, std::string_view usage,
                            std::string_view public_key);

}  // namespace pelorin::crypto
