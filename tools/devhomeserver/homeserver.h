// The development homeserver's state and the handlers that change it. Everything lives in memory
// and is touched only from the one event-loop thread, so nothing here locks.
//
// Positions: every change a /sync can report (a room event, a membership, a to-device message, a
// device-list change) takes the next value of State::pos; a sync token is "s" and that number.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "jsonout.h"

namespace devhs {

using Clock = std::chrono::steady_clock;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string user = "pelorin";
  std::string password = "pelorin-dev-password";
  std::string cert, key;
  bool quiet = false;
  long post_delay_ms = 0;
  long random_delay_ms = 0;    // posts wait a random 0..N ms
  int fail_percent = 0;        // posts answered 500 M_UNKNOWN this often
  double rate_per_second = 0;  // 0: sends are not rate-limited
  double burst = 10;
  std::string access_token;        // valid from the start when not empty
  size_t max_event_bytes = 65536;  // what a Matrix event may hold at most; 0: no limit
  long token_lifetime_ms = 0;      // 0: access tokens never expire and logins get no refresh token
  bool v3_refresh = false;         // also serve /v3/refresh (newer homeservers do; 1.67 does not)
  double login_rate_per_second = 0;  // 0: logins are not rate-limited
  double login_burst = 3;
};

// One user's message allowance: `tokens` as of `at`.
struct Bucket {
  double tokens = 0;
  Clock::time_point at;
};

struct Recorded {
  long conn;
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Event {
  std::string event_id, type, content, sender, txn;  // content: the JSON text as it was sent
  std::vector<std::string> edits;  // IDs of the m.replace events naming this one, in order
  std::string current;             // the latest edit's m.new_content's text members, when edited
  std::optional<std::string> state_key;
  std::string device;  // the sender's device (sees the transaction ID)
  long pos = 0, ts = 0;
  std::string rel_type, rel_to, rel_key;  // m.relates_to's rel_type, event_id and key, if given
  std::string membership;                 // of an m.room.member event
  // The content parsed again (stored as text only: benchmarks keep hundreds of thousands).
  Value Body() const;
};

struct Room {
  std::string id;
  bool managed = false;  // made by createRoom: membership is checked (others take any poster)
  std::vector<Event> events;
  std::map<std::pair<std::string, std::string>, size_t> state;  // (type, state key) -> events index
  std::map<std::string, std::string> members;            // user ID -> join, invite, leave, ban
  std::map<std::string, long> member_pos;                // user ID -> position of the last change
  std::map<std::string, size_t> by_id;                   // event ID -> events index
  std::map<std::string, std::vector<size_t>> relations;  // event ID -> the events relating to it
  std::vector<const Event*> RelatedTo(const std::string& event_id) const;
  const Event* StateEvent(const std::string& type, const std::string& key) const;
  bool Joined(const std::string& user) const;
};

struct ToDevice {
  long pos;
  Value event;  // {"type","sender","content"}
};

struct FallbackKey {
  std::string id;  // "signed_curve25519:AAAA"
  Value key;
  bool used = false;
};

struct Device {
  std::string id, display_name;
  std::optional<Value> keys;                   // device_keys as uploaded, signatures merged in
  std::map<std::string, Value> one_time_keys;  // "algorithm:id" -> key
  std::map<std::string, FallbackKey> fallback_keys;  // algorithm -> key
  std::deque<ToDevice> inbox;
};

struct User {
  std::string id, password;
  std::map<std::string, Device> devices;
  std::map<std::string, Value> cross_signing;  // "master", "self_signing", "user_signing"
  std::vector<std::string> filters;            // filter ID = index
  std::map<std::string, std::pair<long, Value>> account_data;  // type -> position, content
};

struct Session {
  std::string user, device, refresh;
  std::optional<Clock::time_point> expires;
};

struct RefreshToken {
  std::string user, device, access;
  std::string next;  // the refresh token that replaced it; this one stays valid until that is used
  std::string prev;  // the refresh token this one replaced, until this one is used to refresh
  bool spent = false;  // the one that replaced it, or its access token, was used: refused
};

struct Rule {
  std::string method, path, body, content_type = "application/json", action = "respond";
  std::vector<std::pair<std::string, std::string>> headers;
  unsigned status = 200;
  long delay_ms = 0;
  long times = -1;
};

struct Answer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  long delay_ms = 0;
  std::string action = "respond";
  std::vector<std::pair<std::string, std::string>> headers = {};
  // A long poll: asked again after every change until it answers, and once more at `deadline`
  // with final set (then it must answer).
  std::function<std::optional<Answer>(bool final)> poll = nullptr;
  Clock::time_point deadline = {};
};

