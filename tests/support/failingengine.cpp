#include "support/failingengine.h"

#include <string>
#include <utility>

namespace pelorin::testing {
namespace {

using crypto::Secret;
using Counter = FailingEngine::Counter;

// Runs `call` unless the counter says this call fails.
template <class T, class F>
Result<T> Counted(Counter& c, F&& call) {
  if (Result<void> r = c.Step(); !r) return r.error();
  return call();
}

class FailingSession final : public crypto::OlmSession {
 public:
  FailingSession(std::unique_ptr<crypto::OlmSession> real, std::shared_ptr<Counter> c)
      : real_(std::move(real)), c_(std::move(c)) {}
  const std::string& id() const override { return real_->id(); }
  Result<crypto::OlmMessage> Encrypt(std::string_view plaintext) override {
    return Counted<crypto::OlmMessage>(*c_, [&] { return real_->Encrypt(plaintext); });
  }
  Result<Secret> Decrypt(const crypto::OlmMessage& message) override {
    return Counted<Secret>(*c_, [&] { return real_->Decrypt(message); });
  }
  Result<std::string> Pickle(const crypto::PickleKey& key) override {
    return Counted<std::string>(*c_, [&] { return real_->Pickle(key); });
  }

 private:
  std::unique_ptr<crypto::OlmSession> real_;
  std::shared_ptr<Counter> c_;
};

Result<std::unique_ptr<crypto::OlmSession>> WrapSession(
    Result<std::unique_ptr<crypto::OlmSession>> r, const std::shared_ptr<Counter>& c) {
  if (!r) return r.error();
  return std::unique_ptr<crypto::OlmSession>(
      std::make_unique<FailingSession>(std::move(*r), c));
}

class FailingAccount final : public crypto::Account {
 public:
  FailingAccount(std::unique_ptr<crypto::Account> real, std::shared_ptr<Counter> c)
      : real_(std::move(real)), c_(std::move(c)) {}
  const std::string& signing_public_key() const override { return real_->signing_public_key(); }
  Result<std::string> Sign(std::string_view message) override {
    return Counted<std::string>(*c_, [&] { return real_->Sign(message); });
  }
  const crypto::IdentityKeys& identity_keys() const override { return real_->identity_keys(); }
  size_t max_one_time_keys() const override { return real_->max_one_time_keys(); }
  Result<void> GenerateOneTimeKeys(size_t count) override {
    return Counted<void>(*c_, [&] { return real_->GenerateOneTimeKeys(count); });
  }
  Result<std::vector<crypto::OneTimeKey>> UnpublishedOneTimeKeys() override {
    return Counted<std::vector<crypto::OneTimeKey>>(*c_,
                                                    [&] { return real_->UnpublishedOneTimeKeys(); });
  }
  Result<void> GenerateFallbackKey() override {
    return Counted<void>(*c_, [&] { return real_->GenerateFallbackKey(); });
  }
  Result<std::optional<crypto::OneTimeKey>> UnpublishedFallbackKey() override {
    return Counted<std::optional<crypto::OneTimeKey>>(
        *c_, [&] { return real_->UnpublishedFallbackKey(); });
  }
  size_t MarkKeysAsPublished() override { return real_->MarkKeysAsPublished(); }
  Result<std::unique_ptr<crypto::OlmSession>> NewOutboundSession(
      std::string_view their_curve25519, std::string_view their_one_time_key) override {
    if (Result<void> r = c_->Step(); !r) return r.error();
    return WrapSession(real_->NewOutboundSession(their_curve25519, their_one_time_key), c_);
  }
  Result<std::unique_ptr<crypto::OlmSession>> NewInboundSession(
      std::string_view their_curve25519, const crypto::OlmMessage& message) override {
    if (Result<void> r = c_->Step(); !r) return r.error();
    return WrapSession(real_->NewInboundSession(their_curve25519, message), c_);
  }
  Result<std::string> Pickle(const crypto::PickleKey& key) override {
    return Counted<std::string>(*c_, [&] { return real_->Pickle(key); });
  }

 private:
  std::unique_ptr<crypto::Account> real_;
  std::shared_ptr<Counter> c_;
};

class FailingOutbound final : public crypto::OutboundGroupSession {
 public:
  FailingOutbound(std::unique_ptr<crypto::OutboundGroupSession> real, std::shared_ptr<Counter> c)
      : real_(std::move(real)), c_(std::move(c)) {}
  const std::string& id() const override { return real_->id(); }
  uint32_t message_index() override { return real_->message_index(); }
  size_t ciphertext_length(size_t plaintext_length) override {
    return real_->ciphertext_length(plaintext_length);
  }
  Result<Secret> SessionKey() override {
    return Counted<Secret>(*c_, [&] { return real_->SessionKey(); });
  }
  Result<std::string> Encrypt(std::string_view plaintext) override {
    return Counted<std::string>(*c_, [&] { return real_->Encrypt(plaintext); });
  }
  Result<std::string> Pickle(const crypto::PickleKey& key) override {
    return Counted<std::string>(*c_, [&] { return real_->Pickle(key); });
  }

