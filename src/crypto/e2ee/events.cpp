/*
 * Builds the JSON that the encryption code sends, in two ways. Room events and Olm messages are
 * appended straight to a string, while the key objects for upload are json::Value trees, because
 * SignJson works on a tree and adds its signatures there. A room key passes through two layers
 * here, RoomKeyPayload and then OlmPayload, and its encrypted form is wrapped by
 * OlmEncryptedContent. The functions keep no state, and only the signing ones can return an error.
 */
#include "crypto/e2ee/events.h"

#include <initializer_list>
#include <utility>

#include "crypto/e2ee/canonical.h"

namespace pelorin::crypto {
namespace {

json::Value Str(std::string_view s) { return json::Value::String(std::string(s)); }

// Members keep the order given, and a repeated key would be added twice. An initializer_list has
// const elements, so each value is copied here even when the caller moved it into the list.
json::Value Obj(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value o = json::Value::Object();
  for (const auto& m : members) o.members().emplace_back(std::string(m.first), m.second);
  return o;
}

// Room for a text built from `inputs` (each escaped at most sixfold) and `fixed` bytes of keys and
// punctuation, so that building it never reallocates and leaves no unwiped copy behind.
size_t Bound(std::initializer_list<std::string_view> inputs, size_t fixed) {
  // The 2 covers the quotes around each text: one input of 10 bytes with `fixed` 128 gives 128 +
  // 60 + 2 = 190.
  size_t n = fixed;
  for (std::string_view s : inputs) n += 6 * s.size() + 2;
  return n;
}

// Appends without reserving, so the caller must have made room in `out` first. AppendMember is
// called both right after an opening brace and after a finished value, so the commas between
// members are left to it. Keys are written in sorted order.
void AppendOlmPayload(std::string& out, const OlmParties& p, std::string_view event_type,
                      std::string_view content_json) {
  out += "{\"content\":";
  out += content_json;
  out += ",\"keys\":{";
  json::AppendMember(out, "ed25519", p.sender_ed25519);
  out += '}';
  json::AppendMember(out, "recipient", p.recipient);
  out += ",\"recipient_keys\":{";
  json::AppendMember(out, "ed25519", p.recipient_ed25519);
  out += '}';
  json::AppendMember(out, "sender", p.sender);
  json::AppendMember(out, "type", event_type);
  out += '}';
}

}  // namespace

std::string MegolmPlaintext(std::string_view room_id, std::string_view event_type,
                            std::string_view content_json) {
  std::string out;
  // Only an estimate: it allows two bytes for each byte of the room ID and type, and a text that
  // escapes to more simply makes the string grow.
  out.reserve(content_json.size() + 2 * (room_id.size() + event_type.size()) + 40);
  out += "{\"content\":";
  out += content_json;
  json::AppendMember(out, "room_id", room_id);
  json::AppendMember(out, "type", event_type);
  out += '}';
  return out;
}

std::string EncryptedRoomContent(const MegolmContent& c) {
  std::string out;
  out.reserve(c.ciphertext.size() + c.relates_to_json.size() + c.sender_key.size() +
              c.session_id.size() + 2 * c.device_id.size() + 140);
  out += "{\"algorithm\":\"m.megolm.v1.aes-sha2\"";
  json::AppendMember(out, "ciphertext", c.ciphertext);
  json::AppendMember(out, "device_id", c.device_id);
  // Left out altogether when empty, since a key with no value after it would break the JSON.
  if (!c.relates_to_json.empty()) {
    out += ",\"m.relates_to\":";
    out += c.relates_to_json;
  }
  json::AppendMember(out, "sender_key", c.sender_key);
  json::AppendMember(out, "session_id", c.session_id);
  out += '}';
  return out;
}

Secret OlmPayload(const OlmParties& p, std::string_view event_type, std::string_view content_json) {
  std::string out;
  // content_json is inserted unescaped, so it counts once, within the fixed part. The keys and
  // punctuation written by AppendOlmPayload come to 93 bytes, which 128 covers.
  out.reserve(Bound({p.sender, p.sender_ed25519, p.recipient, p.recipient_ed25519, event_type},
                    content_json.size() + 128));
  AppendOlmPayload(out, p, event_type, content_json);
  return Secret(std::move(out));
}

Secret RoomKeyPayload(const OlmParties& p, const RoomKey& key) {
  std::string content;
  content.reserve(Bound({key.room_id, key.session_id, key.session_key}, 128));
  content += "{\"algorithm\":\"m.megolm.v1.aes-sha2\"";
  json::AppendMember(content, "room_id", key.room_id);
  json::AppendMember(content, "session_id", key.session_id);
  json::AppendMember(content, "session_key", key.session_key);
  content += '}';
  // From here the session key's text is wiped on return. OlmPayload copies the view into its own
  // buffer before `c` is destroyed.
  Secret c(std::move(content));
  return OlmPayload(p, "m.room_key", c.view());
}

std::string OlmEncryptedContent(std::string_view sender_curve25519,
                                std::string_view recipient_curve25519, const OlmMessage& message) {
  std::string out;
  out.reserve(message.body.size() + 2 * (sender_curve25519.size() + recipient_curve25519.size()) +
              120);
  out += "{\"algorithm\":\"m.olm.v1.curve25519-aes-sha2\",\"ciphertext\":{";
  json::AppendString(out, recipient_curve25519);
  out += ":{";
  json::AppendMember(out, "body", message.body);
  out += ",\"type\":";
  // Written as a JSON number without quotes: 0 for a pre-key message, 1 for any other.
  out += message.type == OlmMessageType::kPreKey ? '0' : '1';
  out += "}}";
  json::AppendMember(out, "sender_key", sender_curve25519);
  out += '}';
  return out;
}

Result<json::Value> DeviceKeys(Account& account, std::string_view user_id,
                               std::string_view device_id) {
  const IdentityKeys& ids = account.identity_keys();
  json::Value algorithms = json::Value::Array();
  algorithms.items().push_back(Str(kOlmAlgorithm));
  algorithms.items().push_back(Str(kMegolmAlgorithm));
  // Obj takes its keys as string_views, so these strings are named locals that outlive the call.
  // `ed_id` serves twice, as the name of the public key and as the key ID of the signature, which
  // lets a verifier find one from the other.
  std::string curve_id = "curve25519:" + std::string(device_id);
  std::string ed_id = "ed25519:" + std::string(device_id);
  json::Value keys = Obj({{curve_id, Str(ids.curve25519)}, {ed_id, Str(ids.ed25519)}});
  json::Value o = Obj({{"algorithms", std::move(algorithms)},
                       {"device_id", Str(device_id)},
                       {"keys", std::move(keys)},
                       {"user_id", Str(user_id)}});
  if (Result<void> r = SignJson(o, user_id, ed_id, account); !r) return r.error();
  return o;
}

Result<json::Value> SignedOneTimeKeys(Account& account, std::string_view user_id,
                                      std::string_view device_id,
                                      const std::vector<OneTimeKey>& keys, bool fallback) {
  std::string ed_id = "ed25519:" + std::string(device_id);
  json::Value all = json::Value::Object();
  for (const OneTimeKey& k : keys) {
    json::Value one = Obj({{"key", Str(k.key)}});
    // Must come before SignJson, so that the signature covers the fallback mark too.
    if (fallback) one.members().emplace_back("fallback", json::Value::Bool(true));
    if (Result<void> r = SignJson(one, user_id, ed_id, account); !r) return r.error();
    // A key with ID AAAAAQ is filed under signed_curve25519:AAAAAQ. An empty `keys` gives an empty
    // object, and one failed signature drops the whole batch.
    all.members().emplace_back("signed_curve25519:" + k.key_id, std::move(one));
  }
  return all;
}

json::Value CrossSigningKey(std::string_view user_id, std::string_view usage,
                            std::string_view public_key) {
  json::Value usages = json::Value::Array();
  usages.items().push_back(Str(usage));
  // The joined key name is a temporary that lives until the end of this statement, by which time
  // Obj has copied it.
  return Obj({{"keys", Obj({{"ed25519:" + std::string(public_key), Str(public_key)}})},
              {"usage", std::move(usages)},
              {"user_id", Str(user_id)}});
}

}  // namespace pelorin::crypto
