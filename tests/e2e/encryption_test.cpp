// Encrypted rooms through the real binary against the development homeserver: what pelorin
// sends (or refuses to send) into a room whose state holds m.room.encryption, in every mode the
// settings allow. The homeserver's own record of every send is the judge: no plain event ever
// reaches an encrypted room unless the operator switched encryption off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "state/support.h"
#include "support/fixture.h"
#include "support/service.h"
#include "support/testdevice.h"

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
    if (c == '!')
      out += "%21";
    else if (c == ':')
      out += "%3A";
    else
      out += c;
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
    if (target.find(local) == std::string::npos || target.find("/send/") == std::string::npos)
      continue;
    std::string rest = target.substr(target.find("/send/") + 6);
    out.push_back(rest.substr(0, rest.find('/')));
  }
  return out;
}

// Without encryption available, an encrypted room gets nothing: the legacy post is answered
// 500 and the group one 502, each with one line saying why; a plain room still gets its posts.
TEST(Encryption, WithoutItEncryptedRoomsGetNothing) {
  TempDir dir;
  struct Case {
    const char* name;
    Env env;
    std::string why;    // in the refusal
    std::string start;  // a line at start, or ""
  } cases[] = {
      {"state in memory",
       {},
       "the state is kept in memory: set VOK_STATE_URL and VOK_STATE_SECRET",
       ""},
      {"SQLite without the secret",
       {{"VOK_STATE_URL", dir.path() + "/state.db"}},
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
    const std::string line = "e2ee: room " + secret +
                             " is encrypted and encryption is not available (" + c.why +
                             "), so nothing was sent";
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
  const std::string warning = "e2ee: room " + secret +
                              " is encrypted, and VOK_E2EE=off sends it "
                              "plain events";
  EXPECT_EQ(LogCount(s, warning, 1), 1u) << s.Log();
  EXPECT_NE(s.Log().find("e2ee: off (VOK_E2EE=off)"), std::string::npos);
  EXPECT_EQ(s.Interrupt()->status, 0);
}

const char kSecret[] = "a long and random state secret";

// A member of the rooms with a libolm test device, its keys on the homeserver.
struct Member {
  Member(DevHomeserver& hs, const std::string& localpart, const std::string& device_id)
      : device("@" + localpart + ":localhost", device_id), user(hs.AddUser(localpart, device_id)) {
    Reply up = hs.Call(
        "POST", "/_matrix/client/v3/keys/upload", user.access_token,
        {{"device_keys", device.DeviceKeys()}, {"one_time_keys", device.SignedOneTimeKeys(10)}});
    if (up.status != 200) throw std::runtime_error("keys/upload: " + up.body.dump());
  }

  // Takes the to-device messages the bot sent since the last call; answers how many.
  size_t Receive(DevHomeserver& hs) {
    json sync = hs.Sync(user, since, "timeout=0");
    since = sync["next_batch"];
    size_t n = 0;
    for (const json& e : sync["to_device"]["events"]) {
      if (e["sender"] != kBot) continue;
      Received r = device.ReceiveToDevice(kBot, BotSigningKey(hs, e["content"]["sender_key"]),
                                          e["content"].dump());
      EXPECT_TRUE(r) << r.error;
      ++n;
    }
    return n;
  }

  // The ed25519 key of the bot's device whose identity key is `curve25519`, as /keys/query
  // shows it to this member.
  std::string BotSigningKey(DevHomeserver& hs, const std::string& curve25519) {
    Reply q = hs.Call("POST", "/_matrix/client/v3/keys/query", user.access_token,
                      {{"device_keys", {{kBot, json::array()}}}});
    for (const auto& [id, keys] : q.body["device_keys"][kBot].items()) {
      if (keys["keys"].value("curve25519:" + id, "") == curve25519) {
        return keys["keys"]["ed25519:" + id];
      }
    }
    return "";
  }

  TestDevice device;
  MatrixUser user;
  std::string since;
};

// The bot's events in `room`, oldest first, as {type, content}: encrypted ones decrypted by
// `reader` (failing the test when one cannot be read), relations' event IDs written as the
// index of the event they name, so that two rooms' events compare.
json BotEventsAsRead(Service& s, const std::string& room, Member* reader) {
  std::vector<json> events;
  for (const json& e : s.Events(room)) {
    if (e["sender"] == kBot && e["type"] != "m.room.member") events.push_back(e);
  }
  std::map<std::string, std::string> index;
  for (size_t i = 0; i < events.size(); ++i) index[events[i]["event_id"]] = "#" + std::to_string(i);
  std::function<void(json&)> name = [&](json& v) {
    if (v.is_string() && index.count(v.get<std::string>())) v = index[v.get<std::string>()];
    if (v.is_structured()) {
      for (json& child : v) name(child);
    }
  };
  json out = json::array();
  for (const json& e : events) {
    json read = {{"type", e["type"]}, {"content", e["content"]}};
    if (e["type"] == "m.room.encrypted") {
      if (reader == nullptr) {
        ADD_FAILURE() << "an encrypted event where none was expected";
        continue;
      }
      Received r = reader->device.DecryptRoomEvent(room, e["content"].dump());
      EXPECT_TRUE(r) << r.error;
      // The relation stays in the clear, beside the ciphertext, as it is in the payload.
      EXPECT_EQ(e["content"].value("m.relates_to", json()),
                r.payload["content"].value("m.relates_to", json()));
      read = {{"type", r.payload["type"]}, {"content", r.payload["content"]}};
    }
    name(read);
    out.push_back(read);
  }
  return out;
}

Env Encrypting(const TempDir& dir, const std::string& mode) {
  return {{"VOK_STATE_URL", dir.path() + "/state.db"},
          {"VOK_STATE_SECRET", kSecret},
          {"VOK_RESOLVE_MODE", mode}};
}

// In every resolve mode, what a member's device reads of the encrypted room is exactly what a
// plain room gets: the alert, its answer (message, reply, reaction or edit) and a group's root,
// edit and thread; nothing plain reaches the encrypted room, and the room key came once.
TEST(Encryption, EveryEventDecryptsToWhatAPlainRoomGets) {
  for (const char* mode : {"message", "reply", "reaction", "edit"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    Service s(Encrypting(dir, mode));
    ASSERT_TRUE(s.WaitReady()) << s.Log();
    DevHomeserver& hs = s.homeserver();
    Member alice(hs, "alice", "ALICEDEV");
    const std::string plain = hs.CreateRoom(alice.user, RoomOptions().Invite(kBot));
    const std::string secret = hs.CreateRoom(alice.user, RoomOptions().Invite(kBot).Encrypted());
    for (const std::string& room : {plain, secret}) {
      EXPECT_EQ(Post(s, room, Legacy("alerting")), 200) << s.Log();
      EXPECT_EQ(Post(s, room, Legacy("ok")), 200) << s.Log();
      EXPECT_EQ(Post(s, room, Group()), 200) << s.Log();
      EXPECT_EQ(Post(s, room, Fixture("grafana-group-resolved.json")), 200) << s.Log();
    }
    EXPECT_EQ(alice.Receive(hs), 1u);
    json want = BotEventsAsRead(s, plain, nullptr);
    json got = BotEventsAsRead(s, secret, &alice);
    EXPECT_GE(want.size(), 4u);
    EXPECT_EQ(got, want);
    for (const std::string& type : SentTypes(hs, secret)) EXPECT_EQ(type, "m.room.encrypted");
    EXPECT_NE(s.Log().find("e2ee: on (libolm"), std::string::npos) << s.Log();
    EXPECT_EQ(s.Interrupt()->status, 0);
  }
}

// The line that names the bot's device and its identity key at start.
std::string DeviceLine(Service& s) {
  const std::string log = s.Log();
  size_t at = log.find("e2ee: on (");
  if (at == std::string::npos) return "";
  return log.substr(at, log.find('\n', at) - at);
}

// Every bot event in `room` is encrypted and `reader` reads each; answers their session IDs.
std::vector<std::string> ReadAll(Service& s, const std::string& room, Member& reader) {
  std::vector<std::string> sessions;
  for (const json& e : s.Events(room)) {
    if (e["sender"] != kBot || e["type"] == "m.room.member") continue;
    EXPECT_EQ(e["type"], "m.room.encrypted") << e.dump();
    Received r = reader.device.DecryptRoomEvent(room, e["content"].dump());
    EXPECT_TRUE(r) << r.error;
    sessions.push_back(e["content"].value("session_id", ""));
  }
  return sessions;
}

// With SQLite and the secret, a restart keeps the session, so the device, its identity keys and
// the room's Megolm session carry on: the member needs no new key and reads every message.
TEST(Encryption, ARestartKeepsTheDeviceAndEveryMessageStaysReadable) {
  TempDir dir;
  DevHomeserver hs;
  Member alice(hs, "alice", "ALICEDEV");
  const std::string secret = hs.CreateRoom(alice.user, RoomOptions().Invite(kBot).Encrypted());
  std::string first;
  {
    Service a(hs, Encrypting(dir, "message"));
    ASSERT_TRUE(a.WaitReady()) << a.Log();
    first = DeviceLine(a);
    ASSERT_FALSE(first.empty()) << a.Log();
    EXPECT_EQ(Post(a, secret, Legacy("alerting", 1)), 200) << a.Log();
    EXPECT_EQ(a.Interrupt()->status, 0);
  }
  Service b(hs, Encrypting(dir, "message"));
  ASSERT_TRUE(b.WaitReady()) << b.Log();
  EXPECT_EQ(DeviceLine(b), first);  // the same device, with the same identity key
  EXPECT_EQ(Post(b, secret, Legacy("alerting", 2)), 200) << b.Log();
  EXPECT_EQ(alice.Receive(hs), 1u);  // one room key, for both messages
  std::vector<std::string> sessions = ReadAll(b, secret, alice);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0], sessions[1]);
  EXPECT_EQ(b.Interrupt()->status, 0);
}

// Replaces the pickle of the room's Megolm session kept in the SQLite file by one libolm cannot
// read, as a damaged store would hand it.
void DamageRoomSession(const std::string& db, const std::string& room) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  const std::string sql =
      "UPDATE records SET value = json_set(CAST(value AS TEXT), '$.pickle', "
      "'bm90IGEgcGlja2xl') WHERE name = 'e2ee.room." +
      room + "'";
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error != nullptr ? error : "");
  EXPECT_EQ(sqlite3_changes(handle), 1);
  sqlite3_free(error);
  sqlite3_close(handle);
}

