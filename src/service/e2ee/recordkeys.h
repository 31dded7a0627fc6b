// The device's key store kept in the state layer's named records, so that the bot's encryption
// identity and its room sessions outlive a restart (SQLite) and are shared by replicas
// (PostgreSQL). Every value is already encrypted by the device (libolm pickles, sealed seeds);
// this adapter only frames them:
//
//   "e2ee.account"             {"user_id","device_id","pickle","keys_uploaded"}
//   "e2ee.cross_signing"       {"master","self_signing","user_signing","uploaded"}
//   "e2ee.room.<room ID>"      {"device_id","session_id","pickle","created_ms","message_count",
//                               "shared_with":[[user,device,curve25519],...]}
//   "e2ee.olm.<curve25519>"    {"device_id","pickle"}
//
//   auto keys = std::make_shared<service::RecordsKeyStore>(records, session.deviceID);
//   Device::Open({engine, pickleKey, keys, api}, options);
//
// The account, room and Olm records belong to the device they were made by: made for another
// device (the bot logged in anew, as a new device), they read as absent and are written over,
// so that a new device never continues the sessions of an old one. The cross-signing keys are
// the user's and serve every device.
//
// SaveRoomSession reads the stored session and writes the new one with Records::Swap against
// the exact bytes it read, so of two replicas advancing one room's session from the same index
// one wins and the other loads the session again: no message index is ever used twice.
// A record that is not in this form is an error naming the record (never its value).
// Thread-safe as the Records it wraps.
#pragma once

#include <memory>

#include "matrix/e2ee/keystore.h"
#include "state/store/records.h"

namespace pelorin::service {

class RecordsKeyStore final : public matrix::e2ee::KeyStore {
 public:
  // `device_id`: the device the records are for.
  RecordsKeyStore(std::shared_ptr<store::Records> records, std::string device_id)
      : records_(std::move(records)), device_id_(std::move(device_id)) {}

  boost::asio::awaitable<Result<std::optional<matrix::e2ee::AccountRecord>>> LoadAccount()
      override;
  boost::asio::awaitable<Result<void>> SaveAccount(matrix::e2ee::AccountRecord record) override;
  boost::asio::awaitable<Result<std::optional<matrix::e2ee::CrossSigningRecord>>>
  LoadCrossSigning() override;
  boost::asio::awaitable<Result<void>> SaveCrossSigning(
      matrix::e2ee::CrossSigningRecord record) override;
  boost::asio::awaitable<Result<std::optional<matrix::e2ee::RoomSessionRecord>>> LoadRoomSession(
      std::string room_id) override;
  boost::asio::awaitable<Result<bool>> SaveRoomSession(
      std::string room_id, std::optional<Previous> previous,
      matrix::e2ee::RoomSessionRecord record) override;
  boost::asio::awaitable<Result<std::optional<std::string>>> LoadOlmSession(
      std::string curve25519) override;
  boost::asio::awaitable<Result<void>> SaveOlmSession(std::string curve25519,
                                                      std::string pickle) override;

 private:
  std::shared_ptr<store::Records> records_;
  std::string device_id_;
};

}  // namespace pelorin::service
