// The encrypting sender against the development homeserver, read by libolm test devices of
// other users: every event kind decrypts to the content a plain room gets, the room key goes
// once by to-device message, sessions rotate when a member leaves or a period passes, new
// devices get the current session, unsigned devices are left out when asked, and no failure
// ever lets a plain event into an encrypted room.
#include "matrix/e2ee/sender.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "crypto/e2ee/canonical.h"
#include "crypto/e2ee/events.h"
#include "matrix/content/content.h"
#include "matrix/e2ee/fixture.h"
#include "matrix/e2ee/unencrypted.h"
#include "matrix/transport/transport.h"
#include "support/failingengine.h"
#include "support/stderr.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;
using matrix::e2ee::EncryptingSender;
using matrix::e2ee::MemoryRoomDirectory;
using matrix::e2ee::RoomEncryption;
using matrix::e2ee::RoomSettings;

// A room made by alice (encrypted unless told), the bot joined, each test device's user joined,
// and the bot's sender over the real transport.
class Encrypted : public E2eeFixture {
 public:
  explicit Encrypted(crypto::Engine* sender_engine = nullptr, size_t bot_otks = 50)
      : alice_device("@alice:localhost", "ALICEDEV") {
    alice = AddTestDevice(alice_device, 20);
    room = hs.CreateRoom(alice, RoomOptions().Invite(kBot).Encrypted());
    hs.Join(bot, room);
    rooms->SetEncryption(room, {RoomEncryption::kMegolm});
    rooms->Join(room, alice.user_id);
    rooms->Join(room, kBot);
    auto client = std::make_shared<matrix::MatrixClient>();
    client->homeserver = *matrix::ParseHomeserverURL(hs.url());
    client->http = http;
    matrix::SetAccessToken(*client, bot.access_token);
    transport = std::make_shared<matrix::Transport>(client);
    crypto::Engine& e = sender_engine != nullptr ? *sender_engine : *engine;
    matrix::e2ee::DeviceOptions o = options();
    o.one_time_keys = bot_otks;
    Result<std::shared_ptr<matrix::e2ee::Device>> d =
        Await(matrix::e2ee::Device::Open(deps(e), o));
    if (d) device = *d;
    open_error = d ? "" : d.error().text();
  }

  std::shared_ptr<EncryptingSender> Sender(matrix::e2ee::SenderOptions o = {}) {
    return std::make_shared<EncryptingSender>(device, rooms, transport, std::move(o));
  }

  // Another user's test device in the room.
  MatrixUser Member(TestDevice& d) {
    MatrixUser u = AddTestDevice(d);
    hs.Invite(alice, room, u.user_id);
    hs.Join(u, room);
    rooms->Join(room, u.user_id);
    return u;
  }

  // Hands `d` its to-device messages from the bot; answers how many there were.
  size_t Deliver(TestDevice& d, const MatrixUser& u) {
    json sync = hs.Sync(u, since[u.device_id]);
    since[u.device_id] = sync["next_batch"];
    size_t n = 0;
    for (const json& e : sync["to_device"]["events"]) {
      if (e["sender"] != kBot) continue;
      Received r = d.ReceiveToDevice(kBot, device->identity_keys().ed25519, e["content"].dump());
      EXPECT_TRUE(r) << r.error;
      ++n;
    }
    return n;
  }

  // The room's event `event_id` as the homeserver stored it.
  json Event(const std::string& event_id) {
    return EventIn(room, event_id);
  }
  json EventIn(const std::string& room_id, const std::string& event_id) {
    json events = hs.Events()[room_id];
    for (const json& e : events)
      if (e["event_id"] == event_id) return e;
    return nullptr;
  }

  // The types of the events the bot posted into the room.
  std::vector<std::string> BotSends() {
    std::vector<std::string> types;
    for (const json& r : hs.Sends()) {
      std::string t = r["target"];
      if (t.find(matrix::EncodeSegment(room)) == std::string::npos) continue;
      size_t at = t.find("/send/") + 6;
      types.push_back(t.substr(at, t.find('/', at) - at));
    }
    return types;
  }

  std::string Send(EncryptingSender& s, std::string_view type, const std::string& content) {
    Result<matrix::SendResult> r = Await(s.SendEvent(room, type, content));
    if (!r) throw std::runtime_error(r.error().text());
    return r->EventID;
  }

