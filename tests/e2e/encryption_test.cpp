// Encrypted rooms through the real binary against the development homeserver: what pelorin
// sends (or refuses to send) into a room whose state holds m.room.encryption, in every mode the
// settings allow. The homeserver's own record of every send is the judge: no plain event ever
// reaches an encrypted room unless the operator switched encryption off.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "state/support.h"
#include "support/fixture.h"
#include "support/service.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

const std::string kBot = "@pelorin:localhost";

std::string Legacy(const std::string& state, int rule = 7) {
  return R"({"state":")" + state + R"(","ruleName":"r","orgId":1,"ruleId":)" +
         std::to_string(rule) + "}";
}

std::string Group() { return Fixture("grafana-group-firing.json"); }

std::string Query(const std::string& room) {
  std::string out;
  for (char c : room) {
    if (c == '!') out += "%21";
    else if (c == ':') out += "%3A";
    else out += c;
  }
  return out;
}

int Post(Service& s, const std::string& room, const std::string& body,
         std::string* answer = nullptr) {
  auto r = s.Request("POST", "/api/v0/forward?roomId=" + Query(room), body);
  if (r && answer != nullptr) *answer = r->body;
  return r ? r->status : -1;
}

// The types of the events the homeserver took from the bot into `room`.
std::vector<std::string> SentTypes(DevHomeserver& hs, const std::string& room) {
  std::vector<std::string> out;
  for (const json& send : hs.Sends()) {
    const std::string target = send["target"];
    const std::string in = "/rooms/" + Query(room) + "/send/";
    // The room ID's ':' may or may not be encoded in the path: match on what follows it.
    const std::string local = room.substr(1, room.find(':') - 1);
    if (target.find(local) == std::string::npos || target.find("/send/") == std::string::npos) continue;
    std::string rest = target.substr(target.find("/send/") + 6);
    out.push_back(rest.substr(0, rest.find('/')));
  }
  return out;
}

size_t Count(const std::string& log, const std::string& part) {
  size_t n = 0;
  for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
  return n;
}

// How often the log holds `part`, once it holds it `want` times or after 2 s.
size_t LogCount(Service& s, const std::string& part, size_t want) {
  for (int i = 0; i < 200 && Count(s.Log(), part) < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Count(s.Log(), part);
}

// Without encryption available, an encrypted room gets nothing: the legacy post is answered
// 500 and the group one 502, each with one line saying why; a plain room still gets its posts.
TEST(Encryption, WithoutItEncryptedRoomsGetNothing) {
  TempDir dir;
  struct Case {
    const char* name;
    Env env;
    std::string why;  // in the refusal
    std::string start;  // a line at start, or ""
  } cases[] = {
      {"state in memory", {}, "the state is kept in memory: set VOK_STATE_URL and VOK_STATE_SECRET",
       ""},
      {"SQLite without the secret", {{"VOK_STATE_URL", dir.path() + "/state.db"}},
       "no VOK_STATE_SECRET to keep the device's keys with",
       "e2ee: not available (no VOK_STATE_SECRET to keep the device's keys with): posts into "
       "encrypted rooms are refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s(c.env);
    ASSERT_TRUE(s.WaitReady()) << s.Log();
    EXPECT_EQ(Count(s.Log(), "e2ee: not available"), c.start.empty() ? 0u : 1u) << s.Log();
    if (!c.start.empty()) {
      EXPECT_NE(s.Log().find(c.start), std::string::npos) << s.Log();
    }
    DevHomeserver& hs = s.homeserver();
    MatrixUser alice = hs.AddUser("alice");
    const std::string secret = hs.CreateRoom(alice, RoomOptions().Invite(kBot).Encrypted());
    const std::string open = hs.CreateRoom(alice, RoomOptions().Invite(kBot));
    std::string answer;
    EXPECT_EQ(Post(s, secret, Legacy("alerting"), &answer), 500) << s.Log();
    EXPECT_EQ(Post(s, secret, Group(), &answer), 502) << s.Log();
    const std::string line = "e2ee: room " + secret + " is encrypted and encryption is not available (" +
                             c.why + "), so nothing was sent";
    EXPECT_EQ(LogCount(s, line, 2), 2u) << s.Log();
    EXPECT_NE(answer.find("is encrypted"), std::string::npos) << answer;
    EXPECT_TRUE(SentTypes(hs, secret).empty());
    EXPECT_EQ(Post(s, open, Legacy("alerting")), 200) << s.Log();
    EXPECT_EQ(SentTypes(hs, open), std::vector<std::string>{"m.room.message"});
    EXPECT_EQ(s.Interrupt()->status, 0);
  }
}

// VOK_E2EE=off keeps the old behaviour on purpose: plain events into the encrypted room, and
// one warning for the room, however many posts.
TEST(Encryption, SwitchedOffEncryptedRoomsGetPlainEventsWithOneWarning) {
  Service s(Env{{"VOK_E2EE", "off"}});
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  DevHomeserver& hs = s.homeserver();
  MatrixUser alice = hs.AddUser("alice");
  const std::string secret = hs.CreateRoom(alice, RoomOptions().Invite(kBot).Encrypted());
  EXPECT_EQ(Post(s, secret, Legacy("alerting", 1)), 200) << s.Log();
  EXPECT_EQ(Post(s, secret, Legacy("alerting", 2)), 200) << s.Log();
  EXPECT_EQ(Post(s, secret, Group()), 200) << s.Log();
  EXPECT_EQ(SentTypes(hs, secret),
            (std::vector<std::string>{"m.room.message", "m.room.message", "m.room.message"}));
  const std::string warning = "e2ee: room " + secret + " is encrypted, and VOK_E2EE=off sends it "
                              "plain events";
  EXPECT_EQ(LogCount(s, warning, 1), 1u) << s.Log();
  EXPECT_NE(s.Log().find("e2ee: off (VOK_E2EE=off)"), std::string::npos);
  EXPECT_EQ(s.Interrupt()->status, 0);
}

}  // namespace
}  // namespace pelorin::testing
