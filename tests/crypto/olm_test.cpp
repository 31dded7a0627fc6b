/*
 * Runs accounts, Olm sessions and room sessions on the libolm engine, mostly with a TestDevice as
 * the other end. The usual path is an account and an outbound room session, whose key goes to the
 * device through ShareRoomKey, then events from EncryptEvent that the device decrypts. Order
 * matters: the room key has to arrive before the events, it opens messages only from the index it
 * was taken at, and each encryption moves a session forward. Other tests cover saved state,
 * threads, cross-signing keys and an engine that fails at a chosen call.
 */
#include "crypto/olm/olm.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "crypto/e2ee/base64.h"
#include "crypto/e2ee/canonical.h"
#include "crypto/e2ee/events.h"
#include "support/failingengine.h"
#include "support/testdevice.h"

namespace pelorin::crypto {
namespace {

using testing::Received;
using testing::TestDevice;

constexpr char kBot[] = "@bot:localhost";
constexpr char kBotDevice[] = "BOTDEVICE";
constexpr char kRoom[] = "!alerts:localhost";

// Unwraps a result or gives up on the test: the failure is recorded with its text, then the
// exception leaves the test body, where gtest catches it. This lets a helper that returns a value
// stop the test, which ASSERT cannot do.
template <class T>
T Must(Result<T> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// 32 bytes are 256 bits, which at 6 bits a character take 43 characters of base64 without padding.
// With padding it would be 44, so the length check also rules that out.
bool IsKey(const std::string& s) {
  std::optional<std::string> raw = DecodeBase64(s);
  return s.size() == 43 && raw && raw->size() == 32;
}

// gtest makes a new fixture object for each test, so no test sees an engine used by another.
class Olm : public ::testing::Test {
 protected:
  std::unique_ptr<Engine> engine_ = olm::NewLibolmEngine();
  PickleKey key_ = Must(PickleKey::Derive("test state secret"));
};

// The bot's side of sharing a room session with one device: an Olm session from a claimed
// one-time key, and the to-device content carrying the m.room_key.
struct Share {
  // Handed back so that a later share can move it in as the existing session and go on with the
  // same ratchet.
  std::unique_ptr<OlmSession> olm;
  std::string content;
  OlmMessageType type;
};

// With an existing session no one-time key is claimed from the device; otherwise each call uses
// one up. The caller passes the session by move and gets it back in the Share.
Share ShareRoomKey(Account& bot, OutboundGroupSession& room, TestDevice& to,
                   std::unique_ptr<OlmSession> existing = nullptr) {
  Share s;
  if (existing) {
    s.olm = std::move(existing);
  } else {
    auto [id, otk] = to.ClaimOneTimeKey();
    s.olm = Must(bot.NewOutboundSession(to.curve25519(), otk));
  }
  // The key is taken at the room session's present index. Whoever receives it can read from that
  // message on, so a test that wants the first event read has to share before encrypting.
  Secret session_key = Must(room.SessionKey());
  Secret payload = RoomKeyPayload({kBot, bot.identity_keys().ed25519, to.user_id(), to.ed25519()},
                                  {kRoom, room.id(), session_key.view()});
  OlmMessage m = Must(s.olm->Encrypt(payload.view()));
  s.type = m.type;
  s.content = OlmEncryptedContent(bot.identity_keys().curve25519, to.curve25519(), m);
  return s;
}

// Each call moves the room session's index forward by one, even when nobody reads the result. The
// relation stays outside the plaintext and goes only into the outer content.
std::string EncryptEvent(Account& bot, OutboundGroupSession& room, const std::string& content,
                         std::string_view relates_to = {}) {
  std::string ct = Must(room.Encrypt(MegolmPlaintext(kRoom, "m.room.message", content)));
  return EncryptedRoomContent(
      {ct, bot.identity_keys().curve25519, room.id(), kBotDevice, relates_to});
}

TEST_F(Olm, AccountHasIdentityKeysOneTimeKeysAndAFallbackKey) {
  EXPECT_EQ(engine_->name(), "libolm 3.2.13");
  auto a = Must(engine_->NewAccount());
  auto b = Must(engine_->NewAccount());
  EXPECT_TRUE(IsKey(a->identity_keys().curve25519)) << a->identity_keys().curve25519;
  EXPECT_TRUE(IsKey(a->identity_keys().ed25519)) << a->identity_keys().ed25519;
  EXPECT_EQ(a->signing_public_key(), a->identity_keys().ed25519);
  EXPECT_NE(a->identity_keys().curve25519, b->identity_keys().curve25519);

  EXPECT_TRUE(Must(a->UnpublishedOneTimeKeys()).empty());
  ASSERT_TRUE(a->GenerateOneTimeKeys(5));
  std::vector<OneTimeKey> keys = Must(a->UnpublishedOneTimeKeys());
  ASSERT_EQ(keys.size(), 5u);
  std::set<std::string> distinct;
  for (const OneTimeKey& k : keys) {
    EXPECT_TRUE(IsKey(k.key)) << k.key;
    distinct.insert(k.key_id);
  }
  EXPECT_EQ(distinct.size(), 5u);
  // The count returned is that of the keys just marked, here the five made above.
  EXPECT_EQ(a->MarkKeysAsPublished(), 5u);
  EXPECT_TRUE(Must(a->UnpublishedOneTimeKeys()).empty());

  // Past the maximum the oldest go.
  size_t max = a->max_one_time_keys();
  // Makes sure the maximum is a real limit. With a maximum of 50, for example, asking for 53 keys
  // would leave 50 unpublished.
  ASSERT_GT(max, 10u);
  ASSERT_TRUE(a->GenerateOneTimeKeys(max + 3));
  EXPECT_EQ(Must(a->UnpublishedOneTimeKeys()).size(), max);
  a->MarkKeysAsPublished();

  // Must opens the Result, and what is tested is the optional inside it: having no fallback key is
  // an ordinary answer, not an error.
  EXPECT_FALSE(Must(a->UnpublishedFallbackKey()));
  ASSERT_TRUE(a->GenerateFallbackKey());
  std::optional<OneTimeKey> fallback = Must(a->UnpublishedFallbackKey());
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(IsKey(fallback->key));
  // The same call that publishes one-time keys covers the fallback key too.
  a->MarkKeysAsPublished();
  EXPECT_FALSE(Must(a->UnpublishedFallbackKey()));
}

TEST_F(Olm, TestDeviceGetsTheRoomKeyAndReadsTheExactEvent) {
  auto bot = Must(engine_->NewAccount());
  auto room = Must(engine_->NewOutboundGroupSession());
  TestDevice alice("@alice:localhost", "ALICEDEV");

  EXPECT_EQ(room->message_index(), 0u);
  // Shared at index 0, before any event, so alice can read from the first one.
  Share share = ShareRoomKey(*bot, *room, alice);
  EXPECT_EQ(share.type, OlmMessageType::kPreKey);
  nlohmann::json wire = nlohmann::json::parse(share.content);
  EXPECT_EQ(wire["ciphertext"][alice.curve25519()]["type"], 0);
  Received key = alice.ReceiveToDevice(kBot, bot->identity_keys().ed25519, share.content);
  ASSERT_TRUE(key) << key.error;
  EXPECT_EQ(key.payload["type"], "m.room_key");
  EXPECT_EQ(key.payload["content"]["session_id"], room->id());
  EXPECT_TRUE(alice.HasRoomSession(room->id()));

  // Text a plain room would get, with what escaping and UTF-8 can go wrong on.
  std::string content =
      R"({"body":"[FIRING] CPU > 90% on web-1 & web-2 — \"quoted\"","format":"org.matrix.custom.html",)"
      R"("formatted_body":"<b>CPU</b> &amp; load","msgtype":"m.text"})";
  // Each event takes the next index: 0, 1 and 2 here, which leaves the session at 3.
  for (uint32_t i = 0; i < 3; ++i) {
    Received m = alice.DecryptRoomEvent(kRoom, EncryptEvent(*bot, *room, content));
    ASSERT_TRUE(m) << m.error;
    EXPECT_EQ(m.message_index, i);
    EXPECT_EQ(m.payload["type"], "m.room.message");
    EXPECT_EQ(m.payload["content"], nlohmann::json::parse(content));
  }
  EXPECT_EQ(room->message_index(), 3u);

  // Until alice answers, every Olm message is a pre-key message; she finds the session again.
  Share second = ShareRoomKey(*bot, *room, alice, std::move(share.olm));
  EXPECT_EQ(second.type, OlmMessageType::kPreKey);
  Received again = alice.ReceiveToDevice(kBot, bot->identity_keys().ed25519, second.content);
  EXPECT_TRUE(again) << again.error;

  // Another device without the key, or the key claimed for another device, reads nothing.
  TestDevice bob("@bob:localhost", "BOBDEV");
  // The event is a good one, but bob was never sent the room key. Encrypting it still moves the
  // index forward.
  EXPECT_EQ(bob.DecryptRoomEvent(kRoom, EncryptEvent(*bot, *room, content)).error,
            "unknown session");
  // The content is keyed by alice's curve25519 key, so bob finds no entry under his own.
  EXPECT_EQ(bob.ReceiveToDevice(kBot, bot->identity_keys().ed25519, share.content).error,
            "no ciphertext for this device");
  Share third = ShareRoomKey(*bot, *room, alice, std::move(second.olm));
  EXPECT_EQ(alice.ReceiveToDevice(kBot, bot->identity_keys().ed25519, share.content).error,
            "olm_create_inbound_session_from: BAD_MESSAGE_KEY_ID")
      << "a replayed pre-key message finds its one-time key used up";
  // This message is new and meant for alice, so it decrypts. It is refused because the ed25519 key
  // in the payload is not the one expected of the sender.
  EXPECT_EQ(alice.ReceiveToDevice(kBot, "another key", third.content).error,
            "payload is from another device");
  // Alice holds this session, but it came with a room key for kRoom, and an event shown in another
  // room must not pass.
  EXPECT_EQ(alice.DecryptRoomEvent("!other:localhost", EncryptEvent(*bot, *room, content)).error,
            "session is for another room");
}

// Both ends on the library: the bot's pre-key messages until the other device answers, normal
// messages after; the one-time key used up on the way.
TEST_F(Olm, SessionsTurnToNormalMessagesOnceAnswered) {
  auto bot = Must(engine_->NewAccount());
  auto other = Must(engine_->NewAccount());
  ASSERT_TRUE(other->GenerateOneTimeKeys(1));
  OneTimeKey otk = Must(other->UnpublishedOneTimeKeys()).front();
  other->MarkKeysAsPublished();
  const std::string& bot_key = bot->identity_keys().curve25519;

  auto out = Must(bot->NewOutboundSession(other->identity_keys().curve25519, otk.key));
  // Both messages are made before any answer, so each is a pre-key message that could start the
  // session at the other end.
  OlmMessage first = Must(out->Encrypt("first"));
  OlmMessage second = Must(out->Encrypt("second"));
  EXPECT_EQ(first.type, OlmMessageType::kPreKey);
  EXPECT_EQ(second.type, OlmMessageType::kPreKey);

  auto in = Must(other->NewInboundSession(bot_key, first));
  EXPECT_EQ(in->id(), out->id());
  // Starting the session from the first message does not decrypt it; that takes a call of its own.
  // The second message, also a pre-key one, is read by the same session.
  EXPECT_EQ(Must(in->Decrypt(first)).view(), "first");
  EXPECT_EQ(Must(in->Decrypt(second)).view(), "second");
  // The key is used up: the same pre-key message starts no second session.
  Result<std::unique_ptr<OlmSession>> again = other->NewInboundSession(bot_key, first);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "olm_create_inbound_session_from: BAD_MESSAGE_KEY_ID");
  // The body is unchanged and only the type differs, so it is the type that keeps a normal message
  // from starting a session.
  Result<std::unique_ptr<OlmSession>> normal =
      other->NewInboundSession(bot_key, {OlmMessageType::kMessage, first.body});
  ASSERT_FALSE(normal);

