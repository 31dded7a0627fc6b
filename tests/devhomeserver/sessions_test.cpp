// The development homeserver's logins, devices, token lifetimes and refresh, over loopback HTTP.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/devhomeserver.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

const char kBot[] = "pelorin";
const char kPassword[] = "pelorin-dev-password";

json PasswordLogin(const std::string& device_id, bool refresh) {
  json body = {{"type", "m.login.password"},
               {"identifier", {{"type", "m.id.user"}, {"user", kBot}}},
               {"password", kPassword}};
  if (!device_id.empty()) body["device_id"] = device_id;
  if (refresh) body["refresh_token"] = true;
  return body;
}

std::string SendPath(const std::string& txn) {
  return "/_matrix/client/v3/rooms/%21r/send/m.room.message/" + txn;
}

TEST(DevSessions, LoginWithADeviceIdContinuesThatDeviceAndItsTransactions) {
  DevHomeserver hs;
  MatrixUser first = hs.Login(kBot, kPassword, "BOTDEVICE");
  MatrixUser again = hs.Login(kBot, kPassword, "BOTDEVICE");
  MatrixUser other = hs.Login(kBot, kPassword);
  EXPECT_EQ(again.device_id, "BOTDEVICE");
  EXPECT_NE(first.access_token, again.access_token);
  EXPECT_NE(other.device_id, "BOTDEVICE");

  for (const MatrixUser* u : {&first, &again, &other}) {
    Reply who = hs.Call("GET", "/_matrix/client/r0/account/whoami", u->access_token);
    ASSERT_EQ(who.status, 200);
    EXPECT_EQ(who.body["user_id"], "@pelorin:localhost");
    EXPECT_EQ(who.body["device_id"], u->device_id);
  }

  // A resend of a transaction ID from the same device, even through the new login's token,
  // answers the first event; the same ID from another device is a new event.
  json content = {{"msgtype", "m.text"}, {"body", "once"}};
  Reply a = hs.Call("PUT", SendPath("t1"), first.access_token, content);
  Reply b = hs.Call("PUT", SendPath("t1"), again.access_token, content);
  Reply c = hs.Call("PUT", SendPath("t1"), other.access_token, content);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(b.body["event_id"], a.body["event_id"]);
  EXPECT_NE(c.body["event_id"], a.body["event_id"]);
  EXPECT_EQ(hs.Events()["!r"].size(), 2u);
}

TEST(DevSessions, LoginsPerAccountAreRateLimitedWhenAsked) {
  DevHomeserver hs({"--login-rate-per-second", "0.001", "--login-burst", "2"});
  hs.AddUser("alice");
  json wrong = PasswordLogin("", false);
  wrong["password"] = "guess";
  EXPECT_EQ(hs.Call("POST", "/_matrix/client/v3/login", "", wrong).status, 403);
  EXPECT_EQ(hs.Call("POST", "/_matrix/client/v3/login", "", PasswordLogin("", false)).status, 200);
  Reply limited = hs.Call("POST", "/_matrix/client/v3/login", "", PasswordLogin("", false));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body["errcode"], "M_LIMIT_EXCEEDED");
  EXPECT_GT(limited.body["retry_after_ms"].get<long>(), 0);
  // Another account has an allowance of its own.
  EXPECT_NO_THROW(hs.Login("alice", "alice-password"));
  EXPECT_EQ(hs.Stats()["rate_limited"], 0);  // that counts limited sends only
}

TEST(DevSessions, LogoutEndsEveryTokenOfTheDeviceOnly) {
  DevHomeserver hs;
  MatrixUser first = hs.Login(kBot, kPassword, "BOTDEVICE");
  MatrixUser again = hs.Login(kBot, kPassword, "BOTDEVICE");
  MatrixUser other = hs.Login(kBot, kPassword);
  ASSERT_EQ(hs.Call("POST", "/_matrix/client/v3/logout", first.access_token, json::object()).status,
            200);
  for (const MatrixUser* ended : {&first, &again}) {
    Reply r = hs.Call("GET", "/_matrix/client/v3/account/whoami", ended->access_token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, (json{{"errcode", "M_UNKNOWN_TOKEN"},
                            {"error", "Invalid access token passed."},
                            {"soft_logout", false}}));
  }
  EXPECT_EQ(hs.Call("GET", "/_matrix/client/v3/account/whoami", other.access_token).status, 200);
  EXPECT_EQ(hs.Stats()["logouts"], 1);
}

