#include "support/devhomeserver.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "net/httpclient/client.h"

namespace pelorin::testing {

DevHomeserver::DevHomeserver(std::vector<std::string> extra_args) {
  std::vector<std::string> args = {std::string(PELORIN_DEVHOMESERVER), "--port", "0", "--quiet"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<Process>(args);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = process_->Out();
    size_t at = out.find("listening on ");
    size_t nl = out.find('\n', at);
    if (at != std::string::npos && nl != std::string::npos) {
      url_ = out.substr(at + 13, nl - at - 13);
      port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
      return;
    }
    if (process_->Wait(std::chrono::milliseconds(5))) break;
  }
  throw std::runtime_error("development homeserver did not start: " + process_->Err());
}

namespace {

// The client of the calls made under the CA settings the environment holds now. A client takes
// SSL_CERT_FILE / SSL_CERT_DIR as it is made, and a test sets them for its homeserver over TLS
// after earlier tests of the same process made their calls without: one client for each setting
// seen, kept (with its kept-alive connections) for the process, as a blocking call on another
// thread may still use it.
httpclient::Client& CallsClient() {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::unique_ptr<httpclient::Client>> clients;
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v == nullptr ? "" : v);
  };
  std::lock_guard lock(mu);
  std::unique_ptr<httpclient::Client>& c = clients[{env("SSL_CERT_FILE"), env("SSL_CERT_DIR")}];
  if (!c) c = std::make_unique<httpclient::Client>();
  return *c;
}

}  // namespace

std::string DevHomeserver::Fetch(const std::string& method, const std::string& url,
                                 const std::string& body, long* status,
                                 const std::vector<std::string>& headers) {
  httpclient::Request req{method, url, headers, std::nullopt};
  if (!body.empty()) req.body = body;
  httpclient::Outcome o = CallsClient().PerformSync(req);
  if (auto* f = std::get_if<httpclient::Failure>(&o)) throw std::runtime_error(f->text);
  auto& r = std::get<httpclient::Response>(o);
  if (status != nullptr) *status = r.status;
  return r.body;
}

nlohmann::json DevHomeserver::Requests(bool with_sync) {
  nlohmann::json all = nlohmann::json::parse(Fetch("GET", url_ + "/_dev/requests"));
  if (with_sync) return all;
  nlohmann::json out = nlohmann::json::array();
  for (nlohmann::json& r : all) {
    const std::string target = r["target"];
    bool loop = false;
    if (r["method"] == "GET" && target.find("/sync?") != std::string::npos) {
      for (const nlohmann::json& h : r["headers"]) {
        loop |= h[0] == "User-Agent" && h[1].get<std::string>().rfind("pelorin/", 0) == 0;
      }
    }
    if (!loop) out.push_back(std::move(r));
  }
  return out;
}
nlohmann::json DevHomeserver::Sends() {
  nlohmann::json out = nlohmann::json::array();
  for (nlohmann::json& r : Requests()) {
    std::string target = r["target"];
    if (r["method"] != "PUT" || target.find("/send/") == std::string::npos) continue;
    r["txn"] = target.substr(target.rfind('/') + 1);
    out.push_back(std::move(r));
  }
  return out;
}
nlohmann::json DevHomeserver::Events() { return nlohmann::json::parse(Fetch("GET", url_ + "/_dev/events")); }
nlohmann::json DevHomeserver::Stats() { return nlohmann::json::parse(Fetch("GET", url_ + "/_dev/stats")); }
void DevHomeserver::Script(const nlohmann::json& rule) { Fetch("POST", url_ + "/_dev/script", rule.dump()); }
Reply DevHomeserver::Call(const std::string& method, const std::string& path, const std::string& token,
                          const nlohmann::json& body) {
  return CallApi(url_, method, path, token, body);
}

Reply CallApi(const std::string& url, const std::string& method, const std::string& path,
              const std::string& token, const nlohmann::json& body) {
  std::vector<std::string> headers;
  if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
  if (!body.is_null()) headers.push_back("Content-Type: application/json");
  Reply r;
  std::string text =
      DevHomeserver::Fetch(method, url + path, body.is_null() ? "" : body.dump(), &r.status, headers);
  r.body = nlohmann::json::parse(text, nullptr, false);
  if (r.body.is_discarded()) r.body = nullptr;
  return r;
}

nlohmann::json Ok(const Reply& r, const std::string& what) {
  if (r.status != 200) throw std::runtime_error(what + ": HTTP " + std::to_string(r.status) + " " + r.body.dump());
  return r.body;
}

