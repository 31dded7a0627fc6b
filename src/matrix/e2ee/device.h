// The bot's own end-to-end encryption device: its Olm account (made on first use and kept in the
// KeyStore), the device keys, one-time keys and fallback key on the homeserver, and the bot's
// cross-signing keys (master, self-signing, user-signing) with the device signed by the
// self-signing key, so that clients which hide devices their owner has not signed show the bot.
//
//   Result<std::shared_ptr<Device>> d = co_await Device::Open(deps, {user, deviceId, password});
//   co_await (*d)->CrossSign();                       // once at start
//   co_await (*d)->TopUp(sync.oneTimeKeyCount, sync.fallbackUnused);   // from each /sync
//
// Open, TopUp and CrossSign are for one caller at a time (start, then the sync loop); the
// account itself is behind a mutex held only for one account call, so senders may use it from
// any thread meanwhile (WithAccount). Key material is never logged; errors name the step.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/error/result.h"
#include "crypto/e2ee/engine.h"
#include "crypto/e2ee/picklekey.h"
#include "matrix/e2ee/api.h"
#include "matrix/e2ee/keystore.h"

namespace pelorin::matrix::e2ee {

// What the device's parts share; each outlives the Device.
struct Deps {
  crypto::Engine* engine = nullptr;
  std::shared_ptr<const crypto::PickleKey> pickle_key;
  std::shared_ptr<KeyStore> store;
  std::shared_ptr<KeysApi> api;
};

struct DeviceOptions {
  std::string user_id;
  std::string device_id;
  // For the cross-signing upload's user-interactive auth; empty (a token login): the device
  // stays unsigned, said in one log line.
  std::string password;
  // How many one-time keys the homeserver should hold for the device (capped at half of what the
  // account keeps, so that keys handed out but not yet used stay in the account).
  size_t one_time_keys = 50;
};

class Device {
 public:
  // Loads the account from the store, or makes one and saves it; then uploads the device keys,
  // the one-time keys and a fallback key unless the store says they were. An account stored for
  // another user or device is an error (no new identity is made over it).
  static boost::asio::awaitable<Result<std::shared_ptr<Device>>> Open(Deps deps,
                                                                      DeviceOptions options);

  // Uploads new one-time keys when the homeserver holds fewer than the target
  // (`server_count`: the sync's device_one_time_keys_count.signed_curve25519), and a new
  // fallback key when the last one was used (`fallback_unused`: signed_curve25519 among the
  // sync's device_unused_fallback_key_types).
  boost::asio::awaitable<Result<void>> TopUp(size_t server_count, bool fallback_unused);

  // Makes the cross-signing keys (once; their seeds sealed in the store), uploads them through
  // user-interactive auth with the password and signs the device with the self-signing key.
  // Without a password it logs once that the device stays unsigned and succeeds.
  boost::asio::awaitable<Result<void>> CrossSign();

  const std::string& user_id() const { return options_.user_id; }
  const std::string& device_id() const { return options_.device_id; }
  const crypto::IdentityKeys& identity_keys() const { return identity_; }
  const Deps& deps() const { return deps_; }

  // Runs `f(Account&)` under the account's lock (no co_await inside).
  template <class F>
  auto WithAccount(F&& f) {
    std::lock_guard lock(mu_);
    return f(*account_);
  }

  Device(Deps deps, DeviceOptions options, std::unique_ptr<crypto::Account> account,
         AccountRecord record);

 private:
  // Uploads `count` new one-time keys and, with `fallback`, a new fallback key; saves the
  // account before the upload (so keys that reach the homeserver are never lost) and after.
  boost::asio::awaitable<Result<void>> Upload(bool device_keys, size_t count, bool fallback);
  Result<std::string> PickleLocked();

  Deps deps_;
  DeviceOptions options_;
  std::mutex mu_;  // held for one account call or pickle, never across a co_await
  std::unique_ptr<crypto::Account> account_;
  AccountRecord record_;
  crypto::IdentityKeys identity_;
};

}  // namespace pelorin::matrix::e2ee
