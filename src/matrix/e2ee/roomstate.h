// What the encrypted side must know of a room before anything is sent into it, asked of the
// homeserver when the sync has not said it yet (a room first posted into, a start with a kept
// sync position): whether the room is encrypted (its m.room.encryption state event) and, for an
// encrypted one, its joined members. A room seen encrypted is kept (EncryptionKeeper), so that
// after a restart it is known as encrypted before any question is asked.
//
//   auto front = std::make_shared<RoomStateSender>(rooms, source, keeper, encrypting, true);
//   auto writer = std::make_shared<ContentWriter>(front);
//
// A room's answers are asked again once they are older than `refresh` (a plain room's
// encryption; an encrypted room's members, and then its members' devices): a replica whose
// sync loop does not run (another one leads) learns that way what the sync would have told it.
//
// Never plaintext: a question that fails fails the send; a room is taken as plain only when the
// homeserver answered that it has no m.room.encryption state. Thread-safe; concurrent first
// sends into one room may each ask (the answers are the same).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "matrix/e2ee/rooms.h"
#include "matrix/writer/writer.h"

namespace pelorin::matrix::e2ee {

// The homeserver's answers about a room (the transport's, adapted by the service).
class RoomStateSource {
 public:
  virtual ~RoomStateSource() = default;
  // The content (a JSON object's text) of the room's m.room.encryption state event, or nullopt
  // when the room has none.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> Encryption(
      std::string room_id) = 0;
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> JoinedMembers(
      std::string room_id) = 0;
};

// The rooms seen encrypted, each with its m.room.encryption content, kept across restarts.
class EncryptionKeeper {
 public:
  virtual ~EncryptionKeeper() = default;
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> Load(std::string room_id) = 0;
  virtual boost::asio::awaitable<Result<void>> Keep(std::string room_id, std::string content) = 0;
};

// The settings an m.room.encryption content gives: Megolm with its rotation periods (the
// defaults where absent or not positive whole numbers), or kUnsupported for another algorithm
// or a content that cannot be read (an encrypted room all the same).
RoomSettings SettingsFromContent(std::string_view content);

class RoomStateSender final : public EventSender {
 public:
  // `members`: also load an encrypted room's joined members (the encrypting sender needs them).
  // `strict` false (VOK_E2EE=off, where the state only decides a warning): a question that
  // fails leaves the room unknown and the event goes on.
  RoomStateSender(std::shared_ptr<MemoryRoomDirectory> rooms,
                  std::shared_ptr<RoomStateSource> source, std::shared_ptr<EncryptionKeeper> keeper,
                  std::shared_ptr<EventSender> inner, bool members, bool strict = true,
                  std::chrono::milliseconds refresh = kDefaultRefresh);

  static constexpr std::chrono::milliseconds kDefaultRefresh{60000};

  boost::asio::awaitable<Result<SendResult>> SendEvent(std::string roomID,
                                                       std::string_view eventType,
                                                       std::string content,
                                                       std::string transactionID = {}) override;

 private:
  boost::asio::awaitable<Result<void>> Learn(const std::string& room_id);

  std::shared_ptr<MemoryRoomDirectory> rooms_;
  std::shared_ptr<RoomStateSource> source_;
  std::shared_ptr<EncryptionKeeper> keeper_;
  std::shared_ptr<EventSender> inner_;
  bool members_;
  bool strict_;
  std::chrono::milliseconds refresh_;
  std::mutex mu_;  // held only to read or write read_at_
  // When this sender last asked about each room.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> read_at_;
};

}  // namespace pelorin::matrix::e2ee