  OlmMessage answer = Must(in->Encrypt("answer"));
  EXPECT_EQ(answer.type, OlmMessageType::kMessage);
  // Decrypting the answer is what turns the bot's session: the next message it encrypts is a
  // normal one.
  EXPECT_EQ(Must(out->Decrypt(answer)).view(), "answer");
  OlmMessage third = Must(out->Encrypt("third"));
  EXPECT_EQ(third.type, OlmMessageType::kMessage);
  EXPECT_EQ(Must(in->Decrypt(third)).view(), "third");

  // A changed message gives an error and no plaintext.
  OlmMessage fourth = Must(out->Encrypt("fourth"));
  // Swaps one character in the middle for another: an A becomes B, anything else becomes A. The
  // text is therefore sure to change and stays within the base64 alphabet, so the failure comes
  // from the message's contents.
  fourth.body[fourth.body.size() / 2] = fourth.body[fourth.body.size() / 2] == 'A' ? 'B' : 'A';
  Result<Secret> bad = in->Decrypt(fourth);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("olm_decrypt", 0), 0u) << bad.error().text();
}

// The sizes lie around the 16-byte cipher block, where padding adds a step: 15 bytes fill one
// block, while 16 and 17 need two. Long texts follow.
TEST_F(Olm, CiphertextLengthIsKnownBeforeEncrypting) {
  auto room = Must(engine_->NewOutboundGroupSession());
  // Index 0, then 128, where the index takes a byte more.
  for (uint32_t index : {0u, 128u}) {
    while (room->message_index() < index) ASSERT_TRUE(room->Encrypt(""));
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 3072u, 65536u}) {
      SCOPED_TRACE(std::to_string(index) + " " + std::to_string(n));
      // The length has to be asked for before encrypting, because the index it depends on moves
      // with each message. The seven sizes use indexes 0 to 6 in the first round and 128 to 134 in
      // the second.
      size_t predicted = room->ciphertext_length(n);
      EXPECT_EQ(Must(room->Encrypt(std::string(n, 'x'))).size(), predicted);
    }
  }
}

