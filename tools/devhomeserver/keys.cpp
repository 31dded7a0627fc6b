// End-to-end encryption support as Synapse 1.67 answers it: device keys, one-time and fallback
// keys, cross-signing keys (their upload behind user-interactive password auth), signatures, and
// to-device messages. The homeserver only keeps and hands out what clients upload; it checks no
// signature.
#include <algorithm>

#include "homeserver.h"

namespace devhs {

namespace {

Device* FindDevice(State& s, const std::string& user, const std::string& device) {
  auto u = s.users.find(user);
  if (u == s.users.end()) return nullptr;
  auto d = u->second.devices.find(device);
  return d == u->second.devices.end() ? nullptr : &d->second;
}

Device& OwnDevice(State& s, const Caller& c) {
  Device& d = s.users[c.user].devices[c.device];
  d.id = c.device;
  return d;
}

Value Counts(const Device& d) {
  Value counts = Obj({{"signed_curve25519", Int(0)}});
  std::map<std::string, long> n;
  for (const auto& [id, key] : d.one_time_keys) ++n[id.substr(0, id.find(':'))];
  for (const auto& [alg, count] : n) Set(counts, alg, Int(count));
  return counts;
}

// Adds the signatures of `signed_` to those of `target`.
void MergeSignatures(Value& target, const Value& signed_) {
  const Value* add = Member(signed_, "signatures");
  if (add == nullptr || !add->is_object()) return;
  Value* have = Member(target, "signatures");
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
    for (const auto& [key_id, sig] : sigs.members()) Set(*mine, key_id, sig);
  }
}

Answer Upload(State& s, const Request& req, const Caller& c) {
  auto doc = pelorin::json::Parse(req.body());
  if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Content not JSON.");
  Device& d = OwnDevice(s, c);
  if (const Value* keys = doc->find("device_keys"); keys != nullptr && keys->is_object()) {
    if (Text(*keys, "user_id") != c.user || Text(*keys, "device_id") != c.device)
      return MatrixError(400, "M_UNKNOWN", "Can only upload keys for the current user and device");
    if (!d.keys || Dump(*d.keys) != Dump(*keys)) {
      d.keys = *keys;
      NoteDeviceChange(s, c.user);
    }
  }
  if (const Value* otks = doc->find("one_time_keys"); otks != nullptr && otks->is_object()) {
    for (const auto& [id, key] : otks->members()) {  // check all before storing any
      auto old = d.one_time_keys.find(id);
      if (old != d.one_time_keys.end() && Dump(old->second) != Dump(key))
        return MatrixError(400, "M_UNKNOWN",
                           "One time key " + id + " already exists. Old key: " + Dump(old->second) +
                               "; new key: " + Dump(key));
    }
    for (const auto& [id, key] : otks->members()) d.one_time_keys[id] = key;
  }
  const Value* fallback = doc->find("fallback_keys");
  if (fallback == nullptr) fallback = doc->find("org.matrix.msc2732.fallback_keys");
  if (fallback != nullptr && fallback->is_object()) {
    for (const auto& [id, key] : fallback->members()) {
      std::string alg = id.substr(0, id.find(':'));
      FallbackKey& f = d.fallback_keys[alg];
      if (f.id == id && Dump(f.key) == Dump(key)) continue;  // the same key again stays used
      f = {id, key, false};
    }
  }
  return Json(Obj({{"one_time_key_counts", Counts(d)}}));
}

Value WithDisplayName(const Device& d) {
  Value keys = *d.keys;
  Set(keys, "unsigned",
      Obj({{"device_display_name", Str(d.display_name.empty() ? d.id : d.display_name)}}));
  return keys;
}

Answer QueryKeys(State& s, const Request& req, const Caller& c) {
  auto doc = pelorin::json::Parse(req.body());
  const Value* wanted = doc ? doc->find("device_keys") : nullptr;
  if (wanted == nullptr || !wanted->is_object())
    return MatrixError(400, "M_BAD_JSON", "device_keys must be an object");
  Value devices = Obj(), master = Obj(), self_signing = Obj(), user_signing = Obj();
  for (const auto& [user, list] : wanted->members()) {
    Value mine = Obj();
    auto u = s.users.find(user);
    if (u != s.users.end()) {
      std::vector<std::string> only;
      for (const Value& id : list.items())
        if (id.is_string()) only.push_back(id.text());
      for (const auto& [id, d] : u->second.devices)
        if (d.keys && (only.empty() || std::count(only.begin(), only.end(), id)))
          Set(mine, id, WithDisplayName(d));
      const auto& cs = u->second.cross_signing;
      if (auto k = cs.find("master"); k != cs.end()) Set(master, user, k->second);
      if (auto k = cs.find("self_signing"); k != cs.end()) Set(self_signing, user, k->second);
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
      std::string prefix = alg.text() + ":";
      auto otk = std::find_if(d->one_time_keys.begin(), d->one_time_keys.end(),
                              [&](const auto& k) { return k.first.rfind(prefix, 0) == 0; });
      if (otk != d->one_time_keys.end()) {
        Set(per_user, device, Obj({{otk->first, otk->second}}));
        d->one_time_keys.erase(otk);
      } else if (auto f = d->fallback_keys.find(alg.text()); f != d->fallback_keys.end()) {
        f->second.used = true;
        Set(per_user, device, Obj({{f->second.id, f->second.key}}));
      }
    }
    if (!per_user.members().empty()) Set(claimed, user, std::move(per_user));
  }
  return Json(Obj({{"one_time_keys", claimed}, {"failures", Obj()}}));
}

Answer UploadSigningKeys(State& s, const Request& req, const Caller& c) {
  auto doc = pelorin::json::Parse(req.body());
  if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Content not JSON.");
  if (std::optional<Answer> refused = CheckPassword(s, *doc, c)) return *refused;
  User& u = s.users[c.user];
  for (const auto& [member, name_] : {std::pair{"master_key", "master"},
                                      {"self_signing_key", "self_signing"},
                                      {"user_signing_key", "user_signing"}})
    if (const Value* key = doc->find(member); key != nullptr && key->is_object())
      u.cross_signing[name_] = *key;
  NoteDeviceChange(s, c.user);
  return {200, "{}"};
}

Answer UploadSignatures(State& s, const Request& req) {
  auto doc = pelorin::json::Parse(req.body());
  if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Content not JSON.");
  Value failures = Obj();
  for (const auto& [user, keys] : doc->members()) {
    auto u = s.users.find(user);
    bool changed = false;
    for (const auto& [key_id, signed_] : keys.members()) {
      Value* target = nullptr;
      if (u != s.users.end()) {
        if (auto d = u->second.devices.find(key_id); d != u->second.devices.end() && d->second.keys)
          target = &*d->second.keys;
        for (auto& [kind, key] : u->second.cross_signing)
          if (const Value* ks = Member(key, "keys");
              ks != nullptr && Member(*ks, "ed25519:" + key_id) != nullptr)
            target = &key;
      }
      if (target == nullptr) {
        Value* mine = Member(failures, user);
        if (mine == nullptr) {
          Set(failures, user, Obj());
          mine = Member(failures, user);
        }
        Set(*mine, key_id,
            Obj({{"status", Int(404)},
                 {"errcode", Str("M_NOT_FOUND")},
                 {"message", Str("Unknown key")}}));
        continue;
      }
      MergeSignatures(*target, signed_);
      changed = true;
    }
    if (changed) NoteDeviceChange(s, user);
  }
  return Json(Obj({{"failures", failures}}));
}

Answer SendToDevice(State& s, const Request& req, const Route& r, const Caller& c) {
  auto doc = pelorin::json::Parse(req.body());
  const Value* messages = doc ? doc->find("messages") : nullptr;
  if (messages == nullptr || !messages->is_object())
    return MatrixError(400, "M_BAD_JSON", "messages must be an object");
  if (!s.to_device_txns.insert(c.user + "\n" + c.device + "\n" + r.p[1] + "\n" + r.p[2]).second)
    return {200, "{}"};
  for (const auto& [user, devices] : messages->members()) {
    auto u = s.users.find(user);
    if (u == s.users.end()) continue;
    for (const auto& [device, content] : devices.members()) {
      for (auto& [id, d] : u->second.devices) {
        if (device != "*" && device != id) continue;
        d.inbox.push_back(
            {++s.pos, Obj({{"type", Str(r.p[1])}, {"sender", Str(c.user)}, {"content", content}})});
      }
    }
  }
  return {200, "{}"};
}

}  // namespace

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

Value ToDeviceEvents(State& s, const Caller& c, std::optional<long> since) {
  Value out = Arr();
  Device* d = FindDevice(s, c.user, c.device);
  if (d == nullptr) return out;
  while (since && !d->inbox.empty() && d->inbox.front().pos <= *since) d->inbox.pop_front();
  for (const ToDevice& m : d->inbox) out.items().push_back(m.event);
  return out;
}

std::optional<Answer> Keys(State& s, const Request& req, const Route& r, const Caller& c) {
  if (r.version == "v3" && r.Is("POST", {"keys", "device_signing", "upload"}))
    return UploadSigningKeys(s, req, c);
  if (!r.Release()) return std::nullopt;
  if (r.Is("POST", {"keys", "upload"})) return Upload(s, req, c);
  if (r.Is("POST", {"keys", "query"})) return QueryKeys(s, req, c);
  if (r.Is("POST", {"keys", "claim"})) return Claim(s, req);
  if (r.Is("POST", {"keys", "signatures", "upload"})) return UploadSignatures(s, req);
  if (r.Is("PUT", {"sendToDevice", "*", "*"})) return SendToDevice(s, req, r, c);
  return std::nullopt;
}

}  // namespace devhs