struct State {
  Options opt;
  long connections = 0, api_connections = 0, requests = 0, logins = 0, logouts = 0, in_flight = 0,
       max_in_flight = 0;
  long rate_limited = 0;
  long next_token = 0, next_event = 0, next_room = 0, next_session = 0;
  long pos = 0;
  std::map<std::string, Session> tokens;  // access token -> session
  std::map<std::string, RefreshToken> refresh_tokens;
  std::map<std::string, User> users;  // user ID -> account
  std::vector<Recorded> recorded;
  std::map<std::string, Room> rooms;
  std::map<std::string, std::string> aliases;  // "#name:localhost" -> room ID
  std::map<std::string, std::string> txns;     // user, device, txn -> event ID
  std::set<std::string> to_device_txns;        // user, device, txn of to-device sends seen
  std::vector<std::pair<long, std::string>> device_changes;  // position, user ID
  std::set<std::string> uia_sessions;
  std::map<std::string, Bucket> buckets;        // user ID -> message allowance
  std::map<std::string, Bucket> login_buckets;  // the name a login gives -> login allowance
  std::vector<Rule> rules;
  std::set<boost::asio::steady_timer*> waiters;  // long polls waiting for a change
  std::mt19937 random{12345};                    // fixed seed: runs are repeatable
};

// The authenticated caller of a request.
struct Caller {
  std::string token, user, device;
};

// The request's path after /_matrix/client/: the version and the remaining segments.
struct Route {
  std::string version;  // "r0", "v3", "v1"
  std::vector<std::string> p;
  std::string method;
  bool Is(std::string_view m, std::initializer_list<std::string_view> pattern) const;  // "*": any
  bool Release() const { return version == "r0" || version == "v3"; }
};

Answer MatrixError(unsigned status, const char* code, const std::string& text);
// Takes one token from the key's bucket (holding `burst`, refilled `rate` per second), or
// answers 429 M_LIMIT_EXCEEDED with the time until the next token; rate 0: no limit.
std::optional<Answer> TakeToken(std::map<std::string, Bucket>& buckets, const std::string& key,
                                double rate, double burst);
Answer Json(const Value& v);
std::string LocalPart(const std::string& user_id);
std::string Query(const Request& req, std::string_view name, bool* present = nullptr);
long NowMs();
// Wakes every long poll so that it looks again.
void Notify(State& s);
void NoteDeviceChange(State& s, const std::string& user);

// accounts.cpp: users, logins, tokens
User& AddUser(State& s, const std::string& localpart, const std::string& password,
              const std::string& server = "localhost");
// Answers 401 for a missing, unknown or expired token (an expired one passes for logout, as
// Synapse lets it).
std::variant<Caller, Answer> Authenticate(State& s, const Request& req, bool allow_expired);
std::optional<Answer> Accounts(State& s, const Request& req, const Route& r);  // no token
std::optional<Answer> AccountsAuthed(State& s, const Request& req, const Route& r, const Caller& c);
Value NewLogin(State& s, const std::string& user, std::string device, bool refresh);
// User-interactive auth by password for `body` ("auth"): nothing when it passes, else the 401
// that names the flow and session (with M_FORBIDDEN after a wrong password).
std::optional<Answer> CheckPassword(State& s, const Value& body, const Caller& c);

// rooms.cpp: rooms, membership, events, sync
std::optional<Answer> Rooms(State& s, const Request& req, const Route& r, const Caller& c);
void ShowEvent(const State& s, const std::string& room, const Event& e);

// keys.cpp: device keys, cross-signing, to-device messages
std::optional<Answer> Keys(State& s, const Request& req, const Route& r, const Caller& c);
// The sync members a device's keys give: one-time key counts and unused fallback key types.
void AddKeyCounts(const State& s, const Caller& c, Value& response);
// Drops the device's to-device messages up to `since` and lists the rest.
Value ToDeviceEvents(State& s, const Caller& c, std::optional<long> since);

}  // namespace devhs
