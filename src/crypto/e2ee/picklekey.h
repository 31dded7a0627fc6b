// The key that protects the device's crypto state at rest. Everything the store keeps of it is
// encrypted with this key: libolm's pickles (libolm encrypts them with it) and the cross-signing
// seeds (sealed here with AES-256-GCM under a key derived from it).
//
//   Result<PickleKey> key = PickleKey::Derive(settings.stateSecret);   // VOK_STATE_SECRET
//   Result<std::string> pickle = account->Pickle(*key);
//
// The key is HKDF-SHA256 of the operator's secret with a fixed label, so the same secret gives the
// same key on every start and on every replica; changing the label or the secret makes every
// stored pickle unreadable. The key's bytes are wiped when it goes and never appear in an error.
#pragma once

#include <string>
#include <string_view>

#include "base/error/result.h"
#include "crypto/e2ee/secret.h"

namespace pelorin::crypto {

// HKDF-SHA256 (RFC 5869) of `ikm` with `salt` and `info`, `length` bytes, by OpenSSL.
Result<Secret> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                          size_t length);

class PickleKey {
 public:
  static constexpr size_t kSize = 32;
  // The info label of the derivation; part of the stored format.
  static constexpr std::string_view kLabel = "pelorin e2ee pickle key v1";

  // Fails on an empty secret and when OpenSSL fails; the text never holds the secret.
  static Result<PickleKey> Derive(std::string_view state_secret);
  // The same with another label, for a key of another use that must differ from the pickle
  // key (the kept Matrix session's, say), under the same secret.
  static Result<PickleKey> Derive(std::string_view state_secret, std::string_view label);

  std::string_view bytes() const { return key_.view(); }

 private:
  explicit PickleKey(Secret key) : key_(std::move(key)) {}
  Secret key_;
};

// Seals `plaintext` with AES-256-GCM under a key derived from `key` (a fresh 12-byte nonce each
// time): unpadded base64 of nonce, ciphertext and tag. Open fails on a wrong key or any change to
// the sealed text, with no part of the plaintext returned.
Result<std::string> Seal(std::string_view plaintext, const PickleKey& key);
Result<Secret> Open(std::string_view sealed, const PickleKey& key);

}  // namespace pelorin::crypto