// An engine is shared by threads; each thread's objects are its own.
TEST_F(Olm, OneEngineForManyThreads) {
  TestDevice alice("@alice:localhost", "ALICEDEV");
  std::vector<std::pair<std::string, std::string>> otks;
  // The one-time keys are claimed here, before any thread starts, because claiming changes alice.
  // The threads only read her keys and ids.
  for (int t = 0; t < 4; ++t) otks.push_back(alice.ClaimOneTimeKey());
  struct Out {
    std::string ed25519, to_device, event;
  };
  // Sized before the threads start, so the vector never moves and each thread writes to its own
  // element without a lock.
  std::vector<Out> outs(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes its own t while the threads run; the rest is
    // shared by reference.
    threads.emplace_back([&, t] {
      auto bot = engine_->NewAccount();
      auto room = engine_->NewOutboundGroupSession();
      // A thread that fails a step returns with its element left empty, and the main thread then
      // fails when alice is given the empty content.
      if (!bot || !room) return;
      auto olm = (*bot)->NewOutboundSession(alice.curve25519(), otks[static_cast<size_t>(t)].second);
      auto key = (*room)->SessionKey();
      if (!olm || !key) return;
      Secret payload = RoomKeyPayload(
          {kBot, (*bot)->identity_keys().ed25519, alice.user_id(), alice.ed25519()},
          {kRoom, (*room)->id(), key->view()});
      auto m = (*olm)->Encrypt(payload.view());
      std::string content = R"({"body":"thread )" + std::to_string(t) + R"(","msgtype":"m.text"})";
      // The session key was taken at index 0, and these messages use up indexes 0 to 19. The event
      // kept for alice therefore has index 20, which she has to reach from the start.
      for (int i = 0; i < 20; ++i) (void)(*room)->Encrypt(content);
      if (!m) return;
      Out& o = outs[static_cast<size_t>(t)];
      o.ed25519 = (*bot)->identity_keys().ed25519;
      o.to_device = OlmEncryptedContent((*bot)->identity_keys().curve25519, alice.curve25519(), *m);
      o.event = EncryptEvent(**bot, **room, content);
    });
  }
  // Joining comes before any result is read; alice receives on this thread only.
  for (std::thread& t : threads) t.join();
  for (size_t t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    Received k = alice.ReceiveToDevice(kBot, outs[t].ed25519, outs[t].to_device);
    ASSERT_TRUE(k) << k.error;
    Received m = alice.DecryptRoomEvent(kRoom, outs[t].event);
    ASSERT_TRUE(m) << m.error;
    EXPECT_EQ(m.payload["content"]["body"], "thread " + std::to_string(t));
    EXPECT_EQ(m.message_index, 20u);
  }
}

