/*
 * Encrypts room events and hands the result to the wrapped sender, while plain rooms pass straight
 * through. An encrypted send goes through Encrypt, which under the room's lock lets Prepare load
 * or replace the group session, Targets and Query find the devices, and Share send them the key.
 * The message is then encrypted and the advanced session is swapped into the store before its
 * ciphertext is given out. Three guards are in play: each room's own coroutine lock, then
 * share_lock_ for the Olm sessions shared between rooms, and the plain mutex mu_ for short looks
 * into the maps.
 */
#include "matrix/e2ee/sender.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <utility>

#include "base/log/log.h"
#include "crypto/e2ee/canonical.h"
#include "crypto/e2ee/events.h"
#include "matrix/content/size.h"
#include "matrix/e2ee/json.h"
#include "matrix/transport/retry.h"

namespace pelorin::matrix::e2ee {

// What one room keeps between sends. Its lock is taken in Encrypt before Prepare and held until
// the save has been answered, so two sends through this object cannot encrypt at the same message
// index.
struct EncryptingSender::Room {
  AsyncLock lock;
  // Below: only under `lock`.
  bool loaded = false;  // the store was read
  // Null until Prepare has loaded or made a session; Encrypt dereferences it only after Prepare
  // succeeded.
  std::unique_ptr<crypto::OutboundGroupSession> session;
  RoomSessionRecord record;  // without its pickle
  // Handed to the store as the expected old state of a swap. It stays at the last saved session
  // even after Prepare has put a new one in its place, because the store still holds the old one
  // then.
  std::optional<KeyStore::Previous> stored;  // what the store holds

