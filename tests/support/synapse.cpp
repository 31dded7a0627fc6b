/*
 * Drives a real Synapse and a real pelorin for the integration tests. SetUp reads the environment,
 * then logs alice in through MatrixClient; tests use that client to create rooms and read back
 * what pelorin posted, and TearDown logs her out. MatrixClient's helpers build a request, pass it
 * through Call and have Ok check the reply before a field is read from it. Pelorin starts the
 * binary with the same port retry as Service, and StartPelorin adds the bot's login.
 */
#include "support/synapse.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/service.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

const std::string kApi = "/_matrix/client/v3";

}  // namespace

std::optional<SynapseEnv> SynapseEnv::FromEnvironment(std::string& missing) {
  missing.clear();
  // An unset SYNAPSE_URL means that there is no Synapse to test against. One that is set but empty
  // gets past this line and is listed in `missing` by the loop below.
  if (std::getenv("SYNAPSE_URL") == nullptr) return std::nullopt;
  SynapseEnv e;
  // Pairs each variable with the field of `e` that it fills. A new variable needs a line here, or
  // its field stays empty without being reported.
  const std::pair<const char*, std::string*> vars[] = {
      {"SYNAPSE_URL", &e.url},
      {"BOT_USER", &e.bot_user},
      {"BOT_PASSWORD", &e.bot_password},
      {"ADMIN_USER", &e.admin_user},
      {"ADMIN_PASSWORD", &e.admin_password},
      {"JOINED_ROOM", &e.joined_room},
      {"ALERTS_ALIAS", &e.alerts_alias},
      {"INVITED_ROOM", &e.invited_room},
      {"OTHER_ROOM", &e.other_room},
      {"ENCRYPTED_ROOM", &e.encrypted_room},
      {"SYNAPSE_RATELIMITED_URL", &e.ratelimited_url},
      {"SYNAPSE_RATELIMITED_ROOM", &e.ratelimited_room},
      {"SYNAPSE_REFRESH_URL", &e.refresh_url},
      {"SYNAPSE_REFRESH_ROOM", &e.refresh_room},
      {"SYNAPSE_REFRESH_LIFETIME", &e.refresh_lifetime},
  };
  for (auto [name, field] : vars) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
      // The names are joined by single spaces, as in "BOT_USER OTHER_ROOM". The loop goes on after
      // the first, so one run reports them all.
      missing += (missing.empty() ? "" : " ") + std::string(name);
    } else {
      *field = value;
    }
  }
  return e;
}

Reply MatrixClient::Call(const std::string& method, const std::string& path, const std::string& token,
                         const json& body) {
  return CallApi(url_, method, path, token, body);
}

MatrixUser MatrixClient::Login(const std::string& user, const std::string& password) {
  // No device_id is sent, so the homeserver makes a new device for each login. Logging out removes
  // it again, which keeps the account's device list from growing with every test.
  json body = {{"type", "m.login.password"},
               {"identifier", {{"type", "m.id.user"}, {"user", user}}},
               {"password", password},
               {"initial_device_display_name", "pelorin test"}};
  json j = Ok(Call("POST", kApi + "/login", "", body), "login");
  return {j["user_id"], j["access_token"], j["device_id"]};
}

void MatrixClient::Logout(const MatrixUser& who) {
  Ok(Call("POST", kApi + "/logout", who.access_token, json::object()), "logout");
}

std::string MatrixClient::CreateRoom(const MatrixUser& creator, const RoomOptions& options) {
  return Ok(Call("POST", kApi + "/createRoom", creator.access_token, CreateRoomBody(options)),
            "createRoom")["room_id"];
}

void MatrixClient::Invite(const MatrixUser& inviter, const std::string& room, const std::string& user_id) {
  Ok(Call("POST", kApi + "/rooms/" + PercentEncoded(room) + "/invite", inviter.access_token, {{"user_id", user_id}}),
     "invite");
}

void MatrixClient::Join(const MatrixUser& who, const std::string& room) {
  // A room alias begins with '#', which would start a URL fragment if it went into the path
  // unencoded.
  Ok(Call("POST", kApi + "/join/" + PercentEncoded(room), who.access_token, json::object()), "join");
}

std::string MatrixClient::Position(const MatrixUser& who, const std::string& room) {
  // /messages backwards from the end (no "from"), not /sync: Synapse answers a /sync that repeats
  // an earlier one within minutes from a cache, with that earlier token.
  json j = Ok(Call("GET", kApi + "/rooms/" + PercentEncoded(room) + "/messages?dir=b&limit=1", who.access_token),
              "messages");
  // "start" is where the backward reading began, the room's end. The "end" token lies before the
  // one event fetched, and reading forward from it would return that event again.
  return j["start"];
}