  TestDevice alice_device;
  MatrixUser alice;
  std::string room;
  std::shared_ptr<MemoryRoomDirectory> rooms = std::make_shared<MemoryRoomDirectory>();
  std::shared_ptr<matrix::Transport> transport;
  std::shared_ptr<matrix::e2ee::Device> device;
  std::string open_error;
  std::map<std::string, std::string> since;
};

class E2eeSender : public ::testing::Test, public Encrypted {};

TEST_F(E2eeSender, EveryKindDecryptsToThePlainContentWithItsRelationInTheClear) {
  auto sender = Sender();
  std::string root = Send(*sender, matrix::kMessageEvent, matrix::MessageContent("root", "<b>root</b>"));
  struct Case {
    const char* name;
    std::string_view type;
    std::string content;
  };
  const Case cases[] = {
      {"message", matrix::kMessageEvent, matrix::MessageContent("firing: disk 91 % \"/\"", "<b>firing</b> &amp; €")},
      {"reply", matrix::kMessageEvent, matrix::ReplyContent(root, "resolved", "<i>resolved</i>")},
      {"reaction", matrix::kReactionEvent, matrix::ReactionContent(root, "✅")},
      {"edit", matrix::kMessageEvent, matrix::EditContent(root, "edited", "<b>edited</b>")},
      {"thread reply", matrix::kMessageEvent,
       matrix::ThreadReplyContent(root, root, "in thread", "<p>in thread</p>")},
  };
  ASSERT_EQ(Deliver(alice_device, alice), 1u);  // one room key, before the first message
  ASSERT_TRUE(alice_device.DecryptRoomEvent(room, Event(root)["content"].dump()));
  std::string session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = Send(*sender, c.type, c.content);
    json stored = Event(id);
    ASSERT_EQ(stored["type"], "m.room.encrypted");
    json plain = json::parse(c.content);
    if (plain.contains("m.relates_to")) {
      EXPECT_EQ(stored["content"]["m.relates_to"], plain["m.relates_to"]);
    } else {
      EXPECT_FALSE(stored["content"].contains("m.relates_to"));
    }
    EXPECT_EQ(stored["content"]["device_id"], bot.device_id);
    Received r = alice_device.DecryptRoomEvent(room, stored["content"].dump());
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.payload["type"], c.type);
    EXPECT_EQ(r.payload["content"], plain);
    if (session.empty()) session = stored["content"]["session_id"];
    EXPECT_EQ(stored["content"]["session_id"], session);
  }
  EXPECT_EQ(Deliver(alice_device, alice), 0u);  // no second key for the same session
  EXPECT_EQ(Requests("/sendToDevice/"), 1u);
  for (const std::string& t : BotSends()) EXPECT_EQ(t, "m.room.encrypted");
}

TEST_F(E2eeSender, AMemberWhoLeftCannotReadTheNextMessageAndANewDeviceCan) {
  TestDevice bob_device("@bob:localhost", "BOBDEV");
  MatrixUser bob = Member(bob_device);
  auto sender = Sender();
  std::string first = Send(*sender, matrix::kMessageEvent, matrix::MessageContent("one", ""));
  ASSERT_EQ(Deliver(alice_device, alice), 1u);
  ASSERT_EQ(Deliver(bob_device, bob), 1u);
  json one = Event(first)["content"];
  ASSERT_TRUE(bob_device.DecryptRoomEvent(room, one.dump()));

  hs.Leave(bob, room);
  rooms->Leave(room, bob.user_id);
  std::string second = Send(*sender, matrix::kMessageEvent, matrix::MessageContent("two", ""));
  json two = Event(second)["content"];
  EXPECT_NE(two["session_id"], one["session_id"]);
  EXPECT_EQ(Deliver(bob_device, bob), 0u);
  Received refused = bob_device.DecryptRoomEvent(room, two.dump());
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error, "unknown session");
  ASSERT_EQ(Deliver(alice_device, alice), 1u);
  Received read = alice_device.DecryptRoomEvent(room, two.dump());
  ASSERT_TRUE(read) << read.error;
  EXPECT_EQ(read.payload["content"]["body"], "two");

  // A device alice adds later gets the current session, from the index it then has.
  TestDevice laptop("@alice:localhost", "ALICELAPTOP");
  MatrixUser alice_laptop = AddTestDevice(laptop);
  rooms->DeviceListChanged(alice.user_id);
  std::string third = Send(*sender, matrix::kMessageEvent, matrix::MessageContent("three", ""));
  json three = Event(third)["content"];
  EXPECT_EQ(three["session_id"], two["session_id"]);
  ASSERT_EQ(Deliver(laptop, alice_laptop), 1u);
  Received late = laptop.DecryptRoomEvent(room, three.dump());
  ASSERT_TRUE(late) << late.error;
  EXPECT_EQ(late.payload["content"]["body"], "three");
  EXPECT_FALSE(laptop.DecryptRoomEvent(room, two.dump()));  // earlier messages stay closed
  EXPECT_EQ(Deliver(alice_device, alice), 0u);

  // The laptop is removed: the next message uses a new session.
  Ok(hs.Call("DELETE", "/_matrix/client/v3/devices/ALICELAPTOP", alice.access_token,
             {{"auth", {{"type", "m.login.password"}, {"user", "alice"}, {"password", "alice-password"}}}}));
  rooms->DeviceListChanged(alice.user_id);
  std::string fourth = Send(*sender, matrix::kMessageEvent, matrix::MessageContent("four", ""));
  EXPECT_NE(Event(fourth)["content"]["session_id"], three["session_id"]);
}