  // Called under the room's lock whenever an attempt fails before its save is confirmed, since the
  // session in memory may then be ahead of the stored one or out of date. Clearing `loaded` is
  // what makes the next Prepare read the store again.
  void Forget() {
    loaded = false;
    session.reset();
    record = {};
    stored.reset();
  }
};

namespace {

// Wall time and not a steady clock, because it is compared with created_ms, which is kept in the
// store and must still mean something after a restart.
int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Escaped(std::string_view text) { return log::EscapeControl(text); }

// How often a save that another writer beat is tried again, and the most a try waits first.
// Another replica posting into the room without pause wins the swaps its cached session lets it
// make at once, while the loser reads the session again: three tries without a wait lost all
// three now and then (two replicas on one PostgreSQL, ten posts each at once, 1 in 5 to 10 runs
// once the sync loop fed both; none in 40 with these).
constexpr int kSaveAttempts = 8;
// The first attempt does not wait, so eight attempts ask for at most seven pauses of up to 20 ms,
// 140 ms in all, and the room's lock is held through them.
constexpr int kSaveRetryWaitMs = 20;

// The m.relates_to object of an event content, as JSON text, or "" when it has none.
Result<std::string> RelatesTo(const std::string& content) {
  // A content without the quoted key needs no parse. A hit may still be a key nested deeper, so
  // the parsed top level decides, and the empty string is also the answer when the key is not
  // there.
  if (content.find("\"m.relates_to\"") == std::string::npos) return std::string();
  Result<json::Value> v = json::Parse(content);
  if (!v || !v->is_object()) return Error("the event content is not a JSON object");
  const json::Value* r = v->find("m.relates_to");
  if (r == nullptr) return std::string();
  return crypto::CanonicalJson(*r);
}

// A device of `user` from its /keys/query entry, when its keys are whole and self-signed.
std::optional<EncryptingSender::MemberDevice> ReadDevice(crypto::Engine& engine,
                                                         const std::string& user,
                                                         const std::string& device_id,
                                                         const json::Value& keys,
                                                         const std::string& ssk_public) {
  // The entry must name the same user and device as the place in the answer where it was found;
  // otherwise one device's validly signed keys could be filed under another's ID.
  if (Text(keys, "user_id") != user || Text(keys, "device_id") != device_id) return std::nullopt;
  const json::Value* k = keys.find("keys");
  if (k == nullptr) return std::nullopt;
  std::string curve = Text(*k, "curve25519:" + device_id);
  std::string ed = Text(*k, "ed25519:" + device_id);
  if (curve.empty() || ed.empty()) return std::nullopt;
  // The signature is checked with the ed25519 key from the same entry, which shows that the holder
  // of that key vouches for the curve25519 key beside it. Whether the owner vouches for the device
  // is the separate question answered by `verified`.
  if (!crypto::VerifyJson(keys, user, "ed25519:" + device_id, ed, engine)) return std::nullopt;
  EncryptingSender::MemberDevice d{{user, device_id, curve}, ed, false};
  // Without a usable self-signing key the device is still returned, merely as not verified;
  // Targets leaves it out only under verified_only.
  d.verified = !ssk_public.empty() &&
               crypto::VerifyJson(keys, user, "ed25519:" + ssk_public, ssk_public, engine);
  return d;
}

// The public key of `user`'s self-signing key when the master key has signed it, else "".
std::string SelfSigningKey(crypto::Engine& engine, const json::Value& answer,
                           const std::string& user) {
  const json::Value* masters = answer.find("master_keys");
  const json::Value* ssks = answer.find("self_signing_keys");
  const json::Value* master = masters == nullptr ? nullptr : masters->find(user);
  const json::Value* ssk = ssks == nullptr ? nullptr : ssks->find(user);
  if (master == nullptr || ssk == nullptr) return {};
  // Accepts a cross-signing key object only if its usage list names the wanted role and it holds
  // exactly one key whose ID is "ed25519:" followed by the key itself. With two keys it would be
  // unclear which one is meant, so that gives the empty string.
  auto only_key = [](const json::Value& key, const char* usage) -> std::string {
    const json::Value* usages = key.find("usage");
    bool fits = false;
    if (usages != nullptr) {
      for (const json::Value& u : usages->items()) fits = fits || (u.is_string() && u.text() == usage);
    }
    const json::Value* keys = key.find("keys");
    if (!fits || keys == nullptr || !keys->is_object() || keys->members().size() != 1) return {};
    const auto& [id, pub] = keys->members()[0];
    if (!pub.is_string() || id != "ed25519:" + pub.text()) return {};
    return pub.text();
  };
  if (Text(*master, "user_id") != user || Text(*ssk, "user_id") != user) return {};
  std::string master_pub = only_key(*master, "master");
  std::string ssk_pub = only_key(*ssk, "self_signing");
  if (master_pub.empty() || ssk_pub.empty()) return {};
  // The chain is master key, then self-signing key, then device: this step checks the first link,
  // and ReadDevice checks the second with the key returned here.
  if (!crypto::VerifyJson(*ssk, user, "ed25519:" + master_pub, master_pub, engine)) return {};
  return ssk_pub;
}

}  // namespace

EncryptingSender::EncryptingSender(std::shared_ptr<Device> device,
                                   std::shared_ptr<const RoomDirectory> rooms,
                                   std::shared_ptr<EventSender> inner, SenderOptions options)
    : device_(std::move(device)),
      rooms_(std::move(rooms)),
      inner_(std::move(inner)),
      options_(std::move(options)) {
  // An empty std::function would throw when Prepare calls it.
  if (!options_.now_ms) options_.now_ms = WallClockMs;
  // Share steps through its messages by this number, so zero would keep its loop at the same place
  // forever.
  if (options_.to_device_batch == 0) options_.to_device_batch = 1;
}

EncryptingSender::~EncryptingSender() = default;

// Gives the same Room for the same ID each time, which is what makes its lock exclude other sends.
// The shared_ptr is copied out so that the caller can use the Room after mu_ is released.
std::shared_ptr<EncryptingSender::Room> EncryptingSender::RoomFor(const std::string& room_id) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Room>& r = room_state_[room_id];
  if (!r) r = std::make_shared<Room>();
  return r;
}

// The homeserver takes a repeated transaction ID for a repeat of the same request, so each must be
// new. The counter separates two IDs made at the same clock reading, and the time separates runs
// of the program, since the counter starts again at 1.
std::string EncryptingSender::TransactionID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "pelorin_e2ee_" + std::to_string(ns) + "_" +
         std::to_string(txn_.fetch_add(1, std::memory_order_relaxed) + 1);
}

