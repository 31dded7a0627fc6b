/*
 * Thin coroutine adapters: Load and Keep hold a room's encryption content under one record name
 * per room, while TransportRoomSource passes its questions on to the transport. Nothing is parsed
 * or cached here, and results go back as they came.
 */
#include "service/e2ee/roomrecords.h"

namespace pelorin::service {
namespace {

// Load and Keep must share this name, or kept content would not be found.
std::string KeptName(const std::string& room_id) { return "rooms.encryption." + room_id; }

}  // namespace

boost::asio::awaitable<Result<std::optional<std::string>>> RecordsEncryptionKeeper::Load(
    std::string room_id) {
  co_return co_await records_->Get(KeptName(room_id));
}

boost::asio::awaitable<Result<void>> RecordsEncryptionKeeper::Keep(std::string room_id,
                                                                   std::string content) {
  co_return co_await records_->Set(KeptName(room_id), std::move(content));
}

boost::asio::awaitable<Result<std::optional<std::string>>> TransportRoomSource::Encryption(
    std::string room_id) {
  co_return co_await transport_->RoomState(std::move(room_id), "m.room.encryption");
}

boost::asio::awaitable<Result<std::vector<std::string>>> TransportRoomSource::JoinedMembers(
    std::string room_id) {
  co_return co_await transport_->JoinedMembers(std::move(room_id));
}

}  // namespace pelorin::service
