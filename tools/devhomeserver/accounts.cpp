// Users, password logins, access and refresh tokens, logout.
//
// As Synapse 1.67 does: a login naming an existing device_id continues that device (its keys
// and earlier tokens stay); only tokens issued with a refresh token expire, after
// token_lifetime_ms; a refresh ends the access token of the refresh token it uses, and that
// refresh token stays usable until the new access or refresh token is first used (so a lost
// answer can be asked for again; the pair it gave goes), then is refused 403 M_FORBIDDEN
// "refresh token isn't valid anymore" until the new refresh token is itself used, after which
// it is unknown (401 M_UNKNOWN_TOKEN); logout deletes the device with its tokens and keys.
#include <chrono>

#include "homeserver.h"

namespace devhs {

// Also updates: for an ID already in s.users the password is replaced and the devices already
// logged in stay.
User& AddUser(State& s, const std::string& localpart, const std::string& password,
              const std::string& server) {
  std::string id = "@" + localpart + ":" + server;
  User& u = s.users[id];
  u.id = id;
  u.password = password;
  return u;
}

// The caller must have checked the user, since s.users[user] would create a missing one. Access
// token, made-up device ID and refresh token share one counter value: if the counter moves to 7,
// they are syt_dev_7, DEVICE7 and syr_dev_7.
Value NewLogin(State& s, const std::string& user, std::string device, bool refresh) {
  User& u = s.users[user];
  std::string token = "syt_dev_" + std::to_string(++s.next_token);
  if (device.empty()) device = "DEVICE" + std::to_string(s.next_token);
  // A device that is already known keeps its entry and is not noted as a change.
  if (!u.devices.count(device)) {
    u.devices[device].id = device;
    NoteDeviceChange(s, user);
  }
  // The empty refresh field marks a session without a refresh token, for which Settle finds
  // nothing to do; nullopt means it does not expire.
  Session session{user, device, "", std::nullopt};
  Value out = Obj({{"user_id", Str(user)},
                   {"access_token", Str(token)},
                   {"home_server", Str("localhost")},
                   {"device_id", Str(device)}});
  if (refresh && s.opt.token_lifetime_ms > 0) {
    session.refresh = "syr_dev_" + std::to_string(s.next_token);
    session.expires = Clock::now() + std::chrono::milliseconds(s.opt.token_lifetime_ms);
    // Access and refresh token must name each other: Refresh ends the access token through this
    // entry, and Authenticate reaches Settle through session.refresh.
    s.refresh_tokens[session.refresh] = {user, device, token, "", ""};
    Set(out, "refresh_token", Str(session.refresh));
    Set(out, "expires_in_ms", Int(s.opt.token_lifetime_ms));
  }
  s.tokens[token] = session;
  return out;
}

namespace {

// Synapse says whether the client may log in again as the same device (an expired token).
Answer UnknownToken(const char* text, bool soft_logout) {
  // Built here because MatrixError writes errcode and error alone, with no place for soft_logout.
  return {401, Dump(Obj({{"errcode", Str("M_UNKNOWN_TOKEN")},
                         {"error", Str(text)},
                         {"soft_logout", Bool(soft_logout)}}))};
}

// Spends the refresh token that `refresh` replaced, once `refresh` or its access token is used.
void Settle(State& s, const std::string& refresh) {
  auto it = s.refresh_tokens.find(refresh);
  // A refresh token from a login replaced nothing, so its prev is empty. Repeated calls are
  // harmless: they set the same flag again.
  if (it == s.refresh_tokens.end() || it->second.prev.empty()) return;
  if (auto prev = s.refresh_tokens.find(it->second.prev); prev != s.refresh_tokens.end())
    prev->second.spent = true;
}

// Both token tables are searched in full because they are keyed by token, not by device. erase
// returns the following iterator, so the loops step forward by hand only when they keep an entry.
void EndDevice(State& s, const std::string& user, const std::string& device) {
  for (auto it = s.tokens.begin(); it != s.tokens.end();) {
    if (it->second.user == user && it->second.device == device)
      it = s.tokens.erase(it);
    else
      ++it;
  }
  for (auto it = s.refresh_tokens.begin(); it != s.refresh_tokens.end();) {
    if (it->second.user == user && it->second.device == device)
      it = s.refresh_tokens.erase(it);
    else
      ++it;
  }
  // The change is noted only if the device existed, so ending it a second time does not advance
  // s.pos.
  if (s.users[user].devices.erase(device) > 0) NoteDeviceChange(s, user);
}

// Example with no other logins between: syr_dev_1 gives pair 2, and syt_dev_1 ends. Sent again
// before pair 2 is used, syr_dev_1 drops pair 2 and gives pair 3. Once syt_dev_3 is accepted,
// Settle marks syr_dev_1 spent, so it gets 403; once syr_dev_3 is used, syr_dev_1 is erased and
// gets 401.
Answer Refresh(State& s, const Request& req) {
  auto doc = pelorin::json::Parse(req.body());
  if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Content not JSON.");
  const Value* given = doc->find("refresh_token");
  if (given == nullptr || !given->is_string())
    return MatrixError(400, "M_INVALID_PARAM", "Missing property \"refresh_token\"");
  auto it = s.refresh_tokens.find(given->text());
  if (it == s.refresh_tokens.end())
    return MatrixError(401, "M_UNKNOWN_TOKEN", "refresh token does not exist");
  if (it->second.spent)
    return MatrixError(403, "M_FORBIDDEN", "refresh token isn't valid anymore");
  Settle(s, given->text());
  // This reference is used until the end of the function, while other entries are erased and one
  // is inserted. The table must therefore be a container that keeps references to untouched
  // elements valid.
  RefreshToken& old = it->second;
  // Only the last two refresh tokens are kept: the one this replaced goes.
  if (!old.prev.empty()) {
    s.refresh_tokens.erase(old.prev);
    old.prev.clear();
  }
  // On a repeated refresh this token is already gone, and erasing a missing key does nothing.
  s.tokens.erase(old.access);
  if (!old.next.empty()) {  // refreshed before: that answer was lost, its tokens go
    // The pair removed here was never accepted: a use of either token would have marked `old`
    // spent, and the request would have been refused above.
    if (auto lost = s.refresh_tokens.find(old.next); lost != s.refresh_tokens.end()) {
      s.tokens.erase(lost->second.access);
      s.refresh_tokens.erase(lost);
    }
  }
  std::string token = "syt_dev_" + std::to_string(++s.next_token);
  std::string refresh = "syr_dev_" + std::to_string(s.next_token);
  old.next = refresh;
  // The last member is prev, the token just given; it is the link Settle follows to spend that
  // token when the new pair is first used.
  s.refresh_tokens[refresh] = {old.user, old.device, token, "", given->text()};
  s.tokens[token] = {old.user, old.device, refresh,
                     Clock::now() + std::chrono::milliseconds(s.opt.token_lifetime_ms)};
  return Json(Obj({{"access_token", Str(token)},
                   {"refresh_token", Str(refresh)},
                   {"expires_in_ms", Int(s.opt.token_lifetime_ms)}}));
}

// The user name a login gives, as a full user ID ("" when it gives none).
std::string LoginName(const Value& doc) {
  // An "identifier" takes precedence over the older top-level "user", even when its type is one
  // that gives no name.
  std::string name;
  if (const Value* id = doc.find("identifier")) {
    if (Text(*id, "type") != "m.id.user") return "";
    name = Text(*id, "user");
  } else {
    name = Text(doc, "user");
  }
  if (name.empty()) return "";
  // rfind with position 0 tests only the first character. "alice" becomes "@alice:localhost",
  // while "@ops:elsewhere" is kept as it is.
  return name.rfind('@', 0) == 0 ? name : "@" + name + ":localhost";
}

// The user a login names, or "" when there is no such user.
std::string LoginUser(const State& s, const Value& doc) {
  std::string id = LoginName(doc);
  return s.users.count(id) ? id : "";
}

// An empty session starts a new one, such as "uia1"; a given one is sent back, so the client can
// try again under the same ID. The error members are added only after a failed try, not when the
// password is first asked for.
Answer PasswordNeeded(State& s, const std::string& session, bool failed) {
  std::string id = session;
  if (id.empty()) {
    id = "uia" + std::to_string(++s.next_session);
    s.uia_sessions.insert(id);
  }
  Value out = Obj();
  if (failed) {
    Set(out, "errcode", Str("M_FORBIDDEN"));
    Set(out, "error", Str("Invalid username or password"));
    Set(out, "completed", Arr());
  }
  Set(out, "session", Str(id));
  Set(out, "flows", Arr({Obj({{"stages", Arr({Str("m.login.password")})}})}));
  Set(out, "params", Obj());
  return {401, Dump(out)};
}

}  // namespace

// nullopt means the password was right and the caller may go on; an Answer must be returned to the
// client as it is. Usually this takes two requests: the first, without "auth", gets a session ID,
// and the second repeats the request with that ID and the password.
std::optional<Answer> CheckPassword(State& s, const Value& body, const Caller& c) {
  const Value* auth = body.find("auth");
  if (auth == nullptr || !auth->is_object()) return PasswordNeeded(s, "", false);
  std::string session = Text(*auth, "session");
  if (!session.empty() && !s.uia_sessions.count(session))
    return MatrixError(400, "M_UNKNOWN", "Unknown session ID: " + session);
  std::string name = Text(*auth, "user");
  if (const Value* id = auth->find("identifier")) name = Text(*id, "user");
  std::string user = name.rfind('@', 0) == 0 ? name : "@" + name + ":localhost";
  // The name must be that of the token's owner, so another user's correct password is refused too.
  if (Text(*auth, "type") != "m.login.password" || user != c.user ||
      Text(*auth, "password") != s.users[c.user].password)
    return PasswordNeeded(s, session, true);
  // A session is good for one success; failed tries leave it in place.
  s.uia_sessions.erase(session);
  return std::nullopt;
}

// Api calls this before Authenticate, so what is answered here needs no access token. nullopt
// passes the request on.
std::optional<Answer> Accounts(State& s, const Request& req, const Route& r) {
  if (r.Release() && r.Is("GET", {"login"}))
    return Json(Obj({{"flows", Arr({Obj({{"type", Str("m.login.password")}})})}}));
  if (r.Release() && r.Is("POST", {"login"})) {
    auto doc = pelorin::json::Parse(req.body());
    if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Content not JSON.");
    std::string user = LoginUser(s, *doc);
    // Counted before the password is looked at, and by the name given rather than the user found,
    // so unknown names are limited as well. "alice" and "@alice:localhost" share a bucket. With
    // rate 0.17 and burst 3, a fourth login at the same instant gets 429 with retry_after_ms 5883,
    // which is 1 / 0.17 s rounded up.
    if (std::optional<Answer> limited = TakeToken(s.login_buckets, LoginName(*doc),
                                                  s.opt.login_rate_per_second, s.opt.login_burst))
      return *limited;
    // user.empty() must come before the password comparison, where s.users[user] would otherwise
    // create a user with an empty ID.
    if (Text(*doc, "type") != "m.login.password" || user.empty() ||
        Text(*doc, "password") != s.users[user].password)
      return MatrixError(403, "M_FORBIDDEN", "Invalid username or password");
    ++s.logins;
    const Value* refresh = doc->find("refresh_token");
    bool wants_refresh =
        refresh != nullptr && refresh->type() == Value::Type::kBool && refresh->boolean();
    Value login = NewLogin(s, user, Text(*doc, "device_id"), wants_refresh);
    // The ID is read from the answer because the request may have named none. A device that
    // already has a display name keeps it when it logs in again.
    Device& d = s.users[user].devices[Text(login, "device_id")];
    if (d.display_name.empty()) d.display_name = Text(*doc, "initial_device_display_name");
    return Json(login);
  }
  if (r.Is("POST", {"refresh"})) {
    if (r.version == "v1" || (r.version == "v3" && s.opt.v3_refresh)) return Refresh(s, req);
    return MatrixError(400, "M_UNRECOGNIZED", "Unrecognized request");
  }
  return std::nullopt;
}

std::variant<Caller, Answer> Authenticate(State& s, const Request& req, bool allow_expired) {
  std::string token;
  if (auto auth = req.find(boost::beast::http::field::authorization); auth != req.end()) {
    std::string_view value = auth->value();
    if (value.rfind("Bearer ", 0) != 0) return UnknownToken("Invalid access token passed.", false);
    token = value.substr(7);
  } else {
    // Tells a missing parameter (M_MISSING_TOKEN) from an empty one, which is looked up like any
    // other token.
    bool present = false;
    token = Query(req, "access_token", &present);
    if (!present) return MatrixError(401, "M_MISSING_TOKEN", "Missing access token");
  }
  auto it = s.tokens.find(token);
  if (it == s.tokens.end()) return UnknownToken("Invalid access token passed.", false);
  // With >=, a token whose expiry /_dev/expire has set to the current time is refused from that
  // moment on.
  if (!allow_expired && it->second.expires && Clock::now() >= *it->second.expires)
    return UnknownToken("Access token has expired", true);
  // Comes after the expiry check, so a refused expired token does not count as a use and the
  // previous refresh token can still be sent again.
  Settle(s, it->second.refresh);
  return Caller{token, it->second.user, it->second.device};
}

std::optional<Answer> AccountsAuthed(State& s, const Request& req, const Route& r,
                                     const Caller& c) {
  if (!r.Release()) return std::nullopt;
  if (r.Is("POST", {"logout"})) {
    EndDevice(s, c.user, c.device);
    s.tokens.erase(c.token);  // a token of no device (--access-token's) ends too
    ++s.logouts;
    return Answer{200, "{}"};
  }
  if (r.Is("POST", {"logout", "all"})) {
    // The IDs are copied first because EndDevice erases from the map this loop walks, which would
    // invalidate its iterator.
    std::vector<std::string> devices;
    for (const auto& [id, d] : s.users[c.user].devices) devices.push_back(id);
    for (const std::string& d : devices) EndDevice(s, c.user, d);
    s.tokens.erase(c.token);
    ++s.logouts;
    return Answer{200, "{}"};
  }
  if (r.Is("GET", {"account", "whoami"}))
    return Json(
        Obj({{"user_id", Str(c.user)}, {"device_id", Str(c.device)}, {"is_guest", Bool(false)}}));
  if (r.Is("DELETE", {"devices", "*"})) {
    // DELETE may come without a body; reading that as {} leads to the 401 that asks for a password
    // instead of a 400.
    auto doc = pelorin::json::Parse(req.body().empty() ? "{}" : req.body());
    if (!doc || !doc->is_object()) return MatrixError(400, "M_NOT_JSON", "Content not JSON.");
    // Checked before the device is looked up, so an unknown device ID gets its 404 only after the
    // right password.
    if (std::optional<Answer> refused = CheckPassword(s, *doc, c)) return *refused;
    if (!s.users[c.user].devices.count(r.p[1]))
      return MatrixError(404, "M_NOT_FOUND", "No device found");
    EndDevice(s, c.user, r.p[1]);
    return Answer{200, "{}"};
  }
  if (r.Is("PUT", {"devices", "*"})) {
    auto doc = pelorin::json::Parse(req.body());
    auto d = s.users[c.user].devices.find(r.p[1]);
    if (d == s.users[c.user].devices.end())
      return MatrixError(404, "M_NOT_FOUND", "No device found");
    // A body that is not a JSON object leaves the name unchanged, and the answer is still 200.
    if (doc && doc->is_object()) d->second.display_name = Text(*doc, "display_name");
    return Answer{200, "{}"};
  }
  if (r.Is("GET", {"devices"})) {
    Value list = Arr();
    for (const auto& [id, d] : s.users[c.user].devices)
      list.items().push_back(
          Obj({{"device_id", Str(id)},
               {"display_name", d.display_name.empty() ? Value() : Str(d.display_name)}}));
    return Json(Obj({{"devices", list}}));
  }
  return std::nullopt;
}

}  // namespace devhs