json MatrixClient::MessagesSince(const MatrixUser& who, const std::string& room, const std::string& since) {
  json out = json::array();
  std::string from = since;
  // Bounds the reading at 20 pages of up to 500 events, 10,000 in all, so that a token that keeps
  // advancing cannot hold a test forever.
  for (int page = 0; page < 20; ++page) {
    json j = Ok(Call("GET", kApi + "/rooms/" + PercentEncoded(room) + "/messages?dir=f&limit=500&from=" + PercentEncoded(from),
                     who.access_token),
                "messages");
    if (j["chunk"].empty() || !j.contains("end")) break;
    // In Matrix the presence of "state_key", even an empty one, is what makes an event a state
    // event. The others are moved out, as the page is dropped after this round.
    for (json& e : j["chunk"])
      if (!e.contains("state_key")) out.push_back(std::move(e));
    from = j["end"];
  }
  return out;
}

json MatrixClient::Devices(const MatrixUser& admin, const std::string& user_id) {
  return Ok(Call("GET", "/_synapse/admin/v2/users/" + PercentEncoded(user_id) + "/devices", admin.access_token),
            "devices")["devices"];
}

// Returns whether or not the "ready" line came, as the result of StartOnFreePort is not kept.
// Callers find out through WaitReady, which also checks that the port accepts connections.
Pelorin::Pelorin(const std::string& homeserver, const std::map<std::string, std::string>& env) {
  // A port taken by another process before pelorin binds it: started again on another one.
  StartOnFreePort(
      [&](int port) -> Process& {
        port_ = port;
        std::map<std::string, std::string> all = {
            {"VOK_MATRIX_HOMESERVER", homeserver},
            {"VOK_SERVER_HOST", "127.0.0.1"},
            {"VOK_SERVER_PORT", std::to_string(port_)},
        };
        // Written over the defaults, so an entry in `env` wins over one with the same name.
        for (auto& [k, v] : env) all[k] = v;
        process_ = std::make_unique<Process>(std::vector<std::string>{PELORIN_BINARY}, all);
        return *process_;
      },
      [&] { return process_->WaitForErr(" ready\n"); });
}

bool Pelorin::WaitReady() { return WaitServing(*process_, port_); }

std::optional<RawResponse> Pelorin::Forward(const std::string& room, const std::string& body, int timeout_ms) {
  // The room id goes into the query encoded, and Content-Length counts the bytes of `body`, not
  // its characters.
  std::string req = "POST /api/v0/forward?roomId=" + PercentEncoded(room) +
                    " HTTP/1.1\r\nHost: pelorin\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  TcpClient c(port_);
  if (!c.connected()) return std::nullopt;
  c.Send(req);
  return c.Read(timeout_ms);
}

std::optional<ExitInfo> Pelorin::Interrupt() {
  process_->Signal(SIGINT);
  return process_->Wait(std::chrono::seconds(20));
}

void SynapseTest::SetUp() {
  std::string missing;
  std::optional<SynapseEnv> e = SynapseEnv::FromEnvironment(missing);
  // The skip macro returns from SetUp, so client_ stays null. googletest still calls TearDown
  // after that.
  if (!e) GTEST_SKIP() << "SYNAPSE_URL is unset: run scripts/check-synapse.sh, which starts Synapse";
  ASSERT_EQ(missing, "") << "variables missing for the Synapse tests";
  env_ = *e;
  client_ = std::make_unique<MatrixClient>(env_.url);
  // Login throws when it is refused, which leaves alice_ without a token.
  alice_ = client_->Login(env_.admin_user, env_.admin_password);
}

void SynapseTest::TearDown() {
  // Both conditions are needed: client_ is null after a skip or a missing variable, and the token
  // is empty when the login failed. Logging out then would itself fail.
  if (client_ && !alice_.access_token.empty()) client_->Logout(alice_);
}

std::unique_ptr<Pelorin> SynapseTest::StartPelorin(const std::map<std::string, std::string>& env,
                                                   const std::string& homeserver) {
  // The bot's login comes first so that `env` can replace it, for a test with a wrong password,
  // say.
  std::map<std::string, std::string> all = {{"VOK_MATRIX_USER", env_.bot_user},
                                            {"VOK_MATRIX_PASSWORD", env_.bot_password}};
  for (auto& [k, v] : env) all[k] = v;
  auto p = std::make_unique<Pelorin>(homeserver.empty() ? env_.url : homeserver, all);
  if (p->WaitReady()) return p;
  // Adds a failure with the log but does not end the test, so the caller must check for null
  // before using the result.
  ADD_FAILURE() << "pelorin did not start:\n" << p->Log();
  return nullptr;
}

std::string SynapseTest::RoomWithBot() {
  // The invitation goes out with the creation of the room, before the bot's join.
  std::string room = client_->CreateRoom(alice_, RoomOptions().Public().Invite(bot_id()));
  MatrixUser bot = client_->Login(env_.bot_user, env_.bot_password);
  client_->Join(bot, room);
  // Ends only this login. Membership belongs to the user and not to the device, so the bot stays
  // in the room for the pelorin that logs in later.
  client_->Logout(bot);
  return room;
}

}  // namespace pelorin::testing
