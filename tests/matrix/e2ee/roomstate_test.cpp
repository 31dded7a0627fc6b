// The sender in front of the encrypting one, with no sync loop running (a replica that does not
// lead): what it read of a room is read again once older than its refresh period, so a room
// that turns encrypted gets encrypted events and a member who joins gets the room key, without
// a word from the sync.
#include "matrix/e2ee/roomstate.h"

#include <gtest/gtest.h>

#include <thread>

#include "matrix/content/content.h"
#include "matrix/e2ee/fixture.h"
#include "matrix/e2ee/sender.h"
#include "matrix/transport/transport.h"
#include "service/e2ee/roomrecords.h"
#include "state/store/records.h"

namespace pelorin::testing {
namespace {

using nlohmann::json;

TEST(RoomStateSender, ARoomIsReadAgainAfterItsRefreshPeriod) {
  // Bob's device is uploaded now, but he joins the room only later, so the first readings of the
  // room cannot include him.
  E2eeFixture f;
  TestDevice alice_device("@alice:localhost", "ALICEDEV"), bob_device("@bob:localhost", "BOBDEV");
  MatrixUser alice = f.AddTestDevice(alice_device, 10);
  MatrixUser bob = f.AddTestDevice(bob_device, 10);
  const std::string room = f.hs.CreateRoom(alice, RoomOptions().Invite(kBot));
  f.hs.Join(f.bot, room);

  auto client = std::make_shared<matrix::MatrixClient>();
  client->homeserver = *matrix::ParseHomeserverURL(f.hs.url());
  client->http = f.http;
  matrix::SetAccessToken(*client, f.bot.access_token);
  auto transport = std::make_shared<matrix::Transport>(client);
  // No listener fills this directory, so what it knows of the room comes from the sender's own
  // readings.
  auto rooms = std::make_shared<matrix::e2ee::MemoryRoomDirectory>();
  std::shared_ptr<matrix::e2ee::Device> device = f.OpenDevice(*f.engine);
  auto encrypting = std::make_shared<matrix::e2ee::EncryptingSender>(
      device, rooms, transport, matrix::e2ee::SenderOptions{});
  // Short enough for the test to wait out twice.
  constexpr auto kRefresh = std::chrono::milliseconds(200);
  // Stands in front of the encrypting sender: it brings the shared directory up to date from the
  // homeserver when its reading is too old, then hands the event on.
  matrix::e2ee::RoomStateSender sender(
      rooms, std::make_shared<service::TransportRoomSource>(transport),
      std::make_shared<service::RecordsEncryptionKeeper>(store::NewMemoryRecords()), encrypting,
      true, true, kRefresh);
  // Returns the event as the homeserver holds it, so the checks see the type that really went out.
  auto send = [&](const std::string& body) {
    Result<matrix::SendResult> r = Await(
        sender.SendEvent(room, matrix::kMessageEvent, matrix::MessageContent(body, body)));
    if (!r) throw std::runtime_error(r.error().text());
    json all = f.hs.Events();
    for (const json& e : all[room])
      if (e["event_id"] == r->EventID) return e;
    return json();
  };
  std::map<std::string, std::string> since;
  auto deliver = [&](TestDevice& d, const MatrixUser& u) {
    // The position is kept for each device, so a later call brings only new messages.
    json sync = f.hs.Sync(u, since[u.device_id], "timeout=0");
    since[u.device_id] = sync["next_batch"];
    for (const json& e : sync["to_device"]["events"]) {
      if (e["sender"] != kBot) continue;
      EXPECT_TRUE(d.ReceiveToDevice(kBot, device->identity_keys().ed25519, e["content"].dump()));
    }
  };

  // This send also makes the first reading of the room, as plain.
  EXPECT_EQ(send("plain")["type"], "m.room.message");
  Ok(f.hs.Call("PUT", "/_matrix/client/v3/rooms/" + room + "/state/m.room.encryption/",
               alice.access_token, {{"algorithm", "m.megolm.v1.aes-sha2"}}));
  // 50 ms beyond the period, so the plain reading is certainly too old by the next send and must
  // be replaced. Without the wait it could still be in use.
  std::this_thread::sleep_for(kRefresh + std::chrono::milliseconds(50));
  json second = send("encrypted now");
  ASSERT_EQ(second["type"], "m.room.encrypted");
  deliver(alice_device, alice);
  Received r = alice_device.DecryptRoomEvent(room, second["content"].dump());
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.payload["content"]["body"], "encrypted now");

  f.hs.Invite(alice, room, bob.user_id);
  f.hs.Join(bob, room);
  // The same wait for the member list: the last reading was made before bob joined.
  std::this_thread::sleep_for(kRefresh + std::chrono::milliseconds(50));
  json third = send("bob too");
  deliver(bob_device, bob);
  // Bob can decrypt this only if the new reading found him and the room key was sent to his device
  // with this message.
  Received b = bob_device.DecryptRoomEvent(room, third["content"].dump());
  ASSERT_TRUE(b) << b.error;
  EXPECT_EQ(b.payload["content"]["body"], "bob too");
}

}  // namespace
}  // namespace pelorin::testing