std::string PercentEncoded(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += hex;
    }
  }
  return out;
}

namespace {

const std::string kApi = "/_matrix/client/v3";

}  // namespace

MatrixUser DevHomeserver::AddUser(const std::string& localpart, const std::string& device_id) {
  long status = 0;
  nlohmann::json body = {{"user", localpart}};
  if (!device_id.empty()) body["device_id"] = device_id;
  nlohmann::json j = nlohmann::json::parse(Fetch("POST", url_ + "/_dev/users", body.dump(), &status));
  if (status != 200) throw std::runtime_error("adding a user: " + j.dump());
  return {j["user_id"], j["access_token"], j["device_id"]};
}

MatrixUser DevHomeserver::Login(const std::string& user, const std::string& password,
                                const std::string& device_id) {
  nlohmann::json body = {{"type", "m.login.password"},
                         {"identifier", {{"type", "m.id.user"}, {"user", user}}},
                         {"password", password}};
  if (!device_id.empty()) body["device_id"] = device_id;
  nlohmann::json j = Ok(Call("POST", kApi + "/login", "", body), "login");
  return {j["user_id"], j["access_token"], j["device_id"]};
}

nlohmann::json CreateRoomBody(const RoomOptions& options) {
  nlohmann::json body = {{"preset", options.public_room ? "public_chat" : "private_chat"},
                         {"invite", options.invite}};
  if (!options.alias.empty()) body["room_alias_name"] = options.alias;
  if (options.encrypted)
    body["initial_state"] = {{{"type", "m.room.encryption"},
                              {"state_key", ""},
                              {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}};
  return body;
}

std::string DevHomeserver::CreateRoom(const MatrixUser& creator, const RoomOptions& options) {
  return Ok(Call("POST", kApi + "/createRoom", creator.access_token, CreateRoomBody(options)),
            "createRoom")["room_id"];
}

void DevHomeserver::Join(const MatrixUser& who, const std::string& room) {
  Ok(Call("POST", kApi + "/join/" + PercentEncoded(room), who.access_token, nlohmann::json::object()), "join");
}

void DevHomeserver::Leave(const MatrixUser& who, const std::string& room) {
  Ok(Call("POST", kApi + "/rooms/" + PercentEncoded(room) + "/leave", who.access_token, nlohmann::json::object()),
     "leave");
}

void DevHomeserver::Invite(const MatrixUser& inviter, const std::string& room, const std::string& user_id) {
  Ok(Call("POST", kApi + "/rooms/" + PercentEncoded(room) + "/invite", inviter.access_token, {{"user_id", user_id}}),
     "invite");
}

void DevHomeserver::Kick(const MatrixUser& kicker, const std::string& room, const std::string& user_id) {
  Ok(Call("POST", kApi + "/rooms/" + PercentEncoded(room) + "/kick", kicker.access_token, {{"user_id", user_id}}),
     "kick");
}

std::string DevHomeserver::Send(const MatrixUser& who, const std::string& room, const std::string& type,
                                const nlohmann::json& content) {
  std::string path = kApi + "/rooms/" + PercentEncoded(room) + "/send/" + PercentEncoded(type) + "/helper" +
                     std::to_string(++next_txn_);
  return Ok(Call("PUT", path, who.access_token, content), "send")["event_id"];
}

nlohmann::json DevHomeserver::Sync(const MatrixUser& who, const std::string& since, const std::string& query) {
  std::string q = since.empty() ? "" : "since=" + PercentEncoded(since);
  if (!query.empty()) q += (q.empty() ? "" : "&") + query;
  return Ok(Call("GET", kApi + "/sync" + (q.empty() ? "" : "?" + q), who.access_token), "sync");
}

void DevHomeserver::ExpireTokens(const std::string& user_id) {
  nlohmann::json body = nlohmann::json::object();
  if (!user_id.empty()) body["user"] = user_id;
  Fetch("POST", url_ + "/_dev/expire", body.dump());
}

void DevHomeserver::Configure(const nlohmann::json& options) {
  long status = 0;
  std::string answer = Fetch("POST", url_ + "/_dev/config", options.dump(), &status);
  if (status != 200) throw std::runtime_error("configuring the homeserver: " + answer);
}

void DevHomeserver::Reset() { Fetch("POST", url_ + "/_dev/reset", "{}"); }

}  // namespace pelorin::testing