boost::asio::awaitable<Result<SendResult>> EncryptingSender::SendEvent(std::string roomID,
                                                                       std::string_view eventType,
                                                                       std::string content,
                                                                       std::string transactionID) {
  RoomSettings settings = rooms_->Settings(roomID);
  bool seen;
  {
    std::lock_guard lock(mu_);
    // `seen` is read before the insert, so it tells of earlier sends. The mutex is released at the
    // end of this block, before the first co_await.
    seen = seen_encrypted_.count(roomID) > 0;
    if (!seen && settings.encryption == RoomEncryption::kMegolm) seen_encrypted_.insert(roomID);
  }
  switch (settings.encryption) {
    case RoomEncryption::kPlain:
    case RoomEncryption::kUnknown:
      if (seen) {  // once encrypted, always: the directory's word changes nothing
        // The directory gave no usable rotation periods in this case, so a fresh RoomSettings
        // supplies its own defaults.
        settings = RoomSettings{RoomEncryption::kMegolm};
        break;
      }
      if (settings.encryption == RoomEncryption::kUnknown) {
        co_return Error("e2ee: room " + Escaped(roomID) +
                        ": its encryption state is not known yet, so nothing was sent");
      }
      co_return co_await inner_->SendEvent(std::move(roomID), eventType, std::move(content),
                                           std::move(transactionID));
    case RoomEncryption::kUnsupported:
      co_return Error("e2ee: room " + Escaped(roomID) +
                      " is encrypted with an algorithm other than m.megolm.v1.aes-sha2, so "
                      "nothing was sent");
    case RoomEncryption::kMegolm:
      break;
  }
  Result<std::string> encrypted = co_await Encrypt(roomID, eventType, content, settings);
  if (!encrypted) {
    co_return Error("e2ee: room " + Escaped(roomID) + ": " + encrypted.error().text() +
                    "; nothing was sent");
  }
  // A send again under the caller's ID encrypts anew; the homeserver answers with the event it
  // stored the first time.
  co_return co_await inner_->SendEvent(std::move(roomID), "m.room.encrypted",
                                       std::move(*encrypted), std::move(transactionID));
}

// Answers the encrypted content once the advanced session is saved, or an error with nothing sent
// into the room. Each attempt runs Prepare, encrypts, and swaps the session in the store; a lost
// swap starts again from the stored session.
boost::asio::awaitable<Result<std::string>> EncryptingSender::Encrypt(
    const std::string& room_id, std::string_view type, const std::string& content,
    const RoomSettings& settings) {
  // Read before the lock is taken, so a content that cannot be parsed fails without waiting or
  // touching the session.
  Result<std::string> relates_to = RelatesTo(content);
  if (!relates_to) co_return relates_to.error();
  std::shared_ptr<Room> room = RoomFor(room_id);
  Result<void> locked = co_await room->lock.Lock(options_.lock_deadline);
  if (!locked) co_return Error::Wrap("waiting for the room's key share", locked.error().text());
  // Gives the lock back on each co_return below, so the caller sends the event without holding it.
  AsyncLock::Held held(room->lock);
  const crypto::PickleKey& pk = *device_->deps().pickle_key;
  const std::string plaintext = crypto::MegolmPlaintext(room_id, type, content);
  // A save refused because another writer advanced the session: load it again and retry.
  for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
    if (attempt > 0) {
      // A random pause, so that the other writer's next swap does not come first again.
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(1 + Random() % kSaveRetryWaitMs));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    // Runs on each attempt, as a reload may bring another writer's session with a different list
    // of devices it was shared with.
    Result<void> ready = co_await Prepare(*room, room_id, settings);
    if (!ready) {
      room->Forget();
      co_return ready.error();
    }
    crypto::OutboundGroupSession& session = *room->session;
    // Uses up one message index. Prepare has to come first: the key it shares starts at the
    // current index, so a device given the key after this call could not read this message.
    Result<std::string> ciphertext = session.Encrypt(plaintext);
    if (!ciphertext) {
      room->Forget();
      co_return Error::Wrap("encrypting the event", ciphertext.error().text());
    }
    Result<std::string> pickle = session.Pickle(pk);
    if (!pickle) {
      room->Forget();
      co_return Error::Wrap("pickling the room's session", pickle.error().text());
    }
    // The copy carries the pickle to the store, while the room's own record stays without it.
    RoomSessionRecord record = room->record;
    record.message_count += 1;
    record.pickle = std::move(*pickle);
    // With session S last saved at count 4, `previous` is {S, 4} and the new record holds count 5.
    // If Prepare has just replaced S by T, `previous` is still {S, 4} and the record is T at count
    // 1. A false answer means another writer got there first.
    std::optional<KeyStore::Previous> previous = room->stored;
    std::string id = room_id;
    Result<bool> saved = co_await device_->deps().store->SaveRoomSession(
        std::move(id), std::move(previous), std::move(record));
    if (!saved) {
      room->Forget();
      co_return Error::Wrap("saving the room's session", saved.error().text());
    }
    if (!*saved) {
      room->Forget();
      continue;
    }
    // Changed only after the swap succeeded, so that `stored` again matches the store for the next
    // send.
    room->record.message_count += 1;
    room->stored = KeyStore::Previous{room->record.session_id, room->record.message_count};
    const crypto::IdentityKeys& ids = device_->identity_keys();
    std::string out = crypto::EncryptedRoomContent(
        {*ciphertext, ids.curve25519, session.id(), device_->device_id(), *relates_to});
    // The size is known only now, after the save, so an event over the limit still uses up an
    // index and counts towards rotation.
    if (out.size() + kEnvelopeBytes > kEventLimit) {
      co_return Error("the encrypted event would take " +
                      std::to_string(out.size() + kEnvelopeBytes) + " bytes, over the " +
                      std::to_string(kEventLimit) + "-byte limit");
    }
    co_return out;
  }
  co_return Error("the room's session kept changing under another writer");
}

