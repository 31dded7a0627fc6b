// The Olm and Megolm primitives the bot's device needs, behind an interface of the project's own
// so that the implementation (today libolm: crypto/olm) can be replaced without touching callers.
//
//   std::unique_ptr<Engine> engine = olm::NewLibolmEngine();
//   Result<std::unique_ptr<Account>> account = engine->NewAccount();
//   Result<std::unique_ptr<OutboundGroupSession>> room = engine->NewOutboundGroupSession();
//   Result<std::string> ciphertext = (*room)->Encrypt(MegolmPlaintext(roomId, type, content));
//
// Errors are values: an implementation's own error text travels in them ("olm_group_encrypt:
// OUTPUT_BUFFER_TOO_SMALL"), never key material or plaintext. On an error no output exists, so a
// caller that stops at the error cannot send plaintext in its place.
//
// Threads: an Engine may be called from any thread at once. The objects it makes are not
// thread-safe: one caller at a time (a room's session is advanced under the room's own lock).
// Keys, identifiers, signatures, ciphertexts and pickles are unpadded base64 texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "crypto/e2ee/picklekey.h"
#include "crypto/e2ee/secret.h"

namespace pelorin::crypto {

inline constexpr std::string_view kOlmAlgorithm = "m.olm.v1.curve25519-aes-sha2";
inline constexpr std::string_view kMegolmAlgorithm = "m.megolm.v1.aes-sha2";

struct IdentityKeys {
  std::string curve25519;  // the device's Olm identity key
  std::string ed25519;     // the device's signing key (its fingerprint)
};

struct OneTimeKey {
  std::string key_id;  // libolm's id, "AAAAAQ": uploaded as "signed_curve25519:AAAAAQ"
  std::string key;     // curve25519 public key
};

enum class OlmMessageType : int { kPreKey = 0, kMessage = 1 };

struct OlmMessage {
  OlmMessageType type;
  std::string body;
};

struct GroupPlaintext {
  Secret plaintext;
  uint32_t message_index;
};

// Something that signs with an ed25519 key: the device's account or a cross-signing key.
class Signer {
 public:
  virtual ~Signer() = default;
  // The public key the signatures verify with.
  virtual const std::string& signing_public_key() const = 0;
  // The signature of `message`.
  virtual Result<std::string> Sign(std::string_view message) = 0;
};

// A pairwise Olm session with one other device.
class OlmSession {
 public:
  virtual ~OlmSession() = default;
  // The same at both ends.
  virtual const std::string& id() const = 0;
  // A pre-key message (type 0) until the other end has answered, then normal messages (type 1).
  virtual Result<OlmMessage> Encrypt(std::string_view plaintext) = 0;
  virtual Result<Secret> Decrypt(const OlmMessage& message) = 0;
  virtual Result<std::string> Pickle(const PickleKey& key) = 0;
};

// The device's Olm account: its identity keys, one-time keys and fallback key.
class Account : public Signer {
 public:
  virtual const IdentityKeys& identity_keys() const = 0;

  // How many one-time keys the account holds at most: generating more drops the oldest.
  virtual size_t max_one_time_keys() const = 0;
  virtual Result<void> GenerateOneTimeKeys(size_t count) = 0;
  // The keys generated and not yet marked published, oldest first.
  virtual Result<std::vector<OneTimeKey>> UnpublishedOneTimeKeys() = 0;
  // A new fallback key; the one before stays usable until the next.
  virtual Result<void> GenerateFallbackKey() = 0;
  virtual Result<std::optional<OneTimeKey>> UnpublishedFallbackKey() = 0;
  // After an upload: the one-time keys and the fallback key are no longer returned as
  // unpublished. Returns how many one-time keys that marked.
  virtual size_t MarkKeysAsPublished() = 0;

  // A session to the device with identity key `their_curve25519`, from one of its one-time keys
  // (or its fallback key) as /keys/claim returned it.
  virtual Result<std::unique_ptr<OlmSession>> NewOutboundSession(
      std::string_view their_curve25519, std::string_view their_one_time_key) = 0;
  // The session a pre-key message from `their_curve25519` starts; the one-time key it used is
  // removed from the account. The message itself is then read with the session's Decrypt.
  virtual Result<std::unique_ptr<OlmSession>> NewInboundSession(
      std::string_view their_curve25519, const OlmMessage& pre_key_message) = 0;

  virtual Result<std::string> Pickle(const PickleKey& key) = 0;
};

// The bot's sending session in one room.
class OutboundGroupSession {
 public:
  virtual ~OutboundGroupSession() = default;
  virtual const std::string& id() const = 0;
  // The index the next message gets; each Encrypt advances it by one.
  virtual uint32_t message_index() = 0;
  // The session key at the current index, as an m.room_key carries it: whoever holds it can
  // read this message and every later one of the session.
  virtual Result<Secret> SessionKey() = 0;
  // The length of Encrypt's ciphertext for a plaintext of `plaintext_length` bytes at the
  // current index, for a size budget that must hold after encryption (base64 of the padded
  // AES-CBC blocks, the index, a MAC and a signature: about 4/3 of the plaintext and 120 bytes).
  virtual size_t ciphertext_length(size_t plaintext_length) = 0;
  virtual Result<std::string> Encrypt(std::string_view plaintext) = 0;
  virtual Result<std::string> Pickle(const PickleKey& key) = 0;
};

// A receiving end of someone's group session (for the test device and tests).
class InboundGroupSession {
 public:
  virtual ~InboundGroupSession() = default;
  virtual const std::string& id() const = 0;
  virtual uint32_t first_known_index() const = 0;
  virtual Result<GroupPlaintext> Decrypt(std::string_view ciphertext) = 0;
  virtual Result<std::string> Pickle(const PickleKey& key) = 0;
};

// An ed25519 key pair of its own (a cross-signing key: master, self-signing, user-signing),
// made from a 32-byte seed. Keep the seed (sealed with crypto::Seal) to make the key again.
class SigningKey : public Signer {};

class Engine {
 public:
  virtual ~Engine() = default;

  // The implementation and its version, for the log ("libolm 3.2.13").
  virtual std::string name() const = 0;

  virtual Result<std::unique_ptr<Account>> NewAccount() = 0;
  virtual Result<std::unique_ptr<Account>> LoadAccount(std::string_view pickle,
                                                       const PickleKey& key) = 0;
  virtual Result<std::unique_ptr<OlmSession>> LoadOlmSession(std::string_view pickle,
                                                             const PickleKey& key) = 0;

  virtual Result<std::unique_ptr<OutboundGroupSession>> NewOutboundGroupSession() = 0;
  virtual Result<std::unique_ptr<OutboundGroupSession>> LoadOutboundGroupSession(
      std::string_view pickle, const PickleKey& key) = 0;

  // The receiving end of a session from the session key of an m.room_key.
  virtual Result<std::unique_ptr<InboundGroupSession>> NewInboundGroupSession(
      std::string_view session_key) = 0;
  virtual Result<std::unique_ptr<InboundGroupSession>> LoadInboundGroupSession(
      std::string_view pickle, const PickleKey& key) = 0;

  // A fresh random seed for SigningKeyFromSeed.
  virtual Result<Secret> NewSigningSeed() = 0;
  virtual Result<std::unique_ptr<SigningKey>> SigningKeyFromSeed(std::string_view seed) = 0;

  // Whether `signature` is `public_key`'s ed25519 signature of `message`.
  virtual Result<void> VerifyEd25519(std::string_view public_key, std::string_view message,
                                     std::string_view signature) = 0;
};

}  // namespace pelorin::crypto
