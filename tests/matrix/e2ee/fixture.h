// The pieces the e2ee tests share: the development homeserver with the bot logged in, the
// libolm engine, an in-memory key store and the keys API over a real homeserver client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "crypto/e2ee/engine.h"
#include "crypto/olm/olm.h"
#include "matrix/e2ee/api.h"
#include "matrix/e2ee/device.h"
#include "matrix/e2ee/keystore.h"
#include "support/await.h"
#include "support/devhomeserver.h"
#include "support/testdevice.h"

namespace pelorin::testing {

inline constexpr char kBot[] = "@pelorin:localhost";
inline constexpr char kBotPassword[] = "pelorin-dev-password";

// A client-server API answer's JSON object; throws with the answer otherwise.
inline nlohmann::json Ok(const Reply& r) {
  if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.body.dump());
  return r.body;
}

struct E2eeFixture {
  E2eeFixture() : bot(hs.Login("pelorin", kBotPassword, "BOTDEVICE")) {
    auto headers = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
        "Content-Type: application/json", "Authorization: Bearer " + bot.access_token});
    api = std::make_shared<matrix::e2ee::KeysApi>(
        hs.url(), [headers] { return headers; }, http);
    pickle_key = std::make_shared<crypto::PickleKey>(
        crypto::PickleKey::Derive("test state secret").value());
  }

  matrix::e2ee::Deps deps(crypto::Engine& e) { return {&e, pickle_key, store, api}; }
  matrix::e2ee::DeviceOptions options(std::string password = kBotPassword) {
    return {kBot, bot.device_id, std::move(password), 50};
  }
  std::shared_ptr<matrix::e2ee::Device> OpenDevice(crypto::Engine& e) {
    Result<std::shared_ptr<matrix::e2ee::Device>> d =
        Await(matrix::e2ee::Device::Open(deps(e), options()));
    if (!d) throw std::runtime_error(d.error().text());
    return *d;
  }

  // Makes `user`'s test device known to the homeserver: logs it in and uploads its device keys
  // and `otks` one-time keys.
  MatrixUser AddTestDevice(TestDevice& device, size_t otks = 5) {
    std::string localpart = device.user_id().substr(1, device.user_id().find(':') - 1);
    MatrixUser u = hs.AddUser(localpart, device.device_id());
    Ok(hs.Call("POST", "/_matrix/client/v3/keys/upload", u.access_token,
               {{"device_keys", device.DeviceKeys()},
                {"one_time_keys", device.SignedOneTimeKeys(otks)}}));
    return u;
  }

  // The bot's device keys as another user's /keys/query shows them.
  nlohmann::json BotKeysSeenBy(const MatrixUser& u) {
    return Ok(hs.Call("POST", "/_matrix/client/v3/keys/query", u.access_token,
                      {{"device_keys", {{kBot, nlohmann::json::array()}}}}));
  }

  size_t Requests(const std::string& path_part) {
    size_t n = 0;
    for (const nlohmann::json& r : hs.Requests())
      if (r["target"].get<std::string>().find(path_part) != std::string::npos) ++n;
    return n;
  }

  DevHomeserver hs;
  MatrixUser bot;
  std::unique_ptr<crypto::Engine> engine = olm::NewLibolmEngine();
  std::shared_ptr<httpclient::Client> http = std::make_shared<httpclient::Client>();
  std::shared_ptr<matrix::e2ee::KeysApi> api;
  std::shared_ptr<const crypto::PickleKey> pickle_key;
  std::shared_ptr<matrix::e2ee::MemoryKeyStore> store =
      std::make_shared<matrix::e2ee::MemoryKeyStore>();
};

}  // namespace pelorin::testing
