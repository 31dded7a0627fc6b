// Tests against a real Synapse started by scripts/check-synapse.sh: the variables its kit prints,
// a client of the homeserver's client-server API acting as any user (alice, the room admin, and
// the bot's own account where a test sets up a room for it), and the real pelorin binary logged
// in as the bot.
//
//   TEST_F(SynapseTest, Something) {
//     std::string room = RoomWithBot();
//     std::string since = client().Position(alice(), room);
//     auto pelorin = StartPelorin({{"VOK_RESOLVE_MODE", "reaction"}});
//     ASSERT_TRUE(pelorin);
//     ASSERT_EQ(pelorin->Forward(room, body)->status, 200);
//     nlohmann::json events = client().MessagesSince(alice(), room, since);
//   }
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/devhomeserver.h"
#include "support/process.h"
#include "support/tcp.h"

namespace pelorin::testing {

// What scripts/check-synapse.sh passes on: the lines that the kit's synapse-up prints for the
// instance without rate limits, and SYNAPSE_RATELIMITED_URL and SYNAPSE_RATELIMITED_ROOM (its
// JOINED_ROOM) for the instance with Synapse's default message rate limit, and
// SYNAPSE_REFRESH_URL, SYNAPSE_REFRESH_ROOM and SYNAPSE_REFRESH_LIFETIME for the one whose access
// tokens expire.
struct SynapseEnv {
  std::string url, bot_user, bot_password, admin_user, admin_password;
  std::string joined_room, alerts_alias, invited_room, other_room, encrypted_room;
  std::string ratelimited_url, ratelimited_room;
  // The instance whose access tokens expire (refreshable_access_token_lifetime), its
  // JOINED_ROOM, and that lifetime in seconds.
  std::string refresh_url, refresh_room, refresh_lifetime;

  // Nothing when SYNAPSE_URL is unset (no Synapse: the tests skip); `missing` names the other
  // variables that are unset, which fails the tests.
  static std::optional<SynapseEnv> FromEnvironment(std::string& missing);
};

// The client-server API of one homeserver, as the holder of a token. Every helper but Call throws
// std::runtime_error with the answer when it is not 200.
class MatrixClient {
 public:
  explicit MatrixClient(std::string url) : url_(std::move(url)) {}
  const std::string& url() const { return url_; }

  // `path` begins at "/_matrix/..." or "/_synapse/..."; a null body sends none.
  Reply Call(const std::string& method, const std::string& path, const std::string& token,
             const nlohmann::json& body = nullptr);

  MatrixUser Login(const std::string& user, const std::string& password);
  void Logout(const MatrixUser& who);
  std::string CreateRoom(const MatrixUser& creator, const RoomOptions& options = {});
  void Invite(const MatrixUser& inviter, const std::string& room_id, const std::string& user_id);
  void Join(const MatrixUser& who, const std::string& room_id_or_alias);
  // A token for the room's present end: MessagesSince returns what the room got after it.
  std::string Position(const MatrixUser& who, const std::string& room_id);
  // The room's timeline events (state events left out) after `since`, oldest first, as
  // /messages returns them (edits applied to their original, relations bundled in "unsigned").
  nlohmann::json MessagesSince(const MatrixUser& who, const std::string& room_id, const std::string& since);
  // The user's devices, through the admin API (`admin` must be a server admin).
  nlohmann::json Devices(const MatrixUser& admin, const std::string& user_id);

 private:
  std::string url_;
};

// The real pelorin binary as a child process on a free loopback port, logged in to `homeserver`
// with the settings in `env`.
class Pelorin {
 public:
  Pelorin(const std::string& homeserver, const std::map<std::string, std::string>& env);

  // Waits for "ready" and for the listener to accept connections.
  bool WaitReady();
  Process& process() { return *process_; }
  int port() const { return port_; }
  std::string Log() { return StripLogTimes(process_->Err()); }
  // POST /api/v0/forward?roomId=<room> with `body`, on a fresh connection.
  std::optional<RawResponse> Forward(const std::string& room, const std::string& body, int timeout_ms = 20000);
  // Sends SIGINT and waits for the end.
  std::optional<ExitInfo> Interrupt();

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// A test against the Synapse of scripts/check-synapse.sh: skipped without one (SYNAPSE_URL
// unset), failed when a variable is missing. alice is logged in for each test, and out after it.
class SynapseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const SynapseEnv& env() const { return env_; }
  MatrixClient& client() { return *client_; }
  const MatrixUser& alice() const { return alice_; }
  std::string bot_id() const { return "@" + env_.bot_user + ":localhost"; }

  // pelorin logged in as the bot and ready; null, and the test failed, when it did not start.
  // `env` adds to or
  // replaces the login settings; `homeserver` defaults to the instance without rate limits.
  std::unique_ptr<Pelorin> StartPelorin(const std::map<std::string, std::string>& env = {},
                                        const std::string& homeserver = "");
  // A new public room of alice's that the bot has joined (with a login of its own, logged out
  // after), so that a test reads only its own messages.
  std::string RoomWithBot();

 private:
  SynapseEnv env_;
  std::unique_ptr<MatrixClient> client_;
  MatrixUser alice_;
};

}  // namespace pelorin::testing