TEST_F(Olm, RelationStaysInTheClear) {
  auto bot = Must(engine_->NewAccount());
  auto room = Must(engine_->NewOutboundGroupSession());
  TestDevice alice("@alice:localhost", "ALICEDEV");
  ASSERT_TRUE(alice.ReceiveToDevice(kBot, bot->identity_keys().ed25519,
                                    ShareRoomKey(*bot, *room, alice).content));
  std::string relates = R"({"m.in_reply_to":{"event_id":"$original"}})";
  std::string content = EncryptEvent(*bot, *room, R"({"body":"resolved","msgtype":"m.text"})",
                                     relates);
  nlohmann::json wire = nlohmann::json::parse(content);
  EXPECT_EQ(wire["m.relates_to"], nlohmann::json::parse(relates));
  EXPECT_EQ(wire["algorithm"], "m.megolm.v1.aes-sha2");
  EXPECT_EQ(wire["device_id"], kBotDevice);
  EXPECT_EQ(wire["sender_key"], bot->identity_keys().curve25519);
  EXPECT_EQ(wire["session_id"], room->id());
  // The six are algorithm, ciphertext, sender_key, session_id, device_id and m.relates_to. A new
  // outer member would be visible to the server, so it has to be a deliberate change here.
  EXPECT_EQ(wire.size(), 6u);
  EXPECT_EQ(content.find("resolved"), std::string::npos);
  Received m = alice.DecryptRoomEvent(kRoom, content);
  ASSERT_TRUE(m) << m.error;
  EXPECT_EQ(m.payload["content"]["body"], "resolved");
}