// Sends into one room at once, from coroutines on four event loops of their own threads (as the
// HTTP workers are): the room's lock lets one share the key while the others wait, its hand-over
// crosses threads, and each message gets an index of its own.
TEST_F(E2eeSender, ConcurrentSendsShareOnceAndNeverReuseAnIndex) {
  auto sender = Sender();
  constexpr size_t kLoops = 4, kPerLoop = 4;
  std::vector<std::optional<Result<matrix::SendResult>>> results(kLoops * kPerLoop);
  std::vector<std::thread> threads;
  for (size_t l = 0; l < kLoops; ++l) {
    threads.emplace_back([&, l] {
      boost::asio::io_context io;
      for (size_t k = 0; k < kPerLoop; ++k) {
        size_t i = l * kPerLoop + k;
        boost::asio::co_spawn(
            io,
            [&, i]() -> boost::asio::awaitable<void> {
              std::string r = room;
              std::string c = matrix::MessageContent("m" + std::to_string(i), "");
              results[i].emplace(co_await sender->SendEvent(std::move(r), matrix::kMessageEvent,
                                                            std::move(c)));
            },
            boost::asio::detached);
      }
      io.run();
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(Deliver(alice_device, alice), 1u);
  std::set<uint32_t> indexes;
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i] && *results[i]) << i;
    Received r = alice_device.DecryptRoomEvent(room, Event((*results[i])->EventID)["content"].dump());
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.payload["content"]["body"], "m" + std::to_string(i));
    indexes.insert(r.message_index);
  }
  EXPECT_EQ(indexes.size(), results.size());
  EXPECT_EQ(Requests("/sendToDevice/"), 1u);
}

// A restart, as the store sees it: a new device object and sender over the same KeyStore keep
// the identity, continue the room's session at the next index and reuse the Olm session, so
// the member needs no new key.
TEST_F(E2eeSender, ANewSenderOverTheSameStoreContinuesTheRoomsSession) {
  std::string first = Send(*Sender(), matrix::kMessageEvent, matrix::MessageContent("before", ""));
  ASSERT_EQ(Deliver(alice_device, alice), 1u);
  auto restarted = OpenDevice(*engine);
  EXPECT_EQ(restarted->identity_keys().curve25519, device->identity_keys().curve25519);
  auto sender = std::make_shared<EncryptingSender>(restarted, rooms, transport,
                                                   matrix::e2ee::SenderOptions{});
  std::string second = Send(*sender, matrix::kMessageEvent, matrix::MessageContent("after", ""));
  json one = Event(first)["content"], two = Event(second)["content"];
  EXPECT_EQ(two["session_id"], one["session_id"]);
  Received r = alice_device.DecryptRoomEvent(room, two.dump());
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.message_index, 1u);
  EXPECT_EQ(r.payload["content"]["body"], "after");
  EXPECT_EQ(Deliver(alice_device, alice), 0u);
  EXPECT_EQ(Requests("/keys/claim"), 1u);

  // A rotation after the restart (bob got the session, then left) reaches alice over the Olm
  // session kept in the store.
  TestDevice bob_device("@bob:localhost", "BOBDEV");
  MatrixUser bob = Member(bob_device);
  Send(*sender, matrix::kMessageEvent, matrix::MessageContent("with bob", ""));
  ASSERT_EQ(Deliver(bob_device, bob), 1u);
  hs.Leave(bob, room);
  rooms->Leave(room, bob.user_id);
  std::string third = Send(*sender, matrix::kMessageEvent, matrix::MessageContent("rotated", ""));
  json three = Event(third)["content"];
  EXPECT_NE(three["session_id"], two["session_id"]);
  ASSERT_EQ(Deliver(alice_device, alice), 1u);
  EXPECT_TRUE(alice_device.DecryptRoomEvent(room, three.dump()));
  EXPECT_EQ(Requests("/keys/claim"), 2u);  // bob's; none of alice's again
}

