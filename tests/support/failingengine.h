// A crypto::Engine that hands every call to a real engine and fails the n-th fallible call,
// counted over the engine and every object it made (accounts, sessions, signing keys), as
// Beast's fail_count does for streams. A test walks n from 1 until a scenario runs through
// without a failure, and checks what the caller did with each one: that a libolm failure at any
// step ends in an error and never in plaintext on the wire.
//
//   FailingEngine engine(*real, n);
//   ... run the scenario on `engine` ...
//   if (!engine.failed()) break;                 // n is past the scenario's last call
//
// Calls that cannot fail (identifiers, message_index, ciphertext_length, MarkKeysAsPublished)
// are passed through uncounted. The failure's text is "injected failure at call <n>".
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "crypto/e2ee/engine.h"

namespace pelorin::testing {

class FailingEngine final : public crypto::Engine {
 public:
  // Fails the `fail_at`-th fallible call (1 is the first); 0 never fails.
  FailingEngine(crypto::Engine& real, size_t fail_at);

  // Fallible calls made so far, and whether the injected failure has happened.
  size_t calls() const;
  bool failed() const;

  std::string name() const override;
  Result<std::unique_ptr<crypto::Account>> NewAccount() override;
  Result<std::unique_ptr<crypto::Account>> LoadAccount(std::string_view pickle,
                                                       const crypto::PickleKey& key) override;
  Result<std::unique_ptr<crypto::OlmSession>> LoadOlmSession(
      std::string_view pickle, const crypto::PickleKey& key) override;
  Result<std::unique_ptr<crypto::OutboundGroupSession>> NewOutboundGroupSession() override;
  Result<std::unique_ptr<crypto::OutboundGroupSession>> LoadOutboundGroupSession(
      std::string_view pickle, const crypto::PickleKey& key) override;
  Result<std::unique_ptr<crypto::InboundGroupSession>> NewInboundGroupSession(
      std::string_view session_key) override;
  Result<std::unique_ptr<crypto::InboundGroupSession>> LoadInboundGroupSession(
      std::string_view pickle, const crypto::PickleKey& key) override;
  Result<crypto::Secret> NewSigningSeed() override;
  Result<std::unique_ptr<crypto::SigningKey>> SigningKeyFromSeed(std::string_view seed) override;
  Result<void> VerifyEd25519(std::string_view public_key, std::string_view message,
                             std::string_view signature) override;

  // The count shared with the objects this engine made.
  struct Counter {
    explicit Counter(size_t n) : fail_at(n) {}
    // An error when this call is the one to fail.
    Result<void> Step();
    const size_t fail_at;
    std::atomic<size_t> calls{0};
  };

 private:
  crypto::Engine& real_;
  std::shared_ptr<Counter> counter_;
};

}  // namespace pelorin::testing
