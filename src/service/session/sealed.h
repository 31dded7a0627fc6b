// The Matrix session kept in the state layer's named records, so that a restart continues the
// same device: the record "matrix.session" holds the homeserver, the user, the device and the
// tokens, all of it sealed (AES-256-GCM) under a key derived from VOK_STATE_SECRET with a label
// of its own, so that it differs from the encryption keys' pickle key.
//
//   Result<std::shared_ptr<RecordsSessionKeeper>> k = RecordsSessionKeeper::New(records, secret);
//   settings.keeper = *k;                          // matrix::ClientSettings
//
// A record sealed under another secret, or not in this form, loads as an error that says so
// (never its value, never a token). Thread-safe as the Records it wraps.
#pragma once

#include <memory>
#include <string_view>

#include "crypto/e2ee/picklekey.h"
#include "matrix/session/keeper.h"
#include "state/store/records.h"

namespace pelorin::service {

class RecordsSessionKeeper final : public matrix::SessionKeeper {
 public:
  static constexpr std::string_view kRecord = "matrix.session";
  // The label of the sealing key's derivation; part of the stored form.
  static constexpr std::string_view kKeyLabel = "pelorin matrix session key v1";

  // Fails on an empty secret (and when OpenSSL fails); the text never holds the secret.
  static Result<std::shared_ptr<RecordsSessionKeeper>> New(std::shared_ptr<store::Records> records,
                                                           std::string_view stateSecret);

  boost::asio::awaitable<Result<std::optional<matrix::KeptSession>>> Load() override;
  boost::asio::awaitable<Result<void>> Save(matrix::KeptSession session) override;
  boost::asio::awaitable<Result<std::optional<matrix::KeptRead>>> Read() override;
  // The records' Swap over the sealed bytes (a conditional update in the database).
  boost::asio::awaitable<Result<std::optional<std::string>>> Swap(std::string stored,
                                                                  matrix::KeptSession next) override;

 private:
  RecordsSessionKeeper(std::shared_ptr<store::Records> records, crypto::PickleKey key)
      : records_(std::move(records)), key_(std::move(key)) {}
  Result<std::string> Sealed(const matrix::KeptSession& session) const;

  std::shared_ptr<store::Records> records_;
  crypto::PickleKey key_;
};

}  // namespace pelorin::service
