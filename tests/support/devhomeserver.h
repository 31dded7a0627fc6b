// Starts the development homeserver as a child process on a free loopback port and reads its
// test-control endpoints; acts as other Matrix users (test users with tokens of their own) that
// set up rooms the bot is invited to, joins, leaves and messages.
//
//   DevHomeserver hs;
//   MatrixUser alice = hs.AddUser("alice");
//   std::string room = hs.CreateRoom(alice, RoomOptions().Invite("@pelorin:localhost").Encrypted());
//   hs.Send(alice, room, "m.room.message", {{"msgtype", "m.text"}, {"body", "hi"}});
#pragma once

#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace pelorin::testing {

// A user's logged-in device.
struct MatrixUser {
  std::string user_id, access_token, device_id;
};

// A room made with createRoom by its creator, who has joined it:
//   RoomOptions().Invite("@pelorin:localhost").Encrypted().Alias("alerts")
struct RoomOptions {
  std::vector<std::string> invite;  // user IDs invited at once
  bool public_room = false;         // joinable without an invite
  bool encrypted = false;           // m.room.encryption (Megolm) in its state
  std::string alias;                // a localpart: "#alias:localhost"

  RoomOptions& Invite(const std::string& user_id) { invite.push_back(user_id); return *this; }
  RoomOptions& Public() { public_room = true; return *this; }
  RoomOptions& Encrypted() { encrypted = true; return *this; }
  RoomOptions& Alias(const std::string& localpart) { alias = localpart; return *this; }
};

// A client-server API answer: the status and the parsed body (null when it is not JSON).
struct Reply {
  long status = 0;
  nlohmann::json body;
};

// For the clients of both homeservers (this one and a real one, support/synapse.h):
// A client-server API call to the server at `url` (as DevHomeserver::Call).
Reply CallApi(const std::string& url, const std::string& method, const std::string& path,
              const std::string& token, const nlohmann::json& body);
// `r`'s body when it is 200; else throws std::runtime_error naming `what` and the answer.
nlohmann::json Ok(const Reply& r, const std::string& what);
// Percent-encodes everything but the unreserved characters (a path segment or a query value).
std::string PercentEncoded(const std::string& text);
// The body of a createRoom request for a room made as `options` say.
nlohmann::json CreateRoomBody(const RoomOptions& options);

class DevHomeserver {
 public:
  explicit DevHomeserver(std::vector<std::string> extra_args = {});

  const std::string& url() const { return url_; }  // "http://127.0.0.1:PORT"
  int port() const { return port_; }

  // Excluding /_dev requests and, unless `with_sync`, pelorin's sync loop's GET /sync (a
  // background loop whose polls tests of other behaviour do not count).
  nlohmann::json Requests(bool with_sync = false);
  // The event posts among them (PUT .../send/{type}/{txn}), each with its "txn" added.
  nlohmann::json Sends();
  nlohmann::json Events();
  nlohmann::json Stats();
  void Script(const nlohmann::json& rule);
  void Reset();
  Process& process() { return *process_; }

  // Expires the access tokens that have a lifetime (of one user, or all), as time would.
  void ExpireTokens(const std::string& user_id = "");
  // Changes options while it runs: {"token_lifetime_ms": N, "v3_refresh": true}.
  void Configure(const nlohmann::json& options);

  // A client-server API call as the holder of `token` (none when empty); `path` begins at
  // "/_matrix/...". A null body sends none.
  Reply Call(const std::string& method, const std::string& path, const std::string& token,
             const nlohmann::json& body = nullptr);

  // The helpers below throw std::runtime_error with the answer when it is not 200.
  // Makes the user (password "<localpart>-password") if new, and logs a device in: a new one,
  // or `device_id` (e.g. a TestDevice's). A full user ID ("@ops:elsewhere") makes a user of
  // another server, who acts on this homeserver as if federated.
  MatrixUser AddUser(const std::string& localpart, const std::string& device_id = "");
  // A password login (the bot's account: user "pelorin", password "pelorin-dev-password").
  MatrixUser Login(const std::string& user, const std::string& password, const std::string& device_id = "");
  std::string CreateRoom(const MatrixUser& creator, const RoomOptions& options = {});
  void Join(const MatrixUser& who, const std::string& room_id_or_alias);
  void Leave(const MatrixUser& who, const std::string& room_id);
  void Invite(const MatrixUser& inviter, const std::string& room_id, const std::string& user_id);
  void Kick(const MatrixUser& kicker, const std::string& room_id, const std::string& user_id);
  // Posts an event with a fresh transaction ID; returns its event ID.
  std::string Send(const MatrixUser& who, const std::string& room_id, const std::string& type,
                   const nlohmann::json& content);
  // One /sync (v3); `query` is added to the query string as it is, e.g. "timeout=0&filter=0".
  nlohmann::json Sync(const MatrixUser& who, const std::string& since = "", const std::string& query = "");

  // A blocking HTTP exchange with the homeserver or any loopback server (for tests).
  static std::string Fetch(const std::string& method, const std::string& url,
                           const std::string& body = "", long* status = nullptr,
                           const std::vector<std::string>& headers = {});

 private:
  std::unique_ptr<Process> process_;
  std::string url_;
  int port_ = 0;
  long next_txn_ = 0;
};

}  // namespace pelorin::testing
