// The sender for encrypted rooms: wraps the plain EventSender (the transport) and turns every
// event into an m.room.encrypted one for a room the RoomDirectory knows as encrypted.
//
//   auto sender = std::make_shared<EncryptingSender>(device, rooms, transport, SenderOptions{});
//   auto writer = std::make_shared<ContentWriter>(sender);   // messages, replies, reactions, edits
//
// Per room it keeps one outbound Megolm session (in the KeyStore, its index saved before each
// event leaves), shared before first use with every device of every joined member: their keys
// from /keys/query (each device's self-signature checked), one-time keys from /keys/claim (their
// signatures checked), an Olm-encrypted m.room_key per device by /sendToDevice in batches. The
// session is replaced after rotation_period_ms or rotation_period_msgs (the room's, else one week
// and 100 messages), and when a device it was shared with is gone (its member left, the device
// was removed or its keys changed, or with verified_only it is no longer signed); devices that
// appear later get the current session. The event's m.relates_to stays in the clear beside the
// ciphertext, so the homeserver can relate it; the ciphertext holds the whole content.
//
// Never plaintext: for a room known as encrypted (or seen encrypted once by this sender) any
// failure -- a query, a claim, a libolm call, the store, the size after encryption over 65,536
// bytes -- fails the send; no plain event is sent in its place. A room whose encryption is not
// known yet, or uses another algorithm, gets nothing. Plain rooms pass through unchanged.
//
// Thread-safe; a send runs on the awaiting coroutine's (single-threaded) event loop. Sends into
// one room take its lock (a coroutine lock with a deadline) while the session is checked, shared
// and advanced; the event itself is sent after the lock is given up.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "matrix/e2ee/device.h"
#include "matrix/e2ee/keystore.h"
#include "matrix/e2ee/lock.h"
#include "matrix/e2ee/rooms.h"
#include "matrix/writer/writer.h"

namespace pelorin::matrix::e2ee {

struct SenderOptions {
  // VOK_E2EE_VERIFIED_ONLY: leave out devices not signed by their owner's self-signing key.
  bool verified_only = false;
  // Unix time in milliseconds (a seam for the rotation period).
  std::function<int64_t()> now_ms;
  // To-device messages per /sendToDevice request.
  size_t to_device_batch = 100;
  // How long a send waits for the room's lock (another send sharing the room's key).
  std::chrono::milliseconds lock_deadline{120000};
};

class EncryptingSender final : public EventSender {
 public:
  EncryptingSender(std::shared_ptr<Device> device, std::shared_ptr<const RoomDirectory> rooms,
                   std::shared_ptr<EventSender> inner, SenderOptions options);
  ~EncryptingSender() override;

  boost::asio::awaitable<Result<SendResult>> SendEvent(std::string roomID,
                                                       std::string_view eventType,
                                                       std::string content,
                                                       std::string transactionID = {}) override;

  // A device of a member, as /keys/query showed it.
  struct MemberDevice {
    SharedDevice id;
    std::string ed25519;
    bool verified = false;  // signed by the owner's self-signing key
  };

 private:
  struct Room;
  struct UserDevices {
    uint64_t version = 0;
    std::vector<MemberDevice> devices;
  };

  std::shared_ptr<Room> RoomFor(const std::string& room_id);
  // The ciphertext event's content, the room's session advanced and saved.
  boost::asio::awaitable<Result<std::string>> Encrypt(const std::string& room_id,
                                                      std::string_view type,
                                                      const std::string& content,
                                                      const RoomSettings& settings);
  boost::asio::awaitable<Result<void>> Prepare(Room& room, const std::string& room_id,
                                               const RoomSettings& settings);
  // The devices the room's session must reach now, sorted by id.
  boost::asio::awaitable<Result<std::vector<MemberDevice>>> Targets(const std::string& room_id);
  boost::asio::awaitable<Result<void>> Query(std::vector<std::string> users);
  // Sends the session's key to `devices`; answers those it reached (a device without a
  // one-time key, or whose key's signature fails, is left for a later send).
  boost::asio::awaitable<Result<std::vector<SharedDevice>>> Share(
      const std::string& room_id, crypto::OutboundGroupSession& session,
      const std::vector<MemberDevice>& devices);
  std::string TransactionID();

  std::shared_ptr<Device> device_;
  std::shared_ptr<const RoomDirectory> rooms_;
  std::shared_ptr<EventSender> inner_;
  SenderOptions options_;
  std::atomic<uint32_t> txn_{0};

  std::mutex mu_;  // held only to find or change the maps below, never across a co_await
  std::map<std::string, std::shared_ptr<Room>, std::less<>> room_state_;
  std::set<std::string, std::less<>> seen_encrypted_;
  std::map<std::string, UserDevices, std::less<>> users_;
  // Olm sessions by the other device's curve25519 key; used only under share_lock_.
  std::map<std::string, std::unique_ptr<crypto::OlmSession>, std::less<>> olm_;
  AsyncLock share_lock_;  // one key share at a time: no device gets two new Olm sessions at once
};

}  // namespace pelorin::matrix::e2ee
