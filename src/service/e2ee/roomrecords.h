// The service's adapters for what the encrypted side asks of a room: the rooms seen encrypted,
// kept in the named records ("rooms.encryption.<room ID>": the m.room.encryption content), and
// the homeserver's answers through the transport.
//
//   auto keeper = std::make_shared<RecordsEncryptionKeeper>(records);
//   auto source = std::make_shared<TransportRoomSource>(transport);
//
// Thread-safe as the Records and the Transport they wrap.
#pragma once

#include <memory>

#include "matrix/e2ee/roomstate.h"
#include "matrix/transport/transport.h"
#include "state/store/records.h"

namespace pelorin::service {

class RecordsEncryptionKeeper final : public matrix::e2ee::EncryptionKeeper {
 public:
  explicit RecordsEncryptionKeeper(std::shared_ptr<store::Records> records)
      : records_(std::move(records)) {}
  boost::asio::awaitable<Result<std::optional<std::string>>> Load(std::string room_id) override;
  boost::asio::awaitable<Result<void>> Keep(std::string room_id, std::string content) override;

 private:
  std::shared_ptr<store::Records> records_;
};

class TransportRoomSource final : public matrix::e2ee::RoomStateSource {
 public:
  explicit TransportRoomSource(std::shared_ptr<matrix::Transport> transport)
      : transport_(std::move(transport)) {}
  boost::asio::awaitable<Result<std::optional<std::string>>> Encryption(
      std::string room_id) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> JoinedMembers(
      std::string room_id) override;

 private:
  std::shared_ptr<matrix::Transport> transport_;
};

}  // namespace pelorin::service