// Whatever goes wrong, the homeserver never gets a plain event for the encrypted room: the
// forward fails and nothing is sent, or what is sent is encrypted and readable.
TEST(Encryption, NoPlainEventEverReachesAnEncryptedRoom) {
  struct Case {
    const char* name;
    bool secret;  // VOK_STATE_SECRET set
    // Before the first post; and between the first and the second post, with pelorin stopped.
    std::function<void(DevHomeserver&)> before;
    std::function<void(const std::string& db, const std::string& room)> between;
    int first, second;  // the forwards' statuses
    size_t encrypted;   // events that reach the room
  } cases[] = {
      {"encryption known", true, nullptr, nullptr, 200, 200, 2},
      {"unknown at start, then known", true,
       [](DevHomeserver& hs) {
         hs.Script({{"method", "GET"},
                    {"path", "/_matrix/client/v3/rooms/"},
                    {"status", 500},
                    {"body", R"({"errcode":"M_UNKNOWN","error":"busy"})"},
                    {"times", 1}});
       },
       nullptr, 500, 200, 1},
      {"store without the secret", false, nullptr, nullptr, 500, 500, 0},
      {"libolm fails on the stored session", true, nullptr, DamageRoomSession, 200, 500, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DevHomeserver hs;
    Member alice(hs, "alice", "ALICEDEV");
    const std::string secret = hs.CreateRoom(alice.user, RoomOptions().Invite(kBot).Encrypted());
    Env env = Encrypting(dir, "message");
    if (!c.secret) env.erase("VOK_STATE_SECRET");
    if (c.before) c.before(hs);
    auto service = std::make_unique<Service>(hs, env);
    ASSERT_TRUE(service->WaitReady()) << service->Log();
    EXPECT_EQ(Post(*service, secret, Legacy("alerting", 1)), c.first) << service->Log();
    if (c.between) {
      EXPECT_EQ(service->Interrupt()->status, 0);
      c.between(dir.path() + "/state.db", secret);
      service = std::make_unique<Service>(hs, env);
      ASSERT_TRUE(service->WaitReady()) << service->Log();
    }
    EXPECT_EQ(Post(*service, secret, Legacy("alerting", 2)), c.second) << service->Log();
    std::vector<std::string> types = SentTypes(hs, secret);
    EXPECT_EQ(types.size(), c.encrypted);
    for (const std::string& t : types) EXPECT_EQ(t, "m.room.encrypted");
    alice.Receive(hs);
    EXPECT_EQ(ReadAll(*service, secret, alice).size(), c.encrypted);
    if (c.between) {
      // Waited for: a worker writes its lines at the end of a turn, which can come after the
      // answer.
      EXPECT_TRUE(service->process().WaitForErr("loading the room's session: olm_unpickle"))
          << service->Log();
    }
    EXPECT_EQ(service->Interrupt()->status, 0);
  }
}

// pelorin killed (-9) while the room key is on its way to the member's device: the sender's
// retry of the forward, after the restart, reaches the room encrypted and readable.
TEST(Encryption, AKillDuringAKeyShareLosesNoMessage) {
  TempDir dir;
  DevHomeserver hs;
  Member alice(hs, "alice", "ALICEDEV");
  const std::string secret = hs.CreateRoom(alice.user, RoomOptions().Invite(kBot).Encrypted());
  // The first key share is held by the homeserver, long enough for the kill.
  hs.Script({{"method", "PUT"},
             {"path", "/_matrix/client/v3/sendToDevice/"},
             {"status", 200},
             {"body", "{}"},
             {"delay_ms", 10000},
             {"times", 1}});
  {
    Service a(hs, Encrypting(dir, "message"));
    ASSERT_TRUE(a.WaitReady()) << a.Log();
    std::thread post([&] { EXPECT_EQ(Post(a, secret, Legacy("alerting")), -1); });
    bool sharing = false;
    for (int i = 0; i < 500 && !sharing; ++i) {
      for (const json& r : hs.Requests()) {
        sharing =
            sharing || r["target"].get<std::string>().find("/sendToDevice/") != std::string::npos;
      }
      if (!sharing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(sharing) << a.Log();
    a.process().Signal(SIGKILL);
    post.join();
    EXPECT_EQ(a.process().Wait()->signal, SIGKILL);
  }
  Service b(hs, Encrypting(dir, "message"));
  ASSERT_TRUE(b.WaitReady()) << b.Log();
  EXPECT_EQ(Post(b, secret, Legacy("alerting")), 200) << b.Log();  // the sender's retry
  EXPECT_GE(alice.Receive(hs), 1u);
  std::vector<std::string> sessions = ReadAll(b, secret, alice);
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(b.Interrupt()->status, 0);
}

// An independent client, Debian's matrix-nio on libolm, as the room's member: it makes the
// encrypted room, invites the bot and decrypts the alert and its resolve; the homeserver held
// neither in the clear.
TEST(Encryption, AnIndependentClientReadsTheAlerts) {
  if (std::system("/usr/bin/python3 -c 'import nio, olm' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-matrix-nio or python3-olm not installed";
  }
  TempDir dir;
  Service s(Encrypting(dir, "message"));
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  Process client({"/usr/bin/python3", PELORIN_SOURCE_DIR "/tests/e2e/nio_member.py",
                  s.homeserver().url(), "http://127.0.0.1:" + std::to_string(s.port()),
                  dir.path()});
  auto exit = client.Wait(std::chrono::seconds(90));
  ASSERT_TRUE(exit) << "the client did not finish: " << client.Out() << client.Err();
  EXPECT_EQ(exit->status, 0) << client.Out() << client.Err() << s.Log();
  const std::string out = client.Out();
  ASSERT_EQ(out.rfind("room ", 0), 0u) << out;
  const std::string room = out.substr(5, out.find('\n') - 5);
  std::vector<std::string> types = SentTypes(s.homeserver(), room);
  EXPECT_EQ(types, (std::vector<std::string>{"m.room.encrypted", "m.room.encrypted"}));
  for (const json& r : s.homeserver().Requests()) {
    EXPECT_EQ(r["body"].get<std::string>().find("RESOLVED"), std::string::npos) << r["target"];
  }
  EXPECT_EQ(s.Interrupt()->status, 0);
}


// Two replicas on one PostgreSQL share the kept session, so one device and its room sessions:
// posting into the encrypted room at once, they never encrypt two events at the same index of
// a session, and the member reads every event.
TEST(Encryption, ReplicasOnPostgresNeverReuseAMessageIndex) {
  Postgres pg;
  DevHomeserver hs;
  Member alice(hs, "alice", "ALICEDEV");
  const std::string secret = hs.CreateRoom(alice.user, RoomOptions().Invite(kBot).Encrypted());
  const Env env = {{"VOK_STATE_URL", pg.Url()}, {"VOK_STATE_SECRET", kSecret}};
  Service a(hs, env);
  ASSERT_TRUE(a.WaitReady()) << a.Log();
  ASSERT_EQ(Post(a, secret, Legacy("alerting", 1)), 200) << a.Log();  // the session, shared
  Service b(hs, env);
  ASSERT_TRUE(b.WaitReady()) << b.Log();
  EXPECT_EQ(DeviceLine(b), DeviceLine(a));
  constexpr int kEach = 10;
  std::atomic<int> failed{0};
  std::vector<std::thread> posters;
  for (Service* s : {&a, &b}) {
    posters.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        if (Post(*s, secret, Legacy("alerting", 100 + i + (s == &a ? 0 : kEach))) != 200) ++failed;
      }
    });
  }
  for (std::thread& t : posters) t.join();
  EXPECT_EQ(failed.load(), 0) << a.Log() << b.Log();
  alice.Receive(hs);
  std::set<std::pair<std::string, uint32_t>> seen;
  size_t events = 0;
  for (const json& e : a.Events(secret)) {
    if (e["sender"] != kBot || e["type"] == "m.room.member") continue;
    ++events;
    ASSERT_EQ(e["type"], "m.room.encrypted");
    Received r = alice.device.DecryptRoomEvent(secret, e["content"].dump());
    EXPECT_TRUE(r) << r.error;
    EXPECT_TRUE(seen.insert({e["content"]["session_id"], r.message_index}).second)
        << "index " << r.message_index << " used twice";
  }
  EXPECT_EQ(events, 1u + 2 * kEach);
  EXPECT_EQ(a.Interrupt()->status, 0);
  EXPECT_EQ(b.Interrupt()->status, 0);
}


// VOK_E2EE_VERIFIED_ONLY=on reaches the sender: a member's device its owner has not signed gets
// no room key (the event is still encrypted, for the devices that qualify: none here). Signed
// devices getting theirs is shown where the sender is tested on its own.
TEST(Encryption, VerifiedOnlyLeavesOutADeviceItsOwnerDidNotSign) {
  struct Case {
    const char* value;
    size_t keys;
  } cases[] = {{"on", 0}, {"off", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    DevHomeserver hs;
    Member alice(hs, "alice", "ALICEDEV");
    const std::string secret = hs.CreateRoom(alice.user, RoomOptions().Invite(kBot).Encrypted());
    Env env = Encrypting(dir, "message");
    env["VOK_E2EE_VERIFIED_ONLY"] = c.value;
    Service s(hs, env);
    ASSERT_TRUE(s.WaitReady()) << s.Log();
    EXPECT_EQ(Post(s, secret, Legacy("alerting")), 200) << s.Log();
    EXPECT_EQ(SentTypes(hs, secret), std::vector<std::string>{"m.room.encrypted"});
    EXPECT_EQ(alice.Receive(hs), c.keys);
    EXPECT_EQ(s.Interrupt()->status, 0);
  }
}


// Through the binary and its sync loop: after a member leaves, the next message goes in a new
// session that the departed member's device cannot read; the member who stays reads both.
TEST(Encryption, AMemberWhoLeavesCannotReadTheNextMessage) {
  TempDir dir;
  DevHomeserver hs;
  Member alice(hs, "alice", "ALICEDEV");
  Member bob(hs, "bob", "BOBDEV");
  const MatrixUser probe = hs.AddUser("probe");
  const std::string secret =
      hs.CreateRoom(alice.user, RoomOptions().Invite(kBot).Invite(bob.user.user_id).Encrypted());
  hs.Join(bob.user, secret);
  Service s(hs, Encrypting(dir, "message"));
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  ASSERT_EQ(Post(s, secret, Legacy("alerting", 1)), 200) << s.Log();
  hs.Leave(bob.user, secret);
  ASSERT_TRUE(SyncedPast(hs, probe)) << s.Log();
  ASSERT_EQ(Post(s, secret, Legacy("alerting", 2)), 200) << s.Log();
  alice.Receive(hs);
  bob.Receive(hs);
  std::vector<json> events;
  for (const json& e : s.Events(secret)) {
    if (e["sender"] == kBot && e["type"] == "m.room.encrypted") events.push_back(e["content"]);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0]["session_id"], events[1]["session_id"]);
  EXPECT_TRUE(alice.device.DecryptRoomEvent(secret, events[0].dump()));
  EXPECT_TRUE(alice.device.DecryptRoomEvent(secret, events[1].dump()));
  EXPECT_TRUE(bob.device.DecryptRoomEvent(secret, events[0].dump()));
  EXPECT_FALSE(bob.device.DecryptRoomEvent(secret, events[1].dump()));
  EXPECT_EQ(s.Interrupt()->status, 0);
}


// With the operator's access token and no password the device cannot be cross-signed: one line
// at start says it stays unsigned, and its posts are encrypted and read all the same.
TEST(Encryption, ATokenLoginLeavesTheDeviceUnsignedWithOneLine) {
  TempDir dir;
  DevHomeserver hs;
  Member alice(hs, "alice", "ALICEDEV");
  const std::string secret = hs.CreateRoom(alice.user, RoomOptions().Invite(kBot).Encrypted());
  MatrixUser bot = hs.Login("pelorin", "pelorin-dev-password", "TOKENDEV");
  Env env = Encrypting(dir, "message");
  env["VOK_MATRIX_ACCESS_TOKEN"] = bot.access_token;
  env["VOK_MATRIX_USER"] = "";
  env["VOK_MATRIX_PASSWORD"] = "";
  Service s(hs, env);
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  EXPECT_EQ(Count(s.Log(), "e2ee: no password to confirm the cross-signing upload (access token "
                           "login): device TOKENDEV stays unsigned\n"),
            1u)
      << s.Log();
  EXPECT_EQ(Post(s, secret, Legacy("alerting")), 200) << s.Log();
  EXPECT_EQ(alice.Receive(hs), 1u);
  EXPECT_EQ(ReadAll(s, secret, alice).size(), 1u);
  EXPECT_EQ(s.Interrupt()->status, 0);
}


// An access token that expired while the room key must go to a new member's device: the key
// query is answered that the token expired, the session is refreshed (as for a post) and the
// query made again, and the post arrives, readable by the new member.
TEST(Encryption, AnExpiredTokenDuringAKeyShareIsRefreshed) {
  TempDir dir;
  DevHomeserver hs({"--token-lifetime-ms", "600000"});
  Member alice(hs, "alice", "ALICEDEV");
  Member bob(hs, "bob", "BOBDEV");
  const MatrixUser probe = hs.AddUser("probe");
  const std::string secret = hs.CreateRoom(alice.user, RoomOptions().Invite(kBot).Encrypted());
  Service s(hs, Encrypting(dir, "message"));
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  ASSERT_EQ(Post(s, secret, Legacy("alerting", 1)), 200) << s.Log();
  hs.Invite(alice.user, secret, bob.user.user_id);
  hs.Join(bob.user, secret);
  ASSERT_TRUE(SyncedPast(hs, probe)) << s.Log();
  hs.ExpireTokens(kBot);
  ASSERT_EQ(Post(s, secret, Legacy("alerting", 2)), 200) << s.Log();
  EXPECT_GE(bob.Receive(hs), 1u);
  std::vector<json> events;
  for (const json& e : s.Events(secret)) {
    if (e["sender"] == kBot && e["type"] == "m.room.encrypted") events.push_back(e["content"]);
  }
  ASSERT_EQ(events.size(), 2u);
  Received r = bob.device.DecryptRoomEvent(secret, events[1].dump());
  EXPECT_TRUE(r) << r.error;
  EXPECT_EQ(s.Log().find("refreshing the matrix access token failed"), std::string::npos) << s.Log();
  EXPECT_EQ(s.Interrupt()->status, 0);
}

}  // namespace
}  // namespace pelorin::testing