TEST_F(E2eeSender, SessionsRotateAfterTheRoomsPeriods) {
  int64_t now = 1'000'000;
  struct Case {
    const char* name;
    RoomSettings settings;
    int64_t step_ms;     // the clock's advance before each message
    std::vector<bool> new_session;  // per message: a session other than the one before
  };
  const Case cases[] = {
      {"two messages a session", {RoomEncryption::kMegolm, 3'600'000, 2}, 1, {true, false, true, false, true}},
      {"an hour a session", {RoomEncryption::kMegolm, 3'600'000, 100}, 1'800'000, {true, false, true, false}},
      {"the defaults", {RoomEncryption::kMegolm}, 3'600'000, {true, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string r = hs.CreateRoom(alice, RoomOptions().Invite(kBot).Encrypted());
    hs.Join(bot, r);
    rooms->SetEncryption(r, c.settings);
    rooms->Join(r, alice.user_id);
    matrix::e2ee::SenderOptions o;
    o.now_ms = [&now] { return now; };
    auto sender = Sender(o);
    std::string last;
    for (size_t i = 0; i < c.new_session.size(); ++i) {
      now += c.step_ms;
      Result<matrix::SendResult> sent =
          Await(sender->SendEvent(r, matrix::kMessageEvent, matrix::MessageContent("m", "")));
      ASSERT_TRUE(sent) << sent.error().text();
      json content = EventIn(r, sent->EventID)["content"];
      std::string session = content["session_id"];
      EXPECT_EQ(session != last, c.new_session[i]) << "message " << i;
      last = session;
    }
  }
}

TEST_F(E2eeSender, NoPlainEventEverReachesAnEncryptedRoom) {
  const std::string big(70000, 'x');
  struct Step {
    std::optional<RoomEncryption> set;  // the directory's state before the send
    std::string body;
    bool sent;  // whether the send succeeds (always encrypted)
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"known as encrypted", {{RoomEncryption::kMegolm, "a", true}}},
      {"unknown at first, then known",
       {{RoomEncryption::kUnknown, "a", false}, {RoomEncryption::kMegolm, "b", true}}},
      {"another algorithm", {{RoomEncryption::kUnsupported, "a", false}}},
      {"encrypted, then said plain",
       {{RoomEncryption::kMegolm, "a", true}, {RoomEncryption::kPlain, "b", true}}},
      {"too large once encrypted", {{RoomEncryption::kMegolm, big.substr(0, 49000), false},
                                    {std::nullopt, "small", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory of its own per case, and a sender that has seen nothing.
    std::string r = hs.CreateRoom(alice, RoomOptions().Invite(kBot).Encrypted());
    hs.Join(bot, r);
    auto directory = std::make_shared<MemoryRoomDirectory>();
    directory->Join(r, alice.user_id);
    auto sender = std::make_shared<EncryptingSender>(device, directory, transport,
                                                     matrix::e2ee::SenderOptions{});
    size_t want = 0;
    for (const Step& s : c.steps) {
      if (s.set) directory->SetEncryption(r, {*s.set});
      Result<matrix::SendResult> sent =
          Await(sender->SendEvent(r, matrix::kMessageEvent, matrix::MessageContent(s.body, "")));
      EXPECT_EQ(bool(sent), s.sent) << (sent ? sent->EventID : sent.error().text());
      if (!sent) {
        EXPECT_NE(sent.error().text().find("nothing was sent"), std::string::npos);
      }
      want += s.sent;
    }
    size_t posted = 0;
    json events = hs.Events()[r];
    for (const json& e : events) {
      if (e["sender"] != kBot || e.contains("state_key")) continue;
      EXPECT_EQ(e["type"], "m.room.encrypted");
      ++posted;
    }
    EXPECT_EQ(posted, want);
  }
  for (const json& req : hs.Sends())
    EXPECT_NE(req["target"].get<std::string>().find("/send/m.room.encrypted/"), std::string::npos)
        << req["target"];
}

// Without encryption: a service that cannot encrypt sends nothing into an encrypted room (or
// one not known yet), and VOK_E2EE=off sends plain events with one warning per encrypted room.
TEST_F(E2eeSender, WithoutEncryptionEncryptedRoomsGetNothingUnlessSwitchedOff) {
  using matrix::e2ee::NoEncryption;
  struct Case {
    const char* name;
    NoEncryption mode;
    RoomEncryption state;
    bool sent;
    size_t warnings;  // for two sends
  };
  const Case cases[] = {
      {"cannot encrypt, encrypted room", NoEncryption::kRefuse, RoomEncryption::kMegolm, false, 0},
      {"cannot encrypt, room not known yet", NoEncryption::kRefuse, RoomEncryption::kUnknown, false, 0},
      {"cannot encrypt, plain room", NoEncryption::kRefuse, RoomEncryption::kPlain, true, 0},
      {"switched off, encrypted room", NoEncryption::kPlainWithWarning, RoomEncryption::kMegolm, true, 1},
      {"switched off, plain room", NoEncryption::kPlainWithWarning, RoomEncryption::kPlain, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string r = hs.CreateRoom(alice, RoomOptions().Invite(kBot));
    hs.Join(bot, r);
    rooms->SetEncryption(r, {c.state});
    matrix::e2ee::UnencryptedSender sender(rooms, transport, c.mode, "no VOK_STATE_SECRET");
    CapturedStderr err;
    for (int i = 0; i < 2; ++i) {
      Result<matrix::SendResult> sent =
          Await(sender.SendEvent(r, matrix::kMessageEvent, matrix::MessageContent("plain", "")));
      EXPECT_EQ(bool(sent), c.sent);
      if (!sent) {
        EXPECT_NE(sent.error().text().find("encryption is not available (no VOK_STATE_SECRET), so "
                                           "nothing was sent"),
                  std::string::npos)
            << sent.error().text();
      }
    }
    std::string logged = err.Finish();
    size_t warnings = 0;
    for (size_t at = logged.find("VOK_E2EE=off"); at != std::string::npos;
         at = logged.find("VOK_E2EE=off", at + 1))
      ++warnings;
    EXPECT_EQ(warnings, c.warnings) << logged;
    size_t posted = 0;
    json events = hs.Events()[r];
    for (const json& e : events) {
      if (e["sender"] != kBot || e.contains("state_key")) continue;
      EXPECT_EQ(e["type"], "m.room.message");
      ++posted;
    }
    EXPECT_EQ(posted, c.sent ? 2u : 0u);
  }
}

// A libolm failure at each fallible call in turn, from the device's first start to its third
// message: every send either fails with nothing posted, or posts an encrypted event.
TEST(E2eeSenderFailures, ALibolmFailureAtAnyStepSendsNothingPlain) {
  std::unique_ptr<crypto::Engine> real = olm::NewLibolmEngine();
  size_t failures = 0;
  for (size_t n = 1;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    FailingEngine failing(*real, n);
    Encrypted f(&failing, 2);
    std::vector<std::pair<std::string, std::string>> sent;  // event ID, body
    if (f.device) {
      auto sender = f.Sender();
      for (const char* body : {"first", "second", "third"}) {
        Result<matrix::SendResult> r = Await(
            sender->SendEvent(f.room, matrix::kMessageEvent, matrix::MessageContent(body, "")));
        if (r) {
          sent.emplace_back(r->EventID, body);
        } else {
          EXPECT_NE(r.error().text().find("injected failure"), std::string::npos)
              << r.error().text();
        }
      }
    }
    size_t posted = 0;
    for (const std::string& t : f.BotSends()) {
      EXPECT_EQ(t, "m.room.encrypted");
      ++posted;
    }
    EXPECT_EQ(posted, sent.size());
    if (f.device) {
      f.Deliver(f.alice_device, f.alice);
      // A failure while checking her device's or her one-time key's signature leaves her device
      // out (as a bad signature does) until a later message shares the session from its index
      // then: those events stay sealed to her, never readable garbage.
      for (const auto& [id, body] : sent) {
        Received r = f.alice_device.DecryptRoomEvent(f.room, f.Event(id)["content"].dump());
        if (!failing.failed()) {
          ASSERT_TRUE(r) << r.error;
        }
        if (r) {
          EXPECT_EQ(r.payload["content"]["body"], body);
        } else {
          EXPECT_TRUE(r.error == "unknown session" ||
                      r.error == "olm_group_decrypt: UNKNOWN_MESSAGE_INDEX")
              << r.error;
        }
      }
    }
    if (!failing.failed()) {
      EXPECT_EQ(sent.size(), 3u);  // past the last call: everything went through
      break;
    }
    ++failures;
    ASSERT_LT(n, 500u);
  }
  EXPECT_GT(failures, 20u);
}

// VOK_E2EE_VERIFIED_ONLY: alice has a device she signed with her self-signing key and one she
// did not; with the option only the signed one gets the room key.
TEST_F(E2eeSender, VerifiedOnlyLeavesOutDevicesTheirOwnerDidNotSign) {
  TestDevice signed_device("@carol:localhost", "CAROLSIGNED");
  TestDevice unsigned_device("@carol:localhost", "CAROLUNSIGNED");
  MatrixUser carol = Member(signed_device);
  MatrixUser carol_unsigned = AddTestDevice(unsigned_device);
  // Carol's cross-signing keys, made with the crypto library; the homeserver checks them itself.
  auto seed = [&] { return engine->NewSigningSeed().value(); };
  crypto::Secret ms = seed(), ss = seed();
  auto master = std::move(engine->SigningKeyFromSeed(ms.view()).value());
  auto ssk = std::move(engine->SigningKeyFromSeed(ss.view()).value());
  auto to_json = [](const pelorin::json::Value& v) {
    return json::parse(crypto::CanonicalJson(v).value());
  };
  pelorin::json::Value master_key = crypto::CrossSigningKey(carol.user_id, "master", master->signing_public_key());
  pelorin::json::Value ssk_key =
      crypto::CrossSigningKey(carol.user_id, "self_signing", ssk->signing_public_key());
  ASSERT_TRUE(crypto::SignJson(ssk_key, carol.user_id, "ed25519:" + master->signing_public_key(), *master));
  json body = {{"master_key", to_json(master_key)},
               {"self_signing_key", to_json(ssk_key)},
               {"auth", {{"type", "m.login.password"}, {"user", "carol"}, {"password", "carol-password"}}}};
  Reply first = hs.Call("POST", "/_matrix/client/v3/keys/device_signing/upload", carol.access_token, body);
  body["auth"]["session"] = first.body.value("session", "");
  if (first.status != 200)
    Ok(hs.Call("POST", "/_matrix/client/v3/keys/device_signing/upload", carol.access_token, body));
  Result<pelorin::json::Value> device_keys = pelorin::json::Parse(signed_device.DeviceKeys().dump());
  ASSERT_TRUE(device_keys);
  ASSERT_TRUE(crypto::SignJson(*device_keys, carol.user_id, "ed25519:" + ssk->signing_public_key(), *ssk));
  json up = Ok(hs.Call("POST", "/_matrix/client/v3/keys/signatures/upload", carol.access_token,
                       {{carol.user_id, {{"CAROLSIGNED", to_json(*device_keys)}}}}));
  ASSERT_EQ(up["failures"], json::object());

  struct Case {
    const char* name;
    bool verified_only;
    size_t keys_for_unsigned;
  };
  const Case cases[] = {{"verified only", true, 0}, {"every device", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string r =
        hs.CreateRoom(alice, RoomOptions().Invite(kBot).Invite(carol.user_id).Encrypted());
    hs.Join(bot, r);
    hs.Join(carol, r);
    rooms->SetEncryption(r, {RoomEncryption::kMegolm});
    rooms->Join(r, carol.user_id);
    matrix::e2ee::SenderOptions o;
    o.verified_only = c.verified_only;
    auto sender = Sender(o);
    Result<matrix::SendResult> sent =
        Await(sender->SendEvent(r, matrix::kMessageEvent, matrix::MessageContent("hello", "")));
    ASSERT_TRUE(sent) << sent.error().text();
    json content = EventIn(r, sent->EventID)["content"];
    EXPECT_EQ(Deliver(signed_device, carol), 1u);
    EXPECT_TRUE(signed_device.DecryptRoomEvent(r, content.dump()));
    EXPECT_EQ(Deliver(unsigned_device, carol_unsigned), c.keys_for_unsigned);
    EXPECT_EQ(bool(unsigned_device.DecryptRoomEvent(r, content.dump())), c.keys_for_unsigned == 1);
  }
}

}  // namespace
}  // namespace pelorin::testing