// Leaves the room with a session that is within its rotation periods and shared with the devices
// that could be reached. The caller must hold the room's lock, save the record afterwards, and
// call Forget on an error, because the changes made here are in memory only.
boost::asio::awaitable<Result<void>> EncryptingSender::Prepare(Room& room,
                                                               const std::string& room_id,
                                                               const RoomSettings& settings) {
  crypto::Engine& engine = *device_->deps().engine;
  const crypto::PickleKey& pk = *device_->deps().pickle_key;
  if (!room.loaded) {
    std::string id = room_id;
    Result<std::optional<RoomSessionRecord>> stored =
        co_await device_->deps().store->LoadRoomSession(std::move(id));
    if (!stored) co_return Error::Wrap("loading the room's session", stored.error().text());
    if (*stored) {
      Result<std::unique_ptr<crypto::OutboundGroupSession>> s =
          engine.LoadOutboundGroupSession((*stored)->pickle, pk);
      if (!s) co_return Error::Wrap("loading the room's session", s.error().text());
      room.session = std::move(*s);
      room.record = std::move(**stored);
      room.record.pickle.clear();
      room.stored = KeyStore::Previous{room.record.session_id, room.record.message_count};
    }
    // Also set when the store had nothing: the session is then null, which makes a new one below,
    // and `stored` stays empty, which tells the store that no earlier session is expected.
    room.loaded = true;
  }

  Result<std::vector<MemberDevice>> targets = co_await Targets(room_id);
  if (!targets) co_return targets.error();
  std::vector<SharedDevice> wanted;
  for (const MemberDevice& d : *targets) wanted.push_back(d.id);  // sorted, as targets are

  const int64_t now = options_.now_ms();
  const std::vector<SharedDevice>& had = room.record.shared_with;
  // std::includes needs both lists sorted. Shared with A and B while A and C are wanted gives
  // true, because B must not read on, and a new session follows; shared with A alone gives false,
  // and C simply gets the current key. It is computed before the record is replaced, since `had`
  // refers into it.
  const bool gone = !std::includes(wanted.begin(), wanted.end(), had.begin(), had.end());
  // The count is of messages already saved: with a period of 100, the hundredth message still
  // finds 99 and goes out on this session, and the next one finds 100 and gets a new session.
  const bool expired = room.session != nullptr &&
                       (room.record.message_count >= settings.rotation_period_msgs ||
                        now - room.record.created_ms >= settings.rotation_period_ms);
  if (room.session == nullptr || gone || expired) {
    Result<std::unique_ptr<crypto::OutboundGroupSession>> s = engine.NewOutboundGroupSession();
    if (!s) co_return Error::Wrap("making the room's session", s.error().text());
    room.session = std::move(*s);
    // The new record has an empty device list, so every target counts as fresh below and receives
    // the new key.
    room.record = RoomSessionRecord{room.session->id(), "", now, 0, {}};
  }

  std::vector<MemberDevice> fresh;
  for (const MemberDevice& d : *targets) {
    if (!std::binary_search(room.record.shared_with.begin(), room.record.shared_with.end(), d.id)) {
      fresh.push_back(d);
    }
  }
  if (fresh.empty()) co_return Result<void>();
  Result<std::vector<SharedDevice>> reached = co_await Share(room_id, *room.session, fresh);
  if (!reached) co_return reached.error();
  // Only the devices reached are added; one that was skipped stays off the list and is fresh again
  // at the next send. Sorting and removing duplicates keeps the order that std::includes and the
  // binary search above rely on.
  std::vector<SharedDevice>& with = room.record.shared_with;
  with.insert(with.end(), reached->begin(), reached->end());
  std::sort(with.begin(), with.end());
  with.erase(std::unique(with.begin(), with.end()), with.end());
  co_return Result<void>();
}