 private:
  std::unique_ptr<crypto::OutboundGroupSession> real_;
  std::shared_ptr<Counter> c_;
};

class FailingInbound final : public crypto::InboundGroupSession {
 public:
  FailingInbound(std::unique_ptr<crypto::InboundGroupSession> real, std::shared_ptr<Counter> c)
      : real_(std::move(real)), c_(std::move(c)) {}
  const std::string& id() const override { return real_->id(); }
  uint32_t first_known_index() const override { return real_->first_known_index(); }
  Result<crypto::GroupPlaintext> Decrypt(std::string_view ciphertext) override {
    return Counted<crypto::GroupPlaintext>(*c_, [&] { return real_->Decrypt(ciphertext); });
  }
  Result<std::string> Pickle(const crypto::PickleKey& key) override {
    return Counted<std::string>(*c_, [&] { return real_->Pickle(key); });
  }

 private:
  std::unique_ptr<crypto::InboundGroupSession> real_;
  std::shared_ptr<Counter> c_;
};

class FailingSigningKey final : public crypto::SigningKey {
 public:
  FailingSigningKey(std::unique_ptr<crypto::SigningKey> real, std::shared_ptr<Counter> c)
      : real_(std::move(real)), c_(std::move(c)) {}
  const std::string& signing_public_key() const override { return real_->signing_public_key(); }
  Result<std::string> Sign(std::string_view message) override {
    return Counted<std::string>(*c_, [&] { return real_->Sign(message); });
  }

 private:
  std::unique_ptr<crypto::SigningKey> real_;
  std::shared_ptr<Counter> c_;
};

// Counts the call, makes the object with the real engine and wraps it.
template <class Wrapper, class Interface, class F>
Result<std::unique_ptr<Interface>> Made(const std::shared_ptr<Counter>& c, F&& make) {
  if (Result<void> r = c->Step(); !r) return r.error();
  Result<std::unique_ptr<Interface>> real = make();
  if (!real) return real.error();
  return std::unique_ptr<Interface>(std::make_unique<Wrapper>(std::move(*real), c));
}

}  // namespace

Result<void> FailingEngine::Counter::Step() {
  size_t n = ++calls;
  if (n == fail_at) return Error("injected failure at call " + std::to_string(n));
  return {};
}

FailingEngine::FailingEngine(crypto::Engine& real, size_t fail_at)
    : real_(real), counter_(std::make_shared<Counter>(fail_at)) {}

size_t FailingEngine::calls() const { return counter_->calls; }
bool FailingEngine::failed() const {
  return counter_->fail_at != 0 && counter_->calls >= counter_->fail_at;
}

std::string FailingEngine::name() const { return real_.name() + " (failing)"; }

Result<std::unique_ptr<crypto::Account>> FailingEngine::NewAccount() {
  return Made<FailingAccount, crypto::Account>(counter_, [&] { return real_.NewAccount(); });
}
Result<std::unique_ptr<crypto::Account>> FailingEngine::LoadAccount(
    std::string_view pickle, const crypto::PickleKey& key) {
  return Made<FailingAccount, crypto::Account>(counter_,
                                               [&] { return real_.LoadAccount(pickle, key); });
}
Result<std::unique_ptr<crypto::OlmSession>> FailingEngine::LoadOlmSession(
    std::string_view pickle, const crypto::PickleKey& key) {
  return Made<FailingSession, crypto::OlmSession>(
      counter_, [&] { return real_.LoadOlmSession(pickle, key); });
}
Result<std::unique_ptr<crypto::OutboundGroupSession>> FailingEngine::NewOutboundGroupSession() {
  return Made<FailingOutbound, crypto::OutboundGroupSession>(
      counter_, [&] { return real_.NewOutboundGroupSession(); });
}
Result<std::unique_ptr<crypto::OutboundGroupSession>> FailingEngine::LoadOutboundGroupSession(
    std::string_view pickle, const crypto::PickleKey& key) {
  return Made<FailingOutbound, crypto::OutboundGroupSession>(
      counter_, [&] { return real_.LoadOutboundGroupSession(pickle, key); });
}
Result<std::unique_ptr<crypto::InboundGroupSession>> FailingEngine::NewInboundGroupSession(
    std::string_view session_key) {
  return Made<FailingInbound, crypto::InboundGroupSession>(
      counter_, [&] { return real_.NewInboundGroupSession(session_key); });
}
Result<std::unique_ptr<crypto::InboundGroupSession>> FailingEngine::LoadInboundGroupSession(
    std::string_view pickle, const crypto::PickleKey& key) {
  return Made<FailingInbound, crypto::InboundGroupSession>(
      counter_, [&] { return real_.LoadInboundGroupSession(pickle, key); });
}
Result<Secret> FailingEngine::NewSigningSeed() {
  return Counted<Secret>(*counter_, [&] { return real_.NewSigningSeed(); });
}
Result<std::unique_ptr<crypto::SigningKey>> FailingEngine::SigningKeyFromSeed(
    std::string_view seed) {
  return Made<FailingSigningKey, crypto::SigningKey>(
      counter_, [&] { return real_.SigningKeyFromSeed(seed); });
}
Result<void> FailingEngine::VerifyEd25519(std::string_view public_key, std::string_view message,
                                          std::string_view signature) {
  return Counted<void>(*counter_,
                       [&] { return real_.VerifyEd25519(public_key, message, signature); });
}

}  // namespace pelorin::testing
