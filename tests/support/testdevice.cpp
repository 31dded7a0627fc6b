/*
 * Plays a Matrix device with end-to-end encryption on top of libolm, so that tests can check what
 * a sender encrypted. DeviceKeys and the one-time keys give a sender what it needs to open an Olm
 * session. ReceiveToDevice decrypts such Olm messages and stores the Megolm session of each
 * accepted room key, which DecryptRoomEvent needs before it can read that session's events. A
 * message that is refused comes back as a Received with `error` set, while a failure to create the
 * account or its keys throws. The libolm objects live in malloc'ed blocks that the device clears
 * and frees itself.
 */
#include "support/testdevice.h"

#include <olm/olm.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <stdexcept>

namespace pelorin::testing {
namespace {

// The value that libolm's functions return in place of a length or count when they fail; the
// reason is then read from the object's last_error function.
const size_t kOlmError = olm_error();

Received Refuse(std::string why) {
  Received r;
  r.error = std::move(why);
  return r;
}

std::string Random(size_t n) {
  std::string r(n, '\0');
  // A length of 0 needs no random bytes and gives an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(r.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return r;
}

OlmAccount* Account(void* m) { return static_cast<OlmAccount*>(m); }
OlmSession* Session(void* m) { return static_cast<OlmSession*>(m); }
OlmInboundGroupSession* Group(void* m) { return static_cast<OlmInboundGroupSession*>(m); }

// libolm builds its objects in memory that the caller supplies and returns that same address, so
// the pointer can later go to free.
void* NewSession() { return olm_session(std::malloc(olm_session_size())); }
void FreeSession(void* s) {
  // Clearing wipes the key material but does not release the block, so both steps are needed, in
  // this order.
  olm_clear_session(Session(s));
  std::free(s);
}

// Callers must tell failure by `error`, not by an empty result, since an empty plaintext is
// possible.
std::string SessionDecrypt(OlmSession* s, size_t type, const std::string& body, std::string& error) {
  // libolm decodes the base64 message in place and so destroys its input. The length query gets a
  // copy of its own and the decryption another, and `body` stays intact for a caller that tries
  // several sessions.
  std::string probe = body;
  size_t max = olm_decrypt_max_plaintext_length(s, type, probe.data(), probe.size());
  if (max == kOlmError) {
    error = std::string("olm_decrypt_max_plaintext_length: ") + olm_session_last_error(s);
    return {};
  }
  std::string copy = body;
  std::string out(max, '\0');
  size_t n = olm_decrypt(s, type, copy.data(), copy.size(), out.data(), out.size());
  if (n == kOlmError) {
    error = std::string("olm_decrypt: ") + olm_session_last_error(s);
    return {};
  }
  // `max` is only an upper bound; olm_decrypt returns the true length.
  out.resize(n);
  return out;
}

// The object as Matrix signs it: without "signatures" and "unsigned", keys sorted, compact.
std::string SignedText(nlohmann::json object) {
  // The parameter is a copy, so the caller's object keeps its fields. nlohmann's default object
  // sorts its keys and dump() without arguments adds no white space, which gives the form that the
  // signature covers.
  object.erase("signatures");
  object.erase("unsigned");
  return object.dump();
}

// `count` fresh one-time keys of the account, marked published: libolm's {id: key} object.
nlohmann::json NewOneTimeKeys(OlmAccount* a, size_t count) {
  std::string random = Random(olm_account_generate_one_time_keys_random_length(a, count));
  if (olm_account_generate_one_time_keys(a, count, random.data(), random.size()) == kOlmError)
    throw std::runtime_error(olm_account_last_error(a));
  std::string keys(olm_account_one_time_keys_length(a), '\0');
  // The string is sized by the length query first, then cut to what was written.
  keys.resize(olm_account_one_time_keys(a, keys.data(), keys.size()));
  // libolm lists only unpublished keys, so without this the next call would return these again.
  // The private halves stay in the account until a session uses them.
  olm_account_mark_keys_as_published(a);
  return nlohmann::json::parse(keys)["curve25519"];
}

std::string Sign(OlmAccount* a, const std::string& text) {
  std::string sig(olm_account_signature_length(a), '\0');
  // An Ed25519 signature has 64 bytes, which is 86 characters of unpadded base64.
  sig.resize(olm_account_sign(a, text.data(), text.size(), sig.data(), sig.size()));
  return sig;
}

}  // namespace

TestDevice::TestDevice(std::string user_id, std::string device_id)
    : user_id_(std::move(user_id)), device_id_(std::move(device_id)) {
  account_ = olm_account(std::malloc(olm_account_size()));
  // libolm draws no randomness itself: the caller asks how much is needed and passes it in.
  std::string random = Random(olm_create_account_random_length(Account(account_)));
  if (olm_create_account(Account(account_), random.data(), random.size()) == kOlmError)
    throw std::runtime_error(olm_account_last_error(Account(account_)));
  std::string keys(olm_account_identity_keys_length(Account(account_)), '\0');
  keys.resize(olm_account_identity_keys(Account(account_), keys.data(), keys.size()));
  // The account gives its two public identity keys as JSON. Curve25519 identifies the device in
  // Olm sessions, Ed25519 checks its signatures.
  nlohmann::json ids = nlohmann::json::parse(keys);
  curve25519_ = ids["curve25519"];
  ed25519_ = ids["ed25519"];
}

TestDevice::~TestDevice() {
  // The maps hold plain pointers, so their destructors would free nothing of the sessions.
  for (auto& [key, s] : olm_sessions_) FreeSession(s);
  for (auto& [id, g] : group_sessions_) {
    olm_clear_inbound_group_session(Group(g.memory));
    std::free(g.memory);
  }
  olm_clear_account(Account(account_));
  std::free(account_);
}


std::pair<std::string, std::string> TestDevice::ClaimOneTimeKey() {
  nlohmann::json otk = NewOneTimeKeys(Account(account_), 1);
  // Exactly one key was asked for, so the first entry is the new one.
  auto it = otk.begin();
  return {it.key(), it.value().get<std::string>()};
}

nlohmann::json TestDevice::SignedOneTimeKeys(size_t count) {
  nlohmann::json out = nlohmann::json::object();
  nlohmann::json keys = NewOneTimeKeys(Account(account_), count);
  for (auto& [id, key] : keys.items()) {
    nlohmann::json one = {{"key", key}};
    // Since C++17 the right side of an assignment is evaluated first, so one.dump() is still just
    // {"key":"..."}. Were "signatures" created before it, the signature would cover that member
    // too and a verifier, who removes it, would reject the key.
    one["signatures"][user_id_]["ed25519:" + device_id_] = Sign(Account(account_), one.dump());
    out["signed_curve25519:" + id] = one;
  }
  return out;
}

nlohmann::json TestDevice::DeviceKeys() {
  nlohmann::json o = {
      {"user_id", user_id_},
      {"device_id", device_id_},
      {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
      {"keys", {{"curve25519:" + device_id_, curve25519_}, {"ed25519:" + device_id_, ed25519_}}}};
  // SignedText drops "signatures" by itself, so signing `o` again would give the same text.
  o["signatures"][user_id_]["ed25519:" + device_id_] = Sign(Account(account_), SignedText(o));
  return o;
}

Received TestDevice::ReceiveToDevice(const std::string& sender, const std::string& sender_ed25519,
                                     const std::string& content_json) {
  Received r;
  // With exceptions turned off, bad JSON gives a discarded value, which becomes a refusal here
  // instead of a throw.
  nlohmann::json c = nlohmann::json::parse(content_json, nullptr, false);
  if (c.is_discarded() || !c.is_object()) return Refuse("content is not a JSON object");
  if (c.value("algorithm", "") != "m.olm.v1.curve25519-aes-sha2") return Refuse("not an Olm message");
  std::string sender_key = c.value("sender_key", "");
  // One message can carry ciphertexts for several devices, each under the recipient's Curve25519
  // key.
  if (!c.contains("ciphertext") || !c["ciphertext"].contains(curve25519_))
    return Refuse("no ciphertext for this device");
  const nlohmann::json& m = c["ciphertext"][curve25519_];
  if (!m.contains("type") || !m["type"].is_number_integer() || !m.contains("body") ||
      !m["body"].is_string())
    return Refuse("malformed ciphertext entry");
  auto type = m["type"].get<size_t>();
  std::string body = m["body"];

  std::string plaintext, error;
  bool decrypted = false;
  // An existing session with the sender first: for a pre-key message, the one it was made for.
  auto [from, to] = olm_sessions_.equal_range(sender_key);
  for (auto it = from; it != to && !decrypted; ++it) {
    OlmSession* s = Session(it->second);
    // A pre-key message carries the data of the session it belongs to, so sessions that do not
    // match are passed over. Normal messages have no such mark, and each session with the sender
    // is tried in turn.
    if (type == OLM_MESSAGE_TYPE_PRE_KEY) {
      std::string probe = body;
      if (olm_matches_inbound_session_from(s, sender_key.data(), sender_key.size(), probe.data(),
                                           probe.size()) != 1)
        continue;
    }
    std::string e;
    plaintext = SessionDecrypt(s, type, body, e);
    decrypted = e.empty();
    // With several sessions, the error of the last one tried is what gets reported.
    if (!decrypted) error = e;
  }
  if (!decrypted) {
    // Only a pre-key message holds what is needed to set up a new session, so a normal one ends
    // here.
    if (type != OLM_MESSAGE_TYPE_PRE_KEY)
      return Refuse(error.empty() ? "no Olm session with the sender" : error);
    void* s = NewSession();
    std::string copy = body;
    // Looks up the one-time key that the message names in the account. If an earlier session has
    // used that key up, this fails, and so a repeated pre-key message cannot open a second
    // session.
    if (olm_create_inbound_session_from(Session(s), Account(account_), sender_key.data(),
                                        sender_key.size(), copy.data(), copy.size()) == kOlmError) {
      std::string e = std::string("olm_create_inbound_session_from: ") +
                      olm_session_last_error(Session(s));
      FreeSession(s);
      return Refuse(e);
    }
    // A one-time key serves a single session. It is removed before the decryption, so it is spent
    // even if that fails.
    olm_remove_one_time_keys(Account(account_), Session(s));
    std::string e;
    plaintext = SessionDecrypt(Session(s), type, body, e);
    if (!e.empty()) {
      FreeSession(s);
      return Refuse(e);
    }
    // Only a session that has decrypted a message is kept. The map owns it from here, and the
    // destructor frees it.
    olm_sessions_.emplace(sender_key, s);
  }

  r.payload = nlohmann::json::parse(plaintext, nullptr, false);
  if (r.payload.is_discarded() || !r.payload.is_object()) return Refuse("payload is not a JSON object");
  const nlohmann::json& p = r.payload;
  // Olm vouches only for the Curve25519 keys at both ends. These fields inside the ciphertext tie
  // the message to users and Ed25519 keys, so a message passed on under another name or meant for
  // another device is refused.
  if (p.value("sender", "") != sender) return Refuse("payload names another sender");
  if (p.value("recipient", "") != user_id_) return Refuse("payload names another recipient");
  if (!p.contains("recipient_keys") || p["recipient_keys"].value("ed25519", "") != ed25519_)
    return Refuse("payload is for another device");
  if (!p.contains("keys") || p["keys"].value("ed25519", "") != sender_ed25519)
    return Refuse("payload is from another device");
  if (!p.contains("type") || !p.contains("content") || !p["content"].is_object())
    return Refuse("payload has no type or content");

  // Payloads of other types are returned as they are and change nothing in the group sessions.
  if (p["type"] == "m.room_key") {
    const nlohmann::json& k = p["content"];
    if (k.value("algorithm", "") != "m.megolm.v1.aes-sha2") return Refuse("room key of another kind");
    std::string session_key = k.value("session_key", "");
    std::string session_id = k.value("session_id", "");
    void* g = olm_inbound_group_session(std::malloc(olm_inbound_group_session_size()));
    std::string e;
    if (olm_init_inbound_group_session(Group(g),
                                       reinterpret_cast<const uint8_t*>(session_key.data()),
                                       session_key.size()) == kOlmError) {
      e = std::string("olm_init_inbound_group_session: ") +
          olm_inbound_group_session_last_error(Group(g));
    } else {
      std::string id(olm_inbound_group_session_id_length(Group(g)), '\0');
      id.resize(olm_inbound_group_session_id(Group(g), reinterpret_cast<uint8_t*>(id.data()),
                                             id.size()));
      // The id follows from the key itself, so a mismatch means that the sender announced the
      // wrong one. The check makes sure that an entry of group_sessions_ is filed under its
      // session's real id.
      if (id != session_id) e = "room key's session_id is not its key's";
    }
    if (!e.empty()) {
      olm_clear_inbound_group_session(Group(g));
      std::free(g);
      return Refuse(e);
    }
    // A room key that arrives again replaces the old session. emplace leaves an existing entry
    // alone, so without the erase the new session would be lost and its memory never freed.
    auto old = group_sessions_.find(session_id);
    if (old != group_sessions_.end()) {
      olm_clear_inbound_group_session(Group(old->second.memory));
      std::free(old->second.memory);
      group_sessions_.erase(old);
    }
    // The room and the sender's key are stored along with the session, because DecryptRoomEvent
    // compares both with the event.
    group_sessions_.emplace(session_id, GroupSession{k.value("room_id", ""), sender_key, g});
  }
  return r;
}

Received TestDevice::DecryptRoomEvent(const std::string& room_id, const std::string& content_json) {
  Received r;
  nlohmann::json c = nlohmann::json::parse(content_json, nullptr, false);
  if (c.is_discarded() || !c.is_object()) return Refuse("content is not a JSON object");
  if (c.value("algorithm", "") != "m.megolm.v1.aes-sha2") return Refuse("not a Megolm event");
  auto it = group_sessions_.find(c.value("session_id", ""));
  if (it == group_sessions_.end()) return Refuse("unknown session");
  // A Megolm session belongs to one room, so an event sent elsewhere under its id is refused
  // before any decryption.
  if (it->second.room_id != room_id) return Refuse("session is for another room");
  if (c.value("sender_key", "") != it->second.sender_key)
    return Refuse("sender_key is not the room key's sender");
  OlmInboundGroupSession* g = Group(it->second.memory);
  std::string ct = c.value("ciphertext", "");
  // The length query destroys its input, as with Olm, so it works on a copy. The decryption may
  // then use up `ct`, which is local.
  std::string probe = ct;
  size_t max = olm_group_decrypt_max_plaintext_length(g, reinterpret_cast<uint8_t*>(probe.data()),
                                                      probe.size());
  if (max == kOlmError)
    return Refuse(std::string("olm_group_decrypt_max_plaintext_length: ") +
            olm_inbound_group_session_last_error(g));
  std::string out(max, '\0');
  // Also writes the message's index in the ratchet to r.message_index. The session can decrypt one
  // event more than once, and an index seen twice is how a test can notice a repeat.
  size_t n = olm_group_decrypt(g, reinterpret_cast<uint8_t*>(ct.data()), ct.size(),
                               reinterpret_cast<uint8_t*>(out.data()), out.size(),
                               &r.message_index);
  if (n == kOlmError)
    return Refuse(std::string("olm_group_decrypt: ") + olm_inbound_group_session_last_error(g));
  out.resize(n);
  r.payload = nlohmann::json::parse(out, nullptr, false);
  if (r.payload.is_discarded() || !r.payload.is_object()) return Refuse("payload is not a JSON object");
  // The room id inside the ciphertext was written by the sender, so this also catches an event
  // that was moved to another room.
  if (r.payload.value("room_id", "") != room_id) return Refuse("payload names another room");
  return r;
}

bool TestDevice::HasRoomSession(const std::string& session_id) const {
  return group_sessions_.count(session_id) != 0;
}

// Returns an empty string when the signature holds, otherwise the reason that it does not.
std::string TestDevice::VerifySignature(const nlohmann::json& object, const std::string& entity,
                                        const std::string& key_id, const std::string& public_key) {
  if (!object.contains("signatures") || !object["signatures"].contains(entity) ||
      !object["signatures"][entity].contains(key_id))
    return "no signature by " + entity + " with " + key_id;
  // Has to be a copy: olm_ed25519_verify decodes the signature in place, and `object` is const.
  std::string sig = object["signatures"][entity][key_id];
  std::string text = SignedText(object);
  void* u = olm_utility(std::malloc(olm_utility_size()));
  std::string error;
  if (olm_ed25519_verify(static_cast<OlmUtility*>(u), public_key.data(), public_key.size(),
                         text.data(), text.size(), sig.data(), sig.size()) == kOlmError)
    error = std::string("olm_ed25519_verify: ") +
            olm_utility_last_error(static_cast<OlmUtility*>(u));
  // Reached after success and failure alike. The error text was copied into `error` before, as it
  // must not be read from the utility once that is cleared.
  olm_clear_utility(static_cast<OlmUtility*>(u));
  std::free(u);
  return error;
}

}  // namespace pelorin::testing