TEST_F(Olm, RotatedSessionIsUnreadableWithTheOldKey) {
  auto bot = Must(engine_->NewAccount());
  auto old_room = Must(engine_->NewOutboundGroupSession());
  TestDevice alice("@alice:localhost", "ALICEDEV");
  ASSERT_TRUE(alice.ReceiveToDevice(kBot, bot->identity_keys().ed25519,
                                    ShareRoomKey(*bot, *old_room, alice).content));
  // The old key is taken at index 0, before any event, so the session made from it can read all
  // that the old room session sends.
  Secret old_key = Must(old_room->SessionKey());

  auto new_room = Must(engine_->NewOutboundGroupSession());
  EXPECT_NE(new_room->id(), old_room->id());
  std::string content = R"({"body":"after the member left","msgtype":"m.text"})";
  std::string wire = EncryptEvent(*bot, *new_room, content);
  // Alice still holds the old session only; the new session's id is unknown to her because its key
  // was never shared.
  EXPECT_EQ(alice.DecryptRoomEvent(kRoom, wire).error, "unknown session");

  // Even handed straight to the old session, the new ciphertext gives only an error.
  auto old_inbound = Must(engine_->NewInboundGroupSession(old_key.view()));
  std::string ct = nlohmann::json::parse(wire)["ciphertext"];
  Result<GroupPlaintext> p = old_inbound->Decrypt(ct);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text().rfind("olm_group_decrypt: ", 0), 0u) << p.error().text();
  // The old session still reads the old one's messages.
  std::string old_ct = Must(old_room->Encrypt(MegolmPlaintext(kRoom, "m.room.message", content)));
  // This rules out that the failure above came from a broken inbound session.
  EXPECT_TRUE(old_inbound->Decrypt(old_ct));
}