TEST(DevSessions, DeletingADeviceNeedsThePasswordAndEndsItsTokens) {
  DevHomeserver hs;
  MatrixUser keep = hs.Login(kBot, kPassword);
  json login = PasswordLogin("OLD", false);
  login["initial_device_display_name"] = "old laptop";
  json old = hs.Call("POST", "/_matrix/client/v3/login", "", login).body;
  json devices = hs.Call("GET", "/_matrix/client/v3/devices", keep.access_token).body["devices"];
  EXPECT_NE(std::find(devices.begin(), devices.end(),
                      json{{"device_id", "OLD"}, {"display_name", "old laptop"}}),
            devices.end())
      << devices;
  EXPECT_NE(std::find(devices.begin(), devices.end(),
                      json{{"device_id", keep.device_id}, {"display_name", nullptr}}),
            devices.end())
      << devices;  // named at no login

  Reply first =
      hs.Call("DELETE", "/_matrix/client/v3/devices/OLD", keep.access_token, json::object());
  ASSERT_EQ(first.status, 401);
  EXPECT_EQ(first.body["flows"], (json{{{"stages", {"m.login.password"}}}}));
  auto auth = [&](const std::string& password) {
    return json{{"auth",
                 {{"type", "m.login.password"},
                  {"identifier", {{"type", "m.id.user"}, {"user", kBot}}},
                  {"password", password},
                  {"session", first.body["session"]}}}};
  };
  Reply wrong =
      hs.Call("DELETE", "/_matrix/client/v3/devices/OLD", keep.access_token, auth("guess"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body["errcode"], "M_FORBIDDEN");
  ASSERT_EQ(hs.Call("DELETE", "/_matrix/client/v3/devices/OLD", keep.access_token, auth(kPassword))
                .status,
            200);
  EXPECT_EQ(hs.Call("GET", "/_matrix/client/v3/account/whoami", old["access_token"]).status, 401);
  EXPECT_EQ(hs.Call("GET", "/_matrix/client/v3/account/whoami", keep.access_token).status, 200);
}

TEST(DevSessions, RefreshTokensOnlyWithALifetimeAndWhenAskedFor) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool asked;
    bool refreshable;
  };
  const Case cases[] = {
      {"no lifetime set", {}, true, false},
      {"lifetime, not asked", {"--token-lifetime-ms", "60000"}, false, false},
      {"lifetime and asked", {"--token-lifetime-ms", "60000"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevHomeserver hs(c.args);
    Reply login = hs.Call("POST", "/_matrix/client/v3/login", "", PasswordLogin("", c.asked));
    ASSERT_EQ(login.status, 200);
    EXPECT_EQ(login.body.contains("refresh_token"), c.refreshable);
    EXPECT_EQ(login.body.contains("expires_in_ms"), c.refreshable);
    if (c.refreshable) {
      EXPECT_EQ(login.body["expires_in_ms"], 60000);
    }
    // Only a refreshable token expires.
    hs.ExpireTokens();
    Reply who = hs.Call("GET", "/_matrix/client/v3/account/whoami", login.body["access_token"]);
    EXPECT_EQ(who.status, c.refreshable ? 401 : 200);
  }
}

TEST(DevSessions, AnExpiredTokenIsASoftLogoutAndRefreshRotatesTheTokens) {
  DevHomeserver hs({"--token-lifetime-ms", "60000"});
  json login = hs.Call("POST", "/_matrix/client/r0/login", "", PasswordLogin("BOT", true)).body;
  hs.ExpireTokens("@pelorin:localhost");
  Reply expired = hs.Call("GET", "/_matrix/client/v3/account/whoami", login["access_token"]);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, (json{{"errcode", "M_UNKNOWN_TOKEN"},
                                {"error", "Access token has expired"},
                                {"soft_logout", true}}));

  json refresh_body = {{"refresh_token", login["refresh_token"]}};
  Reply v3 = hs.Call("POST", "/_matrix/client/v3/refresh", "", refresh_body);
  EXPECT_EQ(v3.status, 400);
  EXPECT_EQ(v3.body["errcode"], "M_UNRECOGNIZED");

  Reply lost = hs.Call("POST", "/_matrix/client/v1/refresh", "", refresh_body);
  ASSERT_EQ(lost.status, 200) << lost.body;
  // The answer was lost: the old refresh token still works once, and the lost pair is void.
  Reply refreshed = hs.Call("POST", "/_matrix/client/v1/refresh", "", refresh_body);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.body["expires_in_ms"], 60000);
  EXPECT_NE(refreshed.body["refresh_token"], login["refresh_token"]);
  EXPECT_EQ(hs.Call("GET", "/_matrix/client/v3/account/whoami", lost.body["access_token"]).status,
            401);

  Reply who = hs.Call("GET", "/_matrix/client/v3/account/whoami", refreshed.body["access_token"]);
  ASSERT_EQ(who.status, 200);
  EXPECT_EQ(who.body["device_id"], "BOT");
  // The new token was used, so the old refresh token is spent, refused as Synapse refuses it;
  // once its successor is used to refresh, it is unknown.
  Reply spent = hs.Call("POST", "/_matrix/client/v1/refresh", "", refresh_body);
  EXPECT_EQ(spent.status, 403);
  EXPECT_EQ(spent.body, (json{{"errcode", "M_FORBIDDEN"},
                              {"error", "refresh token isn't valid anymore"}}));
  Reply next = hs.Call("POST", "/_matrix/client/v1/refresh", "",
                       json{{"refresh_token", refreshed.body["refresh_token"]}});
  ASSERT_EQ(next.status, 200) << next.body;
  Reply gone_refresh = hs.Call("POST", "/_matrix/client/v1/refresh", "", refresh_body);
  EXPECT_EQ(gone_refresh.status, 401);
  EXPECT_EQ(gone_refresh.body["errcode"], "M_UNKNOWN_TOKEN");
  refreshed = next;
  EXPECT_EQ(hs.Call("POST", "/_matrix/client/v1/refresh", "", json{{"refresh_token", 7}}).status,
            400);

  // An expired token may still log its device out.
  hs.ExpireTokens();
  std::string last = refreshed.body["access_token"];
  EXPECT_EQ(hs.Call("GET", "/_matrix/client/v3/account/whoami", last).status, 401);
  EXPECT_EQ(hs.Call("POST", "/_matrix/client/v3/logout", last, json::object()).status, 200);
  Reply gone = hs.Call("POST", "/_matrix/client/v3/logout", last, json::object());
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body["soft_logout"], false);
}

TEST(DevSessions, V3RefreshAndTheLifetimeAreSelectable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    json config;  // set while it runs, after the start
  };
  const Case cases[] = {
      {"flags", {"--token-lifetime-ms", "60000", "--v3-refresh"}, nullptr},
      {"control", {}, {{"token_lifetime_ms", 60000}, {"v3_refresh", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevHomeserver hs(c.args);
    if (!c.config.is_null()) hs.Configure(c.config);
    json login = hs.Call("POST", "/_matrix/client/v3/login", "", PasswordLogin("", true)).body;
    ASSERT_TRUE(login.contains("refresh_token")) << login;
    Reply r = hs.Call("POST", "/_matrix/client/v3/refresh", "",
                      json{{"refresh_token", login["refresh_token"]}});
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

}  // namespace
}  // namespace pelorin::testing
