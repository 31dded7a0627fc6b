// Where the bot's device keeps its key material between starts: the pickled Olm account, the
// sealed cross-signing seeds, each room's outbound Megolm session with what it has been used
// for, and the Olm sessions with other devices. The store only keeps texts: every pickle is
// encrypted by the engine with the PickleKey (derived from VOK_STATE_SECRET) before it gets
// here, and the seeds are sealed (crypto::Seal) with the same key, so a store never holds a key
// in the clear and nothing of it is ever logged.
//
//   MemoryKeyStore store;                                   // tests; durable ones in state/
//   Result<std::optional<AccountRecord>> a = co_await store.LoadAccount();
//
// Every call is awaitable so that a database store can run it on its own thread (the caller's
// coroutine suspends, no worker waits on disk). Implementations are safe to call from many
// coroutines and threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error/result.h"

namespace pelorin::matrix::e2ee {

// The device's Olm account, for the user and device it was made for.
struct AccountRecord {
  std::string user_id;
  std::string device_id;
  std::string pickle;          // Account::Pickle
  bool keys_uploaded = false;  // the device keys have reached the homeserver
};

// The cross-signing seeds, each crypto::Seal'ed, and whether the homeserver has the keys and
// the device's signature.
struct CrossSigningRecord {
  std::string master, self_signing, user_signing;
  bool uploaded = false;
};

// A device a room session has been shared with. A device that comes back with other keys is
// another device.
struct SharedDevice {
  std::string user_id;
  std::string device_id;
  std::string curve25519;
  auto operator<=>(const SharedDevice&) const = default;
};

// A room's outbound Megolm session.
struct RoomSessionRecord {
  std::string session_id;
  std::string pickle;            // OutboundGroupSession::Pickle
  int64_t created_ms = 0;        // Unix time in milliseconds
  uint32_t message_count = 0;    // messages encrypted with it
  std::vector<SharedDevice> shared_with;  // sorted, no duplicates
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  virtual boost::asio::awaitable<Result<std::optional<AccountRecord>>> LoadAccount() = 0;
  virtual boost::asio::awaitable<Result<void>> SaveAccount(AccountRecord record) = 0;

  virtual boost::asio::awaitable<Result<std::optional<CrossSigningRecord>>> LoadCrossSigning() = 0;
  virtual boost::asio::awaitable<Result<void>> SaveCrossSigning(CrossSigningRecord record) = 0;

  virtual boost::asio::awaitable<Result<std::optional<RoomSessionRecord>>> LoadRoomSession(
      std::string room_id) = 0;
  // Saves the room's session if the stored one is still `previous` (its session ID and message
  // count; nullopt: none stored), and answers false without saving when another writer (a
  // replica sharing the database) changed it since: the caller then loads it again, so that no
  // two writers ever encrypt at the same message index. A database store does the check and
  // the write under the room's row lock.
  struct Previous {
    std::string session_id;
    uint32_t message_count = 0;
  };
  virtual boost::asio::awaitable<Result<bool>> SaveRoomSession(std::string room_id,
                                                               std::optional<Previous> previous,
                                                               RoomSessionRecord record) = 0;

  // The Olm session with the device of identity key `curve25519` (OlmSession::Pickle).
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> LoadOlmSession(
      std::string curve25519) = 0;
  virtual boost::asio::awaitable<Result<void>> SaveOlmSession(std::string curve25519,
                                                              std::string pickle) = 0;
};

// The store in memory, for tests and for a service without a durable store. A mutex held only
// to read or write a record.
class MemoryKeyStore final : public KeyStore {
 public:
  boost::asio::awaitable<Result<std::optional<AccountRecord>>> LoadAccount() override;
  boost::asio::awaitable<Result<void>> SaveAccount(AccountRecord record) override;
  boost::asio::awaitable<Result<std::optional<CrossSigningRecord>>> LoadCrossSigning() override;
  boost::asio::awaitable<Result<void>> SaveCrossSigning(CrossSigningRecord record) override;
  boost::asio::awaitable<Result<std::optional<RoomSessionRecord>>> LoadRoomSession(
      std::string room_id) override;
  boost::asio::awaitable<Result<bool>> SaveRoomSession(std::string room_id,
                                                       std::optional<Previous> previous,
                                                       RoomSessionRecord record) override;
  boost::asio::awaitable<Result<std::optional<std::string>>> LoadOlmSession(
      std::string curve25519) override;
  boost::asio::awaitable<Result<void>> SaveOlmSession(std::string curve25519,
                                                      std::string pickle) override;

 private:
  mutable std::mutex mu_;
  std::optional<AccountRecord> account_;
  std::optional<CrossSigningRecord> cross_signing_;
  std::map<std::string, RoomSessionRecord, std::less<>> rooms_;
  std::map<std::string, std::string, std::less<>> olm_;
};

}  // namespace pelorin::matrix::e2ee
