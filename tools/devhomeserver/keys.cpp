// End-to-end encryption support as Synapse 1.67 answers it: device keys, one-time and fallback
// keys, cross-signing keys (their upload behind user-interactive password auth), signatures, and
// to-device messages. It checks the signatures Synapse checks (those of cross-signing keys and of
// uploaded signatures), not those of device and one-time keys, which only clients check.
#include <algorithm>

#include "homeserver.h"
#include "signing.h"

namespace devhs {

namespace {

// Both maps are searched with find, so asking about an unknown user or device gives null and
// leaves no empty entry behind. The pointer leads into the state itself: Claim removes keys
// through it and ToDeviceEvents empties the inbox through it.
Device* FindDevice(State& s, const std::string& user, const std::string& device) {
  auto u = s.users.find(user);
  if (u == s.users.end()) return nullptr;
  auto d = u->second.devices.find(device);
  return d == u->second.devices.end() ? nullptr : &d->second;
}

// Unlike FindDevice this makes the user and the device when they are absent, so a first key upload
// has somewhere to go. The ID is written each time because a freshly made entry does not carry it.
Device& OwnDevice(State& s, const Caller& c) {
  Device& d = s.users[c.user].devices[c.device];
  d.id = c.device;
  return d;
}

// signed_curve25519 starts at 0 so that it is named even when no such key is left; a real count
// then replaces it. Two keys "signed_curve25519:A" and "signed_curve25519:B" give
// {"signed_curve25519": 2}.
Value Counts(const Device& d) {
  Value counts = Obj({{"signed_curve25519", Int(0)}});
  std::map<std::string, long> n;
  // The algorithm is the part of the key ID before the first colon. In an ID without a colon, find
  // gives npos and the whole ID counts as the algorithm.
  for (const auto& [id, key] : d.one_time_keys) ++n[id.substr(0, id.find(':'))];
  for (const auto& [alg, count] : n) Set(counts, alg, Int(count));
  return counts;
}

// Adds the signatures of `signed_` to those of `target`.
void MergeSignatures(Value& target, const Value& signed_) {
  const Value* add = Member(signed_, "signatures");
  if (add == nullptr || !add->is_object()) return;
  Value* have = Member(target, "signatures");
  // A missing or non-object member is replaced by an empty object, and the pointer is then fetched
  // again, since the old one was null or led to the replaced value. The same is done for each
  // signer below.
  if (have == nullptr || !have->is_object()) {
    Set(target, "signatures", Obj());
    have = Member(target, "signatures");
  }
  for (const auto& [signer, sigs] : add->members()) {
    Value* mine = Member(*have, signer);
    if (mine == nullptr || !mine->is_object()) {
      Set(*have, signer, Obj());
      mine = Member(*have, signer);
    }
    // Set replaces a signature of the same key ID, so sending a signature twice does not double
    // it, and signatures by other keys or signers stay.
    for (const auto& [key_id, sig] : sigs.members()) Set(*mine, key_id, sig);
  }
}

// The three sections, device keys, one-time keys and fallback keys, are each optional and handled
// in that order. The answer's counts are taken at the end, so they include what this request
// added.
Answer Upload(State& s, const Request& req, const Caller& c) {
  auto doc = pelorin::json::Parse(req.body());
  if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Content not JSON.");
  Device& d = OwnDevice(s, c);
  if (const Value* keys = doc->find("device_keys"); keys != nullptr && keys->is_object()) {
    if (Text(*keys, "user_id") != c.user || Text(*keys, "device_id") != c.device)
      return MatrixError(400, "M_UNKNOWN", "Can only upload keys for the current user and device");
    // The stored and the new keys are compared as written text. Sending the same text again
    // changes nothing and notes no device change, which would otherwise show up in the device
    // lists of users sharing a room.
    if (!d.keys || Dump(*d.keys) != Dump(*keys)) {
      d.keys = *keys;
      NoteDeviceChange(s, c.user);
    }
  }
  if (const Value* otks = doc->find("one_time_keys"); otks != nullptr && otks->is_object()) {
    for (const auto& [id, key] : otks->members()) {  // check all before storing any
      auto old = d.one_time_keys.find(id);
      // An ID that is already held is accepted again if its key reads the same, so a repeated
      // upload succeeds. Claim erases the keys it hands out, so the ID of a claimed key is no
      // longer found here.
      if (old != d.one_time_keys.end() && Dump(old->second) != Dump(key))
        return MatrixError(400, "M_UNKNOWN",
                           "One time key " + id + " already exists. Old key: " + Dump(old->second) +
                               "; new key: " + Dump(key));
    }
    for (const auto& [id, key] : otks->members()) d.one_time_keys[id] = key;
  }
  const Value* fallback = doc->find("fallback_keys");
  // The unstable name is looked at only when the stable one is absent; with both present the
  // stable one wins.
  if (fallback == nullptr) fallback = doc->find("org.matrix.msc2732.fallback_keys");
  if (fallback != nullptr && fallback->is_object()) {
    for (const auto& [id, key] : fallback->members()) {
      std::string alg = id.substr(0, id.find(':'));
      // There is one fallback key per algorithm, so a new one replaces the old and starts as
      // unused. For an algorithm seen for the first time this makes an empty entry, which the next
      // lines fill.
      FallbackKey& f = d.fallback_keys[alg];
      if (f.id == id && Dump(f.key) == Dump(key)) continue;  // the same key again stays used
      f = {id, key, false};
    }
  }
  return Json(Obj({{"one_time_key_counts", Counts(d)}}));
}

// Synapse names the device in unsigned only when it has a display name.
Value WithDisplayName(const Device& d) {
  // The device must have uploaded keys, as the optional is read unchecked; QueryKeys tests d.keys
  // first. The work is done on a copy, and "unsigned" is replaced as a whole, so what the client
  // uploaded under that name is not served and the stored keys stay as they were.
  Value keys = *d.keys;
  Value extra = Obj();
  if (!d.display_name.empty()) Set(extra, "device_display_name", Str(d.display_name));
  Set(keys, "unsigned", std::move(extra));
  return keys;
}

// Builds one answer from four maps keyed by user. A user the server does not know gets an empty
// device object and no entry under failures.
Answer QueryKeys(State& s, const Request& req, const Caller& c) {
  auto doc = pelorin::json::Parse(req.body());
  // A body that does not parse leaves this null as well, so it gets the same answer as a missing
  // device_keys.
  const Value* wanted = doc ? doc->find("device_keys") : nullptr;
  if (wanted == nullptr || !wanted->is_object())
    return MatrixError(400, "M_BAD_JSON", "device_keys must be an object");
  Value devices = Obj(), master = Obj(), self_signing = Obj(), user_signing = Obj();
  for (const auto& [user, list] : wanted->members()) {
    Value mine = Obj();
    auto u = s.users.find(user);
    if (u != s.users.end()) {
      // An empty list asks for all of the user's devices; otherwise just the named ones are given.
      // In both cases a device that has not uploaded keys is left out.
      std::vector<std::string> only;
      for (const Value& id : list.items())
        if (id.is_string()) only.push_back(id.text());
      for (const auto& [id, d] : u->second.devices)
        if (d.keys && (only.empty() || std::count(only.begin(), only.end(), id)))
          Set(mine, id, WithDisplayName(d));
      const auto& cs = u->second.cross_signing;
      if (auto k = cs.find("master"); k != cs.end()) Set(master, user, k->second);
      if (auto k = cs.find("self_signing"); k != cs.end()) Set(self_signing, user, k->second);
      // The user-signing key is shown to its owner alone, while the master and self-signing keys
      // go to whoever asks.
      if (auto k = cs.find("user_signing"); k != cs.end() && user == c.user)
        Set(user_signing, user, k->second);
    }
    Set(devices, user, std::move(mine));
  }
  Value out = Obj({{"device_keys", devices}, {"failures", Obj()}});
  if (!master.members().empty()) Set(out, "master_keys", master);
  if (!self_signing.members().empty()) Set(out, "self_signing_keys", self_signing);
  if (!user_signing.members().empty()) Set(out, "user_signing_keys", user_signing);
  return Json(out);
}

// Hands out at most one key for each device asked about. Unknown devices and devices with nothing
// to give are passed over without an error, so the claimer learns of them by their absence from
// the answer.
Answer Claim(State& s, const Request& req) {
  auto doc = pelorin::json::Parse(req.body());
  const Value* wanted = doc ? doc->find("one_time_keys") : nullptr;
  if (wanted == nullptr || !wanted->is_object())
    return MatrixError(400, "M_BAD_JSON", "one_time_keys must be an object");
  Value claimed = Obj();
  for (const auto& [user, devices] : wanted->members()) {
    Value per_user = Obj();
    for (const auto& [device, alg] : devices.members()) {
      Device* d = FindDevice(s, user, device);
      if (d == nullptr || !alg.is_string()) continue;
      // The colon belongs to the prefix, so that an algorithm whose name merely begins with the
      // wanted one does not match: "curve25519:" fits "curve25519:A" but not "curve25519x:A".
      std::string prefix = alg.text() + ":";
      auto otk = std::find_if(d->one_time_keys.begin(), d->one_time_keys.end(),
                              [&](const auto& k) { return k.first.rfind(prefix, 0) == 0; });
      if (otk != d->one_time_keys.end()) {
        // The key is copied into the answer before the erase, which ends the iterator. Erasing it
        // is what makes the key one-time: the next claim gets another one, or the fallback key.
        Set(per_user, device, Obj({{otk->first, otk->second}}));
        d->one_time_keys.erase(otk);
      } else if (auto f = d->fallback_keys.find(alg.text()); f != d->fallback_keys.end()) {
        // A fallback key stays in place and can be handed out again. Marking it used takes its
        // algorithm out of the unused list that AddKeyCounts sends, until Upload stores a
        // different key.
        f->second.used = true;
        Set(per_user, device, Obj({{f->second.id, f->second.key}}));
      }
    }
    if (!per_user.members().empty()) Set(claimed, user, std::move(per_user));
  }
  return Json(Obj({{"one_time_keys", claimed}, {"failures", Obj()}}));
}

// A cross-signing key's one "ed25519:<public key>": {key ID, public key}.
std::optional<std::pair<std::string, std::string>> SigningKeyOf(const Value* key) {
  // Takes null, so callers can pass the result of a lookup straight in. {"keys": {"ed25519:abc":
  // "abc"}} gives {"ed25519:abc", "abc"}; no keys, two keys, another algorithm or a value that is
  // no string give nothing.
  const Value* keys = key == nullptr ? nullptr : Member(*key, "keys");
  if (keys == nullptr || !keys->is_object() || keys->members().size() != 1) return std::nullopt;
  const auto& [id, pub] = keys->members()[0];
  if (id.rfind("ed25519:", 0) != 0 || !pub.is_string()) return std::nullopt;
  return std::pair{id, pub.text()};
}

// Checks what the key says of itself: whose it is and whether the wanted usage is among those it
// lists. Signatures are left to the caller.
bool KeyFor(const Value& key, const std::string& user, const std::string& usage) {
  const Value* usages = Member(key, "usage");
  if (Text(key, "user_id") != user || usages == nullptr) return false;
  for (const Value& u : usages->items())
    if (u.is_string() && u.text() == usage) return true;
  return false;
}

const Value* Stored(const User& u, const std::string& kind) {
  auto it = u.cross_signing.find(kind);
  return it == u.cross_signing.end() ? nullptr : &it->second;
}

// As Synapse: the master key must be one ed25519 key; the self-signing and user-signing keys
// must carry the master key's signature.
Answer UploadSigningKeys(State& s, const Request& req, const Caller& c) {
  auto doc = pelorin::json::Parse(req.body());
  if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Content not JSON.");
  // This comes before the first change to the state, so a request refused here leaves the user's
  // keys as they were.
  if (std::optional<Answer> refused = CheckPassword(s, *doc, c)) return *refused;
  User& u = s.users[c.user];
  const Value* master = doc->find("master_key");
  if (master != nullptr && !KeyFor(*master, c.user, "master"))
    return MatrixError(400, "M_INVALID_PARAM", "Invalid master key");
  // Without a master key in the request the stored one is used, so a client can replace just its
  // self-signing or user-signing key later.
  if (master == nullptr) master = Stored(u, "master");
  if (master == nullptr) return MatrixError(400, "M_MISSING_PARAM", "No master key available");
  std::optional<std::pair<std::string, std::string>> master_key = SigningKeyOf(master);
  if (!master_key) return MatrixError(400, "M_INVALID_PARAM", "Invalid master key");
  // Both keys are checked before either is stored, so a bad second key does not leave the first
  // one changed. "self_signing" is read from the member "self_signing_key" and kept under
  // "self_signing".
  for (const char* kind : {"self_signing", "user_signing"}) {
    const Value* key = doc->find(std::string(kind) + "_key");
    if (key == nullptr) continue;
    if (!KeyFor(*key, c.user, kind))
      return MatrixError(400, "M_INVALID_PARAM", std::string("Invalid ") + kind + " key");
    if (!CheckSignature(*key, c.user, master_key->first, master_key->second).empty())
      return MatrixError(400, "M_INVALID_SIGNATURE",
                         std::string("Invalid signature on ") + kind + " key");
  }
  // When the request has no master key, master points at the very entry assigned on the next line,
  // so the value is copied out first.
  Value chosen_master = *master;
  u.cross_signing["master"] = std::move(chosen_master);
  for (const char* kind : {"self_signing", "user_signing"})
    if (const Value* key = doc->find(std::string(kind) + "_key")) u.cross_signing[kind] = *key;
  NoteDeviceChange(s, c.user);
  return {200, "{}"};
}

// Why one key was not accepted. UploadSignatures turns it into an entry under failures instead of
// refusing the whole request.
struct Refusal {
  long status;
  const char* errcode;
  std::string message;
};

// Checks one signed key of /keys/signatures/upload as Synapse does and says where it goes: the
// signed object must be the stored one, and signed by the key that may sign it (a device of the
// user for the user's master key, the self-signing key for a device, the signer's user-signing
// key for another user's master key). Sets `target` and the signatures to add to it.
std::optional<Refusal> CheckSigned(State& s, const Caller& c, const std::string& user,
                                   const std::string& key_id, const Value& signed_, Value*& target,
                                   Value& add) {
  auto u = s.users.find(user);
  if (u == s.users.end()) return Refusal{404, "M_NOT_FOUND", "Unknown user"};
  // The count keeps operator[] from making an empty master entry. A changeable pointer is needed
  // because the caller adds signatures through it.
  Value* master =
      u->second.cross_signing.count("master") ? &u->second.cross_signing["master"] : nullptr;
  std::optional<std::pair<std::string, std::string>> master_key = SigningKeyOf(master);
  // A master key is named in the request by its bare public key, a device by its ID. With the keys
  // {"ed25519:abc": "abc"} the key ID "abc" means the master key.
  bool is_master = master_key && master_key->second == key_id;
  if (user != c.user) {  // another user's master key, signed with our user-signing key
    auto signing = SigningKeyOf(Stored(s.users[c.user], "user_signing"));
    if (!signing) return Refusal{404, "M_NOT_FOUND", "No user-signing key"};
    if (!is_master) return Refusal{404, "M_NOT_FOUND", "Signing key not found"};
    target = master;
    std::string why = CheckSignature(signed_, c.user, signing->first, signing->second);
    if (!why.empty()) return Refusal{400, "M_INVALID_SIGNATURE", why};
    // Just our own user-signing signature is taken over; others in the request are ignored. The
    // unchecked read of the path relies on the signature check above having passed.
    add = Obj({{c.user,
                Obj({{signing->first, *Path(signed_, {"signatures", c.user, signing->first})}})}});
  } else if (is_master) {  // our master key, signed by one of our devices
    target = master;
    const Value* sigs = Path(signed_, {"signatures", user});
    add = Obj({{user, Obj()}});
    for (const auto& [sig_id, sig] :
         sigs == nullptr ? std::vector<std::pair<std::string, Value>>{} : sigs->members()) {
      // The master key's signature on itself is no device's signature, so it is skipped rather
      // than looked up as one.
      if (sig_id == master_key->first) continue;
      // "ed25519:DEV" leads to the device "DEV". Without a colon, npos + 1 wraps to 0 and the
      // whole ID is looked up.
      auto d = u->second.devices.find(sig_id.substr(sig_id.find(':') + 1));
      const Value* pub = d == u->second.devices.end() || !d->second.keys
                             ? nullptr
                             : Path(*d->second.keys, {"keys", sig_id});
      // A single signature by an unknown device, or by one without that key, refuses the master
      // key as a whole, including signatures already gathered in add.
      if (pub == nullptr || !pub->is_string())
        return Refusal{400, "M_INVALID_SIGNATURE", "Invalid signature"};
      std::string why = CheckSignature(signed_, user, sig_id, pub->text());
      if (!why.empty()) return Refusal{400, "M_INVALID_SIGNATURE", why};
      Set(*Member(add, user), sig_id, sig);
    }
  } else {  // one of our devices, signed with our self-signing key
    auto d = u->second.devices.find(key_id);
    if (d == u->second.devices.end() || !d->second.keys)
      return Refusal{404, "M_NOT_FOUND", "Unknown device"};
    auto signing = SigningKeyOf(Stored(u->second, "self_signing"));
    if (!signing) return Refusal{404, "M_NOT_FOUND", "No self-signing key"};
    // The target is the device's stored key object itself, so a merged signature is served by the
    // next QueryKeys.
    target = &*d->second.keys;
    std::string why = CheckSignature(signed_, user, signing->first, signing->second);
    if (!why.empty()) return Refusal{400, "M_INVALID_SIGNATURE", why};
    add = Obj(
        {{user, Obj({{signing->first, *Path(signed_, {"signatures", user, signing->first})}})}});
  }
  // Signatures are added to the stored object, so the signed one must say the same. The canonical
  // form makes the order of members irrelevant to the comparison.
  if (CanonicalJson(signed_) != CanonicalJson(*target))
    return Refusal{400, "M_INVALID_SIGNATURE", "Key does not match"};
  return std::nullopt;
}

// Each key is judged by itself: the good ones are merged at once, and the others are listed under
// failures by user and key ID.
Answer UploadSignatures(State& s, const Request& req, const Caller& c) {
  auto doc = pelorin::json::Parse(req.body());
  if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Content not JSON.");
  Value failures = Obj();
  bool changed = false;
  for (const auto& [user, keys] : doc->members()) {
    for (const auto& [key_id, signed_] : keys.members()) {
      Value* target = nullptr;
      Value add;
      if (std::optional<Refusal> no = CheckSigned(s, c, user, key_id, signed_, target, add)) {
        if (Member(failures, user) == nullptr) Set(failures, user, Obj());
        Set(*Member(failures, user), key_id,
            Obj({{"status", Int(no->status)},
                 {"errcode", Str(no->errcode)},
                 {"message", Str(no->message)}}));
        continue;
      }
      // The new signatures are wrapped in a "signatures" member because that is the shape
      // MergeSignatures reads.
      MergeSignatures(*target, Obj({{"signatures", add}}));
      changed = true;
    }
  }
  // One note after the loop covers the whole request, however many keys were signed; it is made
  // under the caller's name.
  if (changed) NoteDeviceChange(s, c.user);
  return Json(Obj({{"failures", failures}}));
}

Answer SendToDevice(State& s, const Request& req, const Route& r, const Caller& c) {
  auto doc = pelorin::json::Parse(req.body());
  const Value* messages = doc ? doc->find("messages") : nullptr;
  if (messages == nullptr || !messages->is_object())
    return MatrixError(400, "M_BAD_JSON", "messages must be an object");
  // The sender, the sending device, the event type and the transaction ID together name a request.
  // A repeat fails to insert and is answered without delivering again. The body is checked first,
  // so a malformed one does not use up the transaction.
  if (!s.to_device_txns.insert(c.user + "\n" + c.device + "\n" + r.p[1] + "\n" + r.p[2]).second)
    return {200, "{}"};
  for (const auto& [user, devices] : messages->members()) {
    auto u = s.users.find(user);
    if (u == s.users.end()) continue;
    for (const auto& [device, content] : devices.members()) {
      for (auto& [id, d] : u->second.devices) {
        if (device != "*" && device != id) continue;
        // Each delivered copy takes its own position from the counter that sync tokens use: at
        // position 7, a message to two devices is stored at 8 and 9. ToDeviceEvents compares these
        // with the token to tell what has arrived.
        d.inbox.push_back(
            {++s.pos, Obj({{"type", Str(r.p[1])}, {"sender", Str(c.user)}, {"content", content}})});
      }
    }
  }
  return {200, "{}"};
}

}  // namespace

// A caller without a device entry is answered from an empty device, with a count of 0 and no
// unused fallback keys. The state is not changed by asking.
void AddKeyCounts(const State& s, const Caller& c, Value& response) {
  static const Device none;
  const Device* d = &none;
  if (auto u = s.users.find(c.user); u != s.users.end())
    if (auto it = u->second.devices.find(c.device); it != u->second.devices.end()) d = &it->second;
  Set(response, "device_one_time_keys_count", Counts(*d));
  Value unused = Arr();
  for (const auto& [alg, f] : d->fallback_keys)
    if (!f.used) unused.items().push_back(Str(alg));
  Set(response, "org.matrix.msc2732.device_unused_fallback_key_types", unused);
  Set(response, "device_unused_fallback_key_types", unused);
}

// A since token says that the client has what came up to it, so those messages are dropped and the
// rest are returned, again and again until a later token covers them. With messages at 5 and 8 and
// since 6, the first goes and the second is returned. The positions rise through the inbox, so
// looking at its front is enough.
Value ToDeviceEvents(State& s, const Caller& c, std::optional<long> since) {
  Value out = Arr();
  Device* d = FindDevice(s, c.user, c.device);
  if (d == nullptr) return out;
  while (since && !d->inbox.empty() && d->inbox.front().pos <= *since) d->inbox.pop_front();
  for (const ToDevice& m : d->inbox) out.items().push_back(m.event);
  return out;
}

// Picks the handler by method and path; nothing means that the request is none of these. The
// cross-signing upload is matched ahead of the Release test because it is taken under v3 alone.
std::optional<Answer> Keys(State& s, const Request& req, const Route& r, const Caller& c) {
  if (r.version == "v3" && r.Is("POST", {"keys", "device_signing", "upload"}))
    return UploadSigningKeys(s, req, c);
  if (!r.Release()) return std::nullopt;
  if (r.Is("POST", {"keys", "upload"})) return Upload(s, req, c);
  if (r.Is("POST", {"keys", "query"})) return QueryKeys(s, req, c);
  if (r.Is("POST", {"keys", "claim"})) return Claim(s, req);
  if (r.Is("POST", {"keys", "signatures", "upload"})) return UploadSignatures(s, req, c);
  if (r.Is("PUT", {"sendToDevice", "*", "*"})) return SendToDevice(s, req, r, c);
  return std::nullopt;
}

}  // namespace devhs
