/*
 * Keeps the records in ordinary members and maps behind one mutex, so they last only as long as
 * the store object. No method awaits anything: it takes the lock, copies or replaces a record and
 * finishes, so the mutex is never held across a suspension. Loads answer copies, and a record that
 * was not saved yet is an empty optional inside a successful Result, not an error. Saves
 * overwrite, except for room sessions, which are compared first.
 */
#include "matrix/e2ee/keystore.h"

namespace pelorin::matrix::e2ee {

boost::asio::awaitable<Result<std::optional<AccountRecord>>> MemoryKeyStore::LoadAccount() {
  std::lock_guard lock(mu_);
  co_return account_;
}

boost::asio::awaitable<Result<void>> MemoryKeyStore::SaveAccount(AccountRecord record) {
  std::lock_guard lock(mu_);
  account_ = std::move(record);
  co_return Result<void>();
}

boost::asio::awaitable<Result<std::optional<CrossSigningRecord>>>
MemoryKeyStore::LoadCrossSigning() {
  std::lock_guard lock(mu_);
  co_return cross_signing_;
}

boost::asio::awaitable<Result<void>> MemoryKeyStore::SaveCrossSigning(CrossSigningRecord record) {
  std::lock_guard lock(mu_);
  cross_signing_ = std::move(record);
  co_return Result<void>();
}

boost::asio::awaitable<Result<std::optional<RoomSessionRecord>>> MemoryKeyStore::LoadRoomSession(
    std::string room_id) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) co_return std::optional<RoomSessionRecord>();
  co_return std::optional<RoomSessionRecord>(it->second);
}

boost::asio::awaitable<Result<bool>> MemoryKeyStore::SaveRoomSession(
    std::string room_id, std::optional<Previous> previous, RoomSessionRecord record) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(room_id);
  const bool stored = it != rooms_.end();
  // Compare and write happen under one lock, so of two writers that loaded the same state only the
  // first saves. With {A, 5} stored, `previous` {A, 5} passes, while {A, 4} or nullopt answers
  // false and leaves the record as it was.
  if (stored != previous.has_value()) co_return false;
  if (stored && (it->second.session_id != previous->session_id ||
                 it->second.message_count != previous->message_count)) {
    co_return false;
  }
  rooms_[room_id] = std::move(record);
  co_return true;
}

boost::asio::awaitable<Result<std::optional<std::string>>> MemoryKeyStore::LoadOlmSession(
    std::string curve25519) {
  std::lock_guard lock(mu_);
  auto it = olm_.find(curve25519);
  if (it == olm_.end()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(it->second);
}

boost::asio::awaitable<Result<void>> MemoryKeyStore::SaveOlmSession(std::string curve25519,
                                                                    std::string pickle) {
  std::lock_guard lock(mu_);
  olm_[curve25519] = std::move(pickle);
  co_return Result<void>();
}

}  // namespace pelorin::matrix::e2ee