// Works from the cached device lists and asks the homeserver only about members with no entry or
// whose list version has changed since. The lock is dropped before Query, which takes mu_ itself
// and waits on the network.
boost::asio::awaitable<Result<std::vector<EncryptingSender::MemberDevice>>>
EncryptingSender::Targets(const std::string& room_id) {
  std::vector<std::string> members = rooms_->JoinedMembers(room_id);
  std::vector<std::string> stale;
  {
    std::lock_guard lock(mu_);
    for (const std::string& m : members) {
      auto it = users_.find(m);
      if (it == users_.end() || it->second.version != rooms_->DeviceListVersion(m)) {
        stale.push_back(m);
      }
    }
  }
  if (!stale.empty()) {
    Result<void> q = co_await Query(std::move(stale));
    if (!q) co_return q.error();
  }
  std::vector<MemberDevice> out;
  std::lock_guard lock(mu_);
  for (const std::string& m : members) {
    auto it = users_.find(m);
    if (it == users_.end()) continue;  // the homeserver could not say (a failure for the user)
    for (const MemberDevice& d : it->second.devices) {
      if (d.id.user_id == device_->user_id() && d.id.device_id == device_->device_id()) continue;
      // A device that loses its signature disappears from the targets here, which Prepare sees as
      // gone and answers with a new session.
      if (options_.verified_only && !d.verified) continue;
      out.push_back(d);
    }
  }
  // Prepare's comparisons need this order, and Share relies on it to have a user's devices side by
  // side.
  std::sort(out.begin(), out.end(),
            [](const MemberDevice& a, const MemberDevice& b) { return a.id < b.id; });
  co_return out;
}

boost::asio::awaitable<Result<void>> EncryptingSender::Query(std::vector<std::string> users) {
  crypto::Engine& engine = *device_->deps().engine;
  std::map<std::string, uint64_t> versions;  // read before the query: a change meanwhile shows
  json::Value wanted = json::Value::Object();
  for (const std::string& u : users) {
    // If the version is 3 here and becomes 4 while the query runs, the answer is cached under 3,
    // and the next Targets sees the difference and asks again.
    versions[u] = rooms_->DeviceListVersion(u);
    // An empty array asks for all of the user's devices.
    wanted.members().emplace_back(u, json::Value::Array());
  }
  json::Value body = Obj({{"device_keys", std::move(wanted)}});
  Result<std::string> text = crypto::CanonicalJson(body);
  if (!text) co_return Error::Wrap("the key query", text.error().text());
  std::string method = "POST", path = "keys/query";
  Result<json::Value> answer =
      co_await device_->deps().api->Call(method, path, std::move(*text));
  if (!answer) co_return Error::Wrap("querying the members' devices", answer.error().text());
  const json::Value* devices = answer->find("device_keys");
  std::map<std::string, UserDevices> found;
  for (const std::string& u : users) {
    const json::Value* mine = devices == nullptr ? nullptr : devices->find(u);
    if (mine == nullptr || !mine->is_object()) continue;
    // A user who was answered with no usable device still gets an entry, so the question is not
    // repeated on each send until the version changes.
    UserDevices ud{versions[u], {}};
    std::string ssk = SelfSigningKey(engine, *answer, u);
    for (const auto& [id, keys] : mine->members()) {
      std::optional<MemberDevice> d = ReadDevice(engine, u, id, keys, ssk);
      if (!d) {
        log::Printf("e2ee: device %s of %s has keys that are not whole or not self-signed; left "
                    "out",
                    Escaped(id).c_str(), Escaped(u).c_str());
        continue;
      }
      ud.devices.push_back(std::move(*d));
    }
    found[u] = std::move(ud);
  }
  std::lock_guard lock(mu_);
  // Users missing from the answer keep whatever entry they had. Its version still differs, so they
  // are asked about again at the next send.
  for (auto& [u, ud] : found) users_[u] = std::move(ud);
  co_return Result<void>();
}

