// The encrypted side fed by the real sync loop against the development homeserver: the
// listener tells the directory of encrypted rooms (kept first), of members who join and leave,
// and tops the device's one-time keys up, so that a member who left cannot read the next
// message, a room that turns encrypted gets only encrypted events, and claimed keys come back.
#include "matrix/e2ee/listener.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "matrix/content/content.h"
#include "matrix/e2ee/fixture.h"
#include "matrix/e2ee/sender.h"
#include "matrix/sync/loop.h"
#include "matrix/transport/transport.h"

namespace pelorin::testing {
namespace {

using matrix::e2ee::RoomEncryption;
using nlohmann::json;

// Keeps what it is told, in memory.
class MemoryKeeper final : public matrix::e2ee::EncryptionKeeper {
 public:
  // The lock is held for the whole body, which is fine because nothing is awaited while it is
  // held. A room never kept gives an empty optional, not an error.
  boost::asio::awaitable<Result<std::optional<std::string>>> Load(std::string room) override {
    std::lock_guard lock(mu_);
    auto it = kept_.find(room);
    co_return it == kept_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // A later call for the same room replaces the earlier content.
  boost::asio::awaitable<Result<void>> Keep(std::string room, std::string content) override {
    std::lock_guard lock(mu_);
    kept_[room] = std::move(content);
    co_return Result<void>();
  }
  // The same lookup as Load, but a plain call, so a test can use it without awaiting while the
  // sync loop may be writing.
  std::optional<std::string> Kept(const std::string& room) {
    std::lock_guard lock(mu_);
    auto it = kept_.find(room);
    return it == kept_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> kept_;
};

// Waits up to 10 s for `done`.
bool Eventually(const std::function<bool()>& done) {
  // 1000 tries with 10 ms between them make the 10 s. A condition that already holds returns at
  // once, without a sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so a change during that sleep still counts.
  return done();
}

// The constructor prepares users, client and transport but does not start syncing. A test first
// sets up its rooms and then calls Start, so the loop's first sync already finds them.
class SyncedRooms : public ::testing::Test, public E2eeFixture {
 protected:
  SyncedRooms()
      : alice_device("@alice:localhost", "ALICEDEV"), bob_device("@bob:localhost", "BOBDEV") {
    // Uploaded one-time keys are what lets the bot open an encrypted channel to a device that is
    // offline, and the room keys travel over that channel.
    alice = AddTestDevice(alice_device, 10);
    bob = AddTestDevice(bob_device, 10);
    client->homeserver = *matrix::ParseHomeserverURL(hs.url());
    client->http = http;
    matrix::SetAccessToken(*client, bot.access_token);
    transport = std::make_shared<matrix::Transport>(client);
  }

  // Opens the bot's device, puts the encrypting sender on it and starts the loop. The sender and
  // the listener meet only in the rooms directory: the listener writes what the sync says, and the
  // sender reads it on each send.
  void Start(size_t one_time_keys = 50) {
    matrix::e2ee::DeviceOptions o = options();
    o.one_time_keys = one_time_keys;
    Result<std::shared_ptr<matrix::e2ee::Device>> d =
        Await(matrix::e2ee::Device::Open(deps(*engine), o));
    ASSERT_TRUE(d) << d.error().text();
    device = *d;
    sender = std::make_shared<matrix::e2ee::EncryptingSender>(device, rooms, transport,
                                                              matrix::e2ee::SenderOptions{});
    loop = std::make_unique<matrix::sync::Loop>(
        client, matrix::sync::LoopSettings{kBot, {}, std::chrono::milliseconds(300)},
        matrix::sync::NewMemoryPositionKeeper());
    // Added before the loop starts, so the listener misses nothing of the first sync.
    loop->AddListener(std::make_shared<matrix::e2ee::EncryptionListener>(rooms, keeper, device));
    loop->Start();
  }

  // The loop is stopped while the directory, keeper and device that its listener uses still exist.
  // The pointer is null if no loop was made.
  ~SyncedRooms() override {
    if (loop) loop->Stop();
  }

  // The path under test: whether the event goes out plain or encrypted depends on what the
  // directory says of the room at this moment.
  std::string Send(const std::string& room, const std::string& body) {
    Result<matrix::SendResult> r =
        Await(sender->SendEvent(room, matrix::kMessageEvent, matrix::MessageContent(body, body)));
    if (!r) throw std::runtime_error(r.error().text());
    return r->EventID;
  }

  // Hands `d` its to-device messages from the bot.
  void Deliver(TestDevice& d, const MatrixUser& u) {
    // Each device goes on from its own last position, so a second Deliver brings only newer
    // messages. The first call finds an empty position and starts from the beginning.
    json sync = hs.Sync(u, since[u.device_id], "timeout=0");
    since[u.device_id] = sync["next_batch"];
    for (const json& e : sync["to_device"]["events"]) {
      if (e["sender"] != kBot) continue;
      // The sender's ed25519 key is passed along so that the test device can check that the
      // message really comes from the bot's device.
      Received r = d.ReceiveToDevice(kBot, device->identity_keys().ed25519, e["content"].dump());
      EXPECT_TRUE(r) << r.error;
    }
  }

  json Event(const std::string& room, const std::string& id) {
    // The copy must be a named local, since the loop walks a part of it. An unknown ID gives a
    // null value.
    json all = hs.Events();
    for (const json& e : all[room])
      if (e["event_id"] == id) return e;
    return nullptr;
  }

  bool Member(const std::string& room, const std::string& user) {
    std::vector<std::string> m = rooms->JoinedMembers(room);
    return std::find(m.begin(), m.end(), user) != m.end();
  }

  TestDevice alice_device, bob_device;
  MatrixUser alice, bob;
  std::shared_ptr<matrix::MatrixClient> client = std::make_shared<matrix::MatrixClient>();
  std::shared_ptr<matrix::Transport> transport;
  // The one directory shared by the sender and the listener; tests poll it to learn how far the
  // sync has come.
  std::shared_ptr<matrix::e2ee::MemoryRoomDirectory> rooms =
      std::make_shared<matrix::e2ee::MemoryRoomDirectory>();
  std::shared_ptr<MemoryKeeper> keeper = std::make_shared<MemoryKeeper>();
  std::shared_ptr<matrix::e2ee::Device> device;
  std::shared_ptr<matrix::e2ee::EncryptingSender> sender;
  std::unique_ptr<matrix::sync::Loop> loop;
  // The next_batch of each user's last sync, by device ID.
  std::map<std::string, std::string> since;
};

TEST_F(SyncedRooms, AMemberWhoLeavesCannotReadTheNextMessage) {
  const std::string room =
      hs.CreateRoom(alice, RoomOptions().Invite(kBot).Invite(bob.user_id).Encrypted());
  hs.Join(bot, room);
  hs.Join(bob, room);
  Start();
  // A message sent before the directory knows both members could miss one of them, so the test
  // waits until the sync has brought both.
  ASSERT_TRUE(Eventually([&] { return Member(room, bob.user_id) && Member(room, alice.user_id); }));
  EXPECT_EQ(rooms->Settings(room).encryption, RoomEncryption::kMegolm);
  EXPECT_TRUE(keeper->Kept(room));  // kept as encrypted for the next start

  const std::string first = Send(room, "before");
  // The room key comes as a to-device message, so it must be delivered before the event can be
  // decrypted.
  Deliver(alice_device, alice);
  Deliver(bob_device, bob);
  EXPECT_TRUE(bob_device.DecryptRoomEvent(room, Event(room, first)["content"].dump()));

  hs.Leave(bob, room);
  // The homeserver knows of the leave at once, but the sender only learns of it through the sync.
  // Sending earlier could still use the session bob holds.
  ASSERT_TRUE(Eventually([&] { return !Member(room, bob.user_id); }));
  const std::string second = Send(room, "after");
  Deliver(alice_device, alice);
  // Bob still gets whatever was sent to his device, so his failure below means the new key was not
  // sent to him, and not that it was left undelivered.
  Deliver(bob_device, bob);
  json after = Event(room, second)["content"];
  // Bob keeps the old session's key for good, so shutting him out takes a new session and not just
  // a shorter list of recipients.
  EXPECT_NE(after["session_id"], Event(room, first)["content"]["session_id"]);
  EXPECT_TRUE(alice_device.DecryptRoomEvent(room, after.dump()));
  EXPECT_FALSE(bob_device.DecryptRoomEvent(room, after.dump()));
}

TEST_F(SyncedRooms, ARoomThatTurnsEncryptedGetsOnlyEncryptedEvents) {
  const std::string room = hs.CreateRoom(alice, RoomOptions().Invite(kBot));
  hs.Join(bot, room);
  Start();
  // Wait until the room is known as plain, so that the later change is a real switch and not the
  // first thing learnt about the room.
  ASSERT_TRUE(
      Eventually([&] { return rooms->Settings(room).encryption == RoomEncryption::kPlain; }));
  Send(room, "plain while the room is");
  // The path ends in a slash because the state key is empty. Alice made the room, so she may
  // change its state.
  Ok(hs.Call("PUT", "/_matrix/client/v3/rooms/" + room + "/state/m.room.encryption/",
             alice.access_token,
             {{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_msgs", 5}}));
  ASSERT_TRUE(
      Eventually([&] { return rooms->Settings(room).encryption == RoomEncryption::kMegolm; }));
  EXPECT_EQ(rooms->Settings(room).rotation_period_msgs, 5u);
  // The keeper gets the content of the encryption event, so settings such as the rotation period
  // survive along with the fact that the room is encrypted.
  EXPECT_NE(keeper->Kept(room).value_or("").find("\"rotation_period_msgs\":5"), std::string::npos);
  const std::string id = Send(room, "secret now");
  // The type is read from the homeserver's copy, which shows what really left the bot.
  EXPECT_EQ(Event(room, id)["type"], "m.room.encrypted");
  Deliver(alice_device, alice);
  Received r = alice_device.DecryptRoomEvent(room, Event(room, id)["content"].dump());
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.payload["content"]["body"], "secret now");
}

TEST_F(SyncedRooms, ClaimedOneTimeKeysAreToppedUpFromTheSyncsCount) {
  // A target of 4 instead of 50 lets three claims bring the count down to 1.
  Start(4);
  // Taken after Start, so the upload made when the device was opened is not mistaken for a top-up.
  const size_t uploads = Requests("/keys/upload");
  for (int i = 0; i < 3; ++i) {
    Ok(hs.Call("POST", "/_matrix/client/v3/keys/claim", alice.access_token,
               {{"one_time_keys", {{kBot, {{bot.device_id, "signed_curve25519"}}}}}}));
  }
  ASSERT_TRUE(Eventually([&] { return Requests("/keys/upload") > uploads; }));
  json counts;
  ASSERT_TRUE(Eventually([&] {
    // The last counts are kept outside the lambda so that a failure can print them. A missing
    // entry counts as 0.
    counts = hs.Sync(bot, "", "timeout=0")["device_one_time_keys_count"];
    return counts.value("signed_curve25519", 0) == 4;
  })) << counts.dump();
}

}  // namespace
}  // namespace pelorin::testing