TEST_F(Olm, PicklesRoundTripAndNeedTheirKey) {
  PickleKey wrong = Must(PickleKey::Derive("another secret"));
  auto bot = Must(engine_->NewAccount());
  ASSERT_TRUE(bot->GenerateOneTimeKeys(3));
  ASSERT_TRUE(bot->GenerateFallbackKey());
  auto room = Must(engine_->NewOutboundGroupSession());
  TestDevice alice("@alice:localhost", "ALICEDEV");
  Share share = ShareRoomKey(*bot, *room, alice);
  ASSERT_TRUE(alice.ReceiveToDevice(kBot, bot->identity_keys().ed25519, share.content));
  std::string content = R"({"body":"one","msgtype":"m.text"})";
  // One event has been sent by now, so the room session is saved at index 1, not at its starting
  // point.
  ASSERT_TRUE(alice.DecryptRoomEvent(kRoom, EncryptEvent(*bot, *room, content)));

  // Account: same keys, same unpublished keys, signatures by the same key.
  std::string account_pickle = Must(bot->Pickle(key_));
  auto bot2 = Must(engine_->LoadAccount(account_pickle, key_));
  EXPECT_EQ(bot2->identity_keys().curve25519, bot->identity_keys().curve25519);
  EXPECT_EQ(bot2->identity_keys().ed25519, bot->identity_keys().ed25519);
  EXPECT_EQ(Must(bot2->UnpublishedOneTimeKeys()).size(), 3u);
  EXPECT_EQ(Must(bot2->UnpublishedFallbackKey())->key, Must(bot->UnpublishedFallbackKey())->key);
  // The loaded account signs and the original's public key verifies, which proves that the private
  // key came through as well.
  std::string sig = Must(bot2->Sign("message"));
  EXPECT_TRUE(engine_->VerifyEd25519(bot->identity_keys().ed25519, "message", sig));

  // Outbound room session: same id, continues at its index, still readable by alice.
  std::string room_pickle = Must(room->Pickle(key_));
  auto room2 = Must(engine_->LoadOutboundGroupSession(room_pickle, key_));
  EXPECT_EQ(room2->id(), room->id());
  EXPECT_EQ(room2->message_index(), 1u);
  // Alice reads this with the key she got before the pickling. From here on only room2 is used:
  // room stays behind at index 1, and going on with both would use the same message index twice.
  Received m = alice.DecryptRoomEvent(kRoom, EncryptEvent(*bot2, *room2, content));
  ASSERT_TRUE(m) << m.error;
  EXPECT_EQ(m.message_index, 1u);

  // Olm session: continues, alice reads its next message.
  std::string olm_pickle = Must(share.olm->Pickle(key_));
  // olm2 continues the ratchet saved from share.olm. No new one-time key is claimed, so alice has
  // to recognise the session she already has.
  auto olm2 = Must(engine_->LoadOlmSession(olm_pickle, key_));
  EXPECT_EQ(olm2->id(), share.olm->id());
  Share next = ShareRoomKey(*bot2, *room2, alice, std::move(olm2));
  Received k = alice.ReceiveToDevice(kBot, bot->identity_keys().ed25519, next.content);
  EXPECT_TRUE(k) << k.error;

  // Inbound room session.
  auto inbound = Must(engine_->NewInboundGroupSession(Must(room2->SessionKey()).view()));
  std::string in_pickle = Must(inbound->Pickle(key_));
  auto inbound2 = Must(engine_->LoadInboundGroupSession(in_pickle, key_));
  EXPECT_EQ(inbound2->id(), room->id());
  EXPECT_EQ(inbound2->first_known_index(), 2u);
  std::string ct = Must(room2->Encrypt(MegolmPlaintext(kRoom, "m.room.message", content)));
  GroupPlaintext p = Must(inbound2->Decrypt(ct));
  EXPECT_EQ(nlohmann::json::parse(p.plaintext.view())["content"], nlohmann::json::parse(content));
  EXPECT_EQ(p.message_index, 2u);

  // A pickle opens with its key only, and a damaged one gives an error, never a crash.
  struct Case {
    const char* name;
    // A plain function pointer gives the four loaders one signature: each lambda captures nothing,
    // drops the loaded object and keeps only success or the error.
    Result<void> (*load)(Engine&, const std::string&, const PickleKey&);
    std::string pickle;
  } cases[] = {
      {"account",
       [](Engine& e, const std::string& text, const PickleKey& pk) -> Result<void> {
         if (auto r = e.LoadAccount(text, pk); !r) return r.error();
         return {};
       },
       account_pickle},
      {"olm session",
       [](Engine& e, const std::string& text, const PickleKey& pk) -> Result<void> {
         if (auto r = e.LoadOlmSession(text, pk); !r) return r.error();
         return {};
       },
       olm_pickle},
      {"outbound group session",
       [](Engine& e, const std::string& text, const PickleKey& pk) -> Result<void> {
         if (auto r = e.LoadOutboundGroupSession(text, pk); !r) return r.error();
         return {};
       },
       room_pickle},
      {"inbound group session",
       [](Engine& e, const std::string& text, const PickleKey& pk) -> Result<void> {
         if (auto r = e.LoadInboundGroupSession(text, pk); !r) return r.error();
         return {};
       },
       in_pickle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> w = c.load(*engine_, c.pickle, wrong);
    ASSERT_FALSE(w);
    // The same error name is expected for all four kinds of pickle, not just for accounts, so only
    // the part after the function's name is matched.
    EXPECT_NE(w.error().text().find(": BAD_ACCOUNT_KEY"), std::string::npos) << w.error().text();
    // The cut text is tried with the right key, so the damage alone has to make it fail.
    std::string cut = c.pickle.substr(0, c.pickle.size() / 2);
    EXPECT_FALSE(c.load(*engine_, cut, key_));
    EXPECT_FALSE(c.load(*engine_, "not a pickle!", key_));
    EXPECT_FALSE(c.load(*engine_, "", key_));
  }
}

// A signing key is fully determined by its seed: the same seed gives the same public key, and
// another seed gives another one.
TEST_F(Olm, CrossSigningKeysFromSeedsSignWhatLibolmVerifies) {
  Secret seed = Must(engine_->NewSigningSeed());
  ASSERT_EQ(seed.size(), 32u);
  auto master = Must(engine_->SigningKeyFromSeed(seed.view()));
  auto same = Must(engine_->SigningKeyFromSeed(seed.view()));
  EXPECT_EQ(master->signing_public_key(), same->signing_public_key());
  EXPECT_TRUE(IsKey(master->signing_public_key()));
  auto self_signing = Must(engine_->SigningKeyFromSeed(Must(engine_->NewSigningSeed()).view()));
  EXPECT_NE(self_signing->signing_public_key(), master->signing_public_key());
  // A seed of the wrong length must end in an error naming the length, and no key object.
  Result<std::unique_ptr<SigningKey>> short_seed = engine_->SigningKeyFromSeed("short");
  ASSERT_FALSE(short_seed);
  EXPECT_EQ(short_seed.error().text(), "olm_pk_signing_key_from_seed: the seed must be 32 bytes");

  // The self-signing key's object, signed by the master key; the device, by the self-signing key.
  std::string master_id = "ed25519:" + master->signing_public_key();
  json::Value ssk = CrossSigningKey(kBot, "self_signing", self_signing->signing_public_key());
  ASSERT_TRUE(SignJson(ssk, kBot, master_id, *master));
  nlohmann::json ssk_json = nlohmann::json::parse(Must(CanonicalJson(ssk)));
  EXPECT_EQ(ssk_json["usage"], nlohmann::json::array({"self_signing"}));
  EXPECT_EQ(ssk_json["keys"]["ed25519:" + self_signing->signing_public_key()],
            self_signing->signing_public_key());
  EXPECT_EQ(TestDevice::VerifySignature(ssk_json, kBot, master_id, master->signing_public_key()),
            "");
  // The signature is by the master key, so checking it with the self-signing key that the object
  // contains must fail.
  EXPECT_NE(TestDevice::VerifySignature(ssk_json, kBot, master_id,
                                        self_signing->signing_public_key()),
            "");

  auto bot = Must(engine_->NewAccount());
  json::Value device = Must(DeviceKeys(*bot, kBot, kBotDevice));
  std::string ssk_id = "ed25519:" + self_signing->signing_public_key();
  // DeviceKeys has already signed the object with the device's own key. This adds a second
  // signature under another key id, and the checks below need both to hold, so adding one must not
  // disturb the other.
  ASSERT_TRUE(SignJson(device, kBot, ssk_id, *self_signing));
  nlohmann::json device_json = nlohmann::json::parse(Must(CanonicalJson(device)));
  EXPECT_EQ(TestDevice::VerifySignature(device_json, kBot, ssk_id,
                                        self_signing->signing_public_key()),
            "");
  EXPECT_EQ(TestDevice::VerifySignature(device_json, kBot, std::string("ed25519:") + kBotDevice,
                                        bot->identity_keys().ed25519),
            "");
}

// The seam for "a libolm failure never leaks plaintext": every fallible call of a whole send
// fails once in turn, and each time the send ends in that error, with nothing to put on the wire.
TEST_F(Olm, FailingEngineFailsEachCallOfASendInTurn) {
  const std::string marker = "PLAINTEXT-MARKER";
  std::string content = R"({"body":")" + marker + R"(","msgtype":"m.text"})";
  TestDevice alice("@alice:localhost", "ALICEDEV");
  size_t n = 1;
  // Round n makes the nth fallible call fail. The loop has no end condition of its own: it runs
  // until a round in which no failure came, meaning that the send needs fewer than n calls.
  for (;; ++n) {
    SCOPED_TRACE(n);
    testing::FailingEngine engine(*engine_, n);
    // Declared outside the lambda so that what was produced before a failure can still be looked
    // at.
    std::vector<std::string> wire;
    std::string bot_ed25519;
    // One send: the device, the room session, its key shared with alice, one event.
    auto send = [&]() -> Result<void> {
      Result<std::unique_ptr<Account>> bot = engine.NewAccount();
      if (!bot) return bot.error();
      bot_ed25519 = (*bot)->identity_keys().ed25519;
      Result<std::unique_ptr<OutboundGroupSession>> room = engine.NewOutboundGroupSession();
      if (!room) return room.error();
      // The claim is made as the argument is evaluated, so each round that gets this far takes a
      // new one-time key from alice, even when the call itself then fails.
      Result<std::unique_ptr<OlmSession>> olm =
          (*bot)->NewOutboundSession(alice.curve25519(), alice.ClaimOneTimeKey().second);
      if (!olm) return olm.error();
      Result<Secret> key = (*room)->SessionKey();
      if (!key) return key.error();
      Secret payload = RoomKeyPayload({kBot, (*bot)->identity_keys().ed25519, alice.user_id(),
                                       alice.ed25519()},
                                      {kRoom, (*room)->id(), key->view()});
      Result<OlmMessage> m = (*olm)->Encrypt(payload.view());
      if (!m) return m.error();
      // The key share is added before the event is encrypted. When the sixth call fails, wire
      // therefore holds this one entry and no event.
      wire.push_back(OlmEncryptedContent((*bot)->identity_keys().curve25519, alice.curve25519(), *m));
      Result<std::string> ct = (*room)->Encrypt(MegolmPlaintext(kRoom, "m.room.message", content));
      if (!ct) return ct.error();
      wire.push_back(EncryptedRoomContent(
          {*ct, (*bot)->identity_keys().curve25519, (*room)->id(), kBotDevice, {}}));
      return {};
    };
    Result<void> r = send();
    // Runs in each round, failed or not, because the marker must not appear in finished contents
    // either.
    for (const std::string& w : wire) EXPECT_EQ(w.find(marker), std::string::npos) << w;
    // Reached once n is past the last call. The whole send went through, and alice reading the
    // marker proves that the rounds before tested a send that really works.
    if (!engine.failed()) {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(wire.size(), 2u);
      Received k = alice.ReceiveToDevice(kBot, bot_ed25519, wire[0]);
      ASSERT_TRUE(k) << k.error;
      Received m = alice.DecryptRoomEvent(kRoom, wire[1]);
      ASSERT_TRUE(m) << m.error;
      EXPECT_EQ(m.payload["content"]["body"], marker);
      break;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "injected failure at call " + std::to_string(n));
    // An equal count shows that nothing fallible was called after the failure, so no step went on
    // with a missing result.
    EXPECT_EQ(engine.calls(), n) << "the send stops at the failed call";
  }
  // The loop leaves with n = 7. The six calls are the new account, the new room session, the new
  // Olm session, the session key, and the two encryptions. A fallible step added to the send
  // changes this number.
  EXPECT_EQ(n - 1, 6u) << "the send makes six fallible calls";
}

}  // namespace
}  // namespace pelorin::crypto