// Gets an Olm session for each device from memory, the store or a claimed one-time key, encrypts
// the room key with it, saves the Olm sessions and then sends the messages in batches. It is
// called with the room's lock held and takes share_lock_ second; keep that order, or two sends
// could wait for each other until the deadline.
boost::asio::awaitable<Result<std::vector<SharedDevice>>> EncryptingSender::Share(
    const std::string& room_id, crypto::OutboundGroupSession& session,
    const std::vector<MemberDevice>& devices) {
  Result<void> locked = co_await share_lock_.Lock(options_.lock_deadline);
  if (!locked) co_return Error::Wrap("waiting for another key share", locked.error().text());
  AsyncLock::Held held(share_lock_);
  crypto::Engine& engine = *device_->deps().engine;
  const crypto::PickleKey& pk = *device_->deps().pickle_key;
  KeyStore& store = *device_->deps().store;
  // The Olm sessions touched here, dropped from memory on an error so that the stored ones
  // (never used for a message that was not saved first) are loaded again.
  std::vector<std::string> touched;
  auto fail = [&](Error e) -> Result<std::vector<SharedDevice>> {
    std::lock_guard lock(mu_);
    for (const std::string& k : touched) olm_.erase(k);
    return e;
  };

  // Sessions in memory or in the store; one-time keys claimed for the rest.
  std::vector<const MemberDevice*> need_claim;
  for (const MemberDevice& d : devices) {
    if (olm_.count(d.id.curve25519)) continue;
    std::string curve = d.id.curve25519;
    Result<std::optional<std::string>> stored = co_await store.LoadOlmSession(std::move(curve));
    if (!stored) co_return fail(Error::Wrap("loading an Olm session", stored.error().text()));
    if (!*stored) {
      need_claim.push_back(&d);
      continue;
    }
    Result<std::unique_ptr<crypto::OlmSession>> s = engine.LoadOlmSession(**stored, pk);
    if (!s) co_return fail(Error::Wrap("loading an Olm session", s.error().text()));
    olm_[d.id.curve25519] = std::move(*s);
  }
  if (!need_claim.empty()) {
    json::Value wanted = json::Value::Object();
    for (const MemberDevice* d : need_claim) {
      json::Value* per_user = nullptr;
      // One object per user, with its devices inside. The place is looked up anew for each device
      // because adding a user can move the earlier entries.
      for (auto& [u, v] : wanted.members()) {
        if (u == d->id.user_id) per_user = &v;
      }
      if (per_user == nullptr) {
        wanted.members().emplace_back(d->id.user_id, json::Value::Object());
        per_user = &wanted.members().back().second;
      }
      per_user->members().emplace_back(d->id.device_id, Str("signed_curve25519"));
    }
    json::Value body = Obj({{"one_time_keys", std::move(wanted)}});
    Result<std::string> text = crypto::CanonicalJson(body);
    if (!text) co_return fail(Error::Wrap("the key claim", text.error().text()));
    std::string method = "POST", path = "keys/claim";
    Result<json::Value> answer =
        co_await device_->deps().api->Call(method, path, std::move(*text));
    if (!answer) co_return fail(Error::Wrap("claiming one-time keys", answer.error().text()));
    const json::Value* claimed = answer->find("one_time_keys");
    for (const MemberDevice* d : need_claim) {
      const json::Value* u = claimed == nullptr ? nullptr : claimed->find(d->id.user_id);
      const json::Value* keys = u == nullptr ? nullptr : u->find(d->id.device_id);
      const json::Value* key = nullptr;
      if (keys != nullptr && keys->is_object()) {
        for (const auto& [id, k] : keys->members()) {
          if (id.rfind("signed_curve25519:", 0) == 0) key = &k;
        }
      }
      std::string otk = key == nullptr ? std::string() : Text(*key, "key");
      // The empty check must stay first: a missing key gives an empty `otk`, and the null `key` is
      // then not dereferenced. The signature must be by the device's own ed25519 key, so that a
      // one-time key put in by someone else is not used.
      if (otk.empty() || !crypto::VerifyJson(*key, d->id.user_id, "ed25519:" + d->id.device_id,
                                             d->ed25519, engine)) {
        log::Printf("e2ee: no usable one-time key for device %s of %s; the room key of %s waits "
                    "for a later message",
                    Escaped(d->id.device_id).c_str(), Escaped(d->id.user_id).c_str(),
                    Escaped(room_id).c_str());
        continue;
      }
      Result<std::unique_ptr<crypto::OlmSession>> s = device_->WithAccount(
          [&](crypto::Account& a) { return a.NewOutboundSession(d->id.curve25519, otk); });
      if (!s) co_return fail(Error::Wrap("starting an Olm session", s.error().text()));
      olm_[d->id.curve25519] = std::move(*s);
    }
  }

  // The room key, encrypted for each device; the Olm sessions saved before anything is sent.
  Result<crypto::Secret> session_key = session.SessionKey();
  // A Megolm session key is exported at the ratchet's present index, so a device added after five
  // messages can read from the sixth on but not the earlier ones.
  if (!session_key) co_return fail(Error::Wrap("reading the room's session key", session_key.error().text()));
  const crypto::IdentityKeys& ids = device_->identity_keys();
  std::vector<SharedDevice> reached;
  std::vector<std::pair<const MemberDevice*, std::string>> messages;
  for (const MemberDevice& d : devices) {
    auto it = olm_.find(d.id.curve25519);
    // No session means no usable one-time key above; the device is left out of `reached`, and the
    // share goes on for the others.
    if (it == olm_.end()) continue;
    // Noted before encrypting, so that a failure in the very next call also drops this session
    // from memory.
    touched.push_back(d.id.curve25519);
    crypto::Secret payload = crypto::RoomKeyPayload(
        {device_->user_id(), ids.ed25519, d.id.user_id, d.ed25519},
        {room_id, session.id(), session_key->view()});
    Result<crypto::OlmMessage> m = it->second->Encrypt(payload.view());
    if (!m) co_return fail(Error::Wrap("encrypting the room key", m.error().text()));
    messages.emplace_back(&d, crypto::OlmEncryptedContent(ids.curve25519, d.id.curve25519, *m));
    reached.push_back(d.id);
  }
  // Were a message sent first and the program stopped before the save, a restart would load the
  // older ratchet state and use the same message key twice.
  for (const std::string& k : touched) {
    Result<std::string> p = olm_[k]->Pickle(pk);
    if (!p) co_return fail(Error::Wrap("pickling an Olm session", p.error().text()));
    std::string curve = k;
    Result<void> s = co_await store.SaveOlmSession(std::move(curve), std::move(*p));
    if (!s) co_return fail(Error::Wrap("saving an Olm session", s.error().text()));
  }
  // With 250 messages and a batch of 100, the ranges are 0 to 99, 100 to 199 and 200 to 249. A
  // user whose devices fall across a boundary is opened again in the next body, since `user`
  // starts empty for each batch.
  for (size_t from = 0; from < messages.size(); from += options_.to_device_batch) {
    size_t to = std::min(messages.size(), from + options_.to_device_batch);
    std::string body = "{\"messages\":{";
    std::string user;
    for (size_t i = from; i < to; ++i) {
      const MemberDevice& d = *messages[i].first;
      // Devices A/1, A/2 and B/1 become {"messages":{"A":{"1":…,"2":…},"B":{"1":…}}}. This works
      // because the messages are sorted by user; out of order, a user's key would appear twice in
      // the object.
      if (d.id.user_id != user) {
        if (!user.empty()) body += "},";
        user = d.id.user_id;
        json::AppendString(body, user);
        body += ":{";
      } else {
        body += ',';
      }
      json::AppendString(body, d.id.device_id);
      body += ':';
      body += messages[i].second;
    }
    // Closes the last user, the messages object and the body. A batch holds at least one message,
    // so a user object is open here.
    body += "}}}";
    std::string method = "PUT", path = "sendToDevice/m.room.encrypted/" + TransactionID();
    Result<json::Value> sent =
        co_await device_->deps().api->Call(method, path, std::move(body));
    // The Olm sessions stay in memory, as they are already saved and match the store. Earlier
    // batches may have arrived, but the whole share counts as failed, so the next send shares a
    // key with those devices again.
    if (!sent) co_return Error::Wrap("sending the room key", sent.error().text());
  }
  co_return reached;
}

}  // namespace pelorin::matrix::e2ee
