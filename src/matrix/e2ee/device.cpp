/*
 * Brings up the device's encryption identity and publishes its keys. Open loads or creates the
 * account and has Upload publish it if that has not yet succeeded; TopUp later calls Upload again
 * to refill what the homeserver has used up. CrossSign makes the three cross-signing keys, uploads
 * them and signs the device with one of them. Progress is kept in two stored records, whose
 * keys_uploaded and uploaded flags are set only after the homeserver has accepted the keys, so an
 * interrupted run resumes with the same key material. Upload holds mu_ while it works on the
 * account and record_, and releases it before waiting on the store or the network.
 */
#include "matrix/e2ee/device.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "crypto/e2ee/canonical.h"
#include "crypto/e2ee/events.h"
#include "matrix/e2ee/json.h"

namespace pelorin::matrix::e2ee {

// identity_ is read from account_, so account_ must be declared before it in the class: members
// are initialised in declaration order, whatever the order here.
Device::Device(Deps deps, DeviceOptions options, std::unique_ptr<crypto::Account> account,
               AccountRecord record)
    : deps_(std::move(deps)),
      options_(std::move(options)),
      account_(std::move(account)),
      record_(std::move(record)),
      identity_(account_->identity_keys()) {}

boost::asio::awaitable<Result<std::shared_ptr<Device>>> Device::Open(Deps deps,
                                                                     DeviceOptions options) {
  KeyStore& store = *deps.store;
  Result<std::optional<AccountRecord>> stored = co_await store.LoadAccount();
  if (!stored) co_return Error::Wrap("e2ee: loading the device's account", stored.error().text());
  std::unique_ptr<crypto::Account> account;
  AccountRecord record;
  if (*stored) {
    record = std::move(**stored);
    // An account's keys are bound to one user and device, so a store filled by another login is
    // refused instead of being published under the wrong IDs.
    if (record.user_id != options.user_id || record.device_id != options.device_id) {
      co_return Error("e2ee: the stored account belongs to " + record.user_id + " device " +
                      record.device_id + ", not to " + options.user_id + " device " +
                      options.device_id);
    }
    Result<std::unique_ptr<crypto::Account>> loaded =
        deps.engine->LoadAccount(record.pickle, *deps.pickle_key);
    if (!loaded) co_return Error::Wrap("e2ee: loading the device's account", loaded.error().text());
    account = std::move(*loaded);
  } else {
    Result<std::unique_ptr<crypto::Account>> made = deps.engine->NewAccount();
    if (!made) co_return Error::Wrap("e2ee: making the device's account", made.error().text());
    account = std::move(*made);
    // This key stays unpublished until the first Upload, which sends whatever fallback key is
    // unpublished; that is why Open passes false for `fallback` below.
    if (Result<void> f = account->GenerateFallbackKey(); !f) {
      co_return Error::Wrap("e2ee: making the fallback key", f.error().text());
    }
    record.user_id = options.user_id;
    record.device_id = options.device_id;
    Result<std::string> pickle = account->Pickle(*deps.pickle_key);
    if (!pickle) co_return Error::Wrap("e2ee: pickling the account", pickle.error().text());
    record.pickle = std::move(*pickle);
    // Saved before anything is published, so a failed upload leaves an account that the next Open
    // loads again, with keys_uploaded still false.
    Result<void> saved = co_await store.SaveAccount(record);
    if (!saved) co_return Error::Wrap("e2ee: saving the device's account", saved.error().text());
  }
  // deps and options are moved from here on; the code below reads them through the device.
  auto device = std::make_shared<Device>(std::move(deps), std::move(options), std::move(account),
                                         std::move(record));
  // True for a new account and for a stored one whose first upload never completed. A failure here
  // fails Open as a whole, so a returned device has its keys on the homeserver.
  if (!device->record_.keys_uploaded) {
    Result<void> up = co_await device->Upload(true, device->options_.one_time_keys, false);
    if (!up) co_return up.error();
  }
  co_return device;
}

// The caller holds mu_, as the pickle must be a consistent picture of the account.
Result<std::string> Device::PickleLocked() {
  Result<std::string> p = account_->Pickle(*deps_.pickle_key);
  if (!p) return Error::Wrap("e2ee: pickling the account", p.error().text());
  return p;
}

// Generates up to `count` one-time keys and, on request, a fallback key, then sends all
// unpublished keys and not just the new ones. Keys left over from an upload that failed therefore
// go out with the next one.
boost::asio::awaitable<Result<void>> Device::Upload(bool device_keys, size_t count,
                                                    bool fallback) {
  const std::string& user = options_.user_id;
  const std::string& dev = options_.device_id;
  json::Value body = json::Value::Object();
  AccountRecord record;
  {
    std::lock_guard lock(mu_);
    crypto::Account& a = *account_;
    // One call makes at most half of what the account can hold: with a maximum of 100, a count of
    // 80 becomes 50.
    count = std::min(count, a.max_one_time_keys() / 2);
    if (count > 0) {
      if (Result<void> g = a.GenerateOneTimeKeys(count); !g) {
        co_return Error::Wrap("e2ee: making one-time keys", g.error().text());
      }
    }
    if (fallback) {
      if (Result<void> g = a.GenerateFallbackKey(); !g) {
        co_return Error::Wrap("e2ee: making the fallback key", g.error().text());
      }
    }
    if (device_keys) {
      Result<json::Value> keys = crypto::DeviceKeys(a, user, dev);
      if (!keys) co_return Error::Wrap("e2ee: signing the device keys", keys.error().text());
      body.members().emplace_back("device_keys", std::move(*keys));
    }
    Result<std::vector<crypto::OneTimeKey>> otks = a.UnpublishedOneTimeKeys();
    if (!otks) co_return Error::Wrap("e2ee: listing one-time keys", otks.error().text());
    if (!otks->empty()) {
      Result<json::Value> signed_keys = crypto::SignedOneTimeKeys(a, user, dev, *otks, false);
      if (!signed_keys) co_return Error::Wrap("e2ee: signing one-time keys", signed_keys.error().text());
      body.members().emplace_back("one_time_keys", std::move(*signed_keys));
    }
    // Read whether or not `fallback` was set, which picks up the key made in Open or left by a
    // failed upload.
    Result<std::optional<crypto::OneTimeKey>> fb = a.UnpublishedFallbackKey();
    if (!fb) co_return Error::Wrap("e2ee: reading the fallback key", fb.error().text());
    if (*fb) {
      Result<json::Value> signed_fb = crypto::SignedOneTimeKeys(a, user, dev, {**fb}, true);
      if (!signed_fb) co_return Error::Wrap("e2ee: signing the fallback key", signed_fb.error().text());
      body.members().emplace_back("fallback_keys", std::move(*signed_fb));
    }
    Result<std::string> pickle = PickleLocked();
    if (!pickle) co_return pickle.error();
    // A copy to save once the lock is released. It still carries the old keys_uploaded, since
    // nothing has been accepted yet.
    record = record_;
    record.pickle = std::move(*pickle);
  }
  // Nothing was generated and nothing is pending, so there is neither a request to make nor a
  // changed account to save.
  if (body.members().empty()) co_return Result<void>();
  // The keys about to be uploaded are saved first: a stop between the two uploads them again
  // at the next start, under the same IDs, which the homeserver takes as the same keys.
  if (Result<void> s = co_await deps_.store->SaveAccount(record); !s) {
    co_return Error::Wrap("e2ee: saving the device's account", s.error().text());
  }
  Result<std::string> text = crypto::CanonicalJson(body);
  if (!text) co_return Error::Wrap("e2ee: the key upload", text.error().text());
  // An error leaves the keys unmarked in the account, so a later Upload offers them again.
  Result<json::Value> answer = co_await deps_.api->Call("POST", "keys/upload", std::move(*text));
  if (!answer) co_return answer.error();
  {
    std::lock_guard lock(mu_);
    // Must follow the accepted upload. Marking earlier would drop the keys from the unpublished
    // lists, and a failed request would then never be repeated for them.
    account_->MarkKeysAsPublished();
    Result<std::string> pickle = PickleLocked();
    if (!pickle) co_return pickle.error();
    record_.pickle = std::move(*pickle);
    // Only ever set, never cleared: a top-up passes device_keys as false and leaves the flag as it
    // was.
    if (device_keys) record_.keys_uploaded = true;
    record = record_;
  }
  if (Result<void> s = co_await deps_.store->SaveAccount(std::move(record)); !s) {
    co_return Error::Wrap("e2ee: saving the device's account", s.error().text());
  }
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> Device::TopUp(size_t server_count, bool fallback_unused) {
  size_t target = options_.one_time_keys;
  // Compared before subtracting because size_t would wrap around below zero. With a target of 50,
  // a server count of 30 gives 20 missing, and a count of 60 gives 0.
  size_t missing = server_count < target ? target - server_count : 0;
  if (missing == 0 && fallback_unused) co_return Result<void>();
  // A used fallback key is replaced even when no one-time keys are missing. Upload may lower
  // `missing` to its own cap, in which case a later top-up makes up the rest.
  co_return co_await Upload(false, missing, !fallback_unused);
}

namespace {

// The three cross-signing keys from their seeds.
struct CrossSigningKeys {
  std::unique_ptr<crypto::SigningKey> master, self_signing, user_signing;
};

Result<std::unique_ptr<crypto::SigningKey>> FromSealed(crypto::Engine& engine,
                                                       std::string_view sealed,
                                                       const crypto::PickleKey& key) {
  // The opened seed lives only in this function; what the caller gets is the key made from it.
  Result<crypto::Secret> seed = crypto::Open(sealed, key);
  if (!seed) return Error::Wrap("e2ee: opening a cross-signing seed", seed.error().text());
  Result<std::unique_ptr<crypto::SigningKey>> k = engine.SigningKeyFromSeed(seed->view());
  if (!k) return Error::Wrap("e2ee: making a cross-signing key", k.error().text());
  return k;
}

}  // namespace

// Runs in three stages: settle the seeds, upload the public keys with password confirmation, then
// upload the device's signature. Any failure before the end leaves `uploaded` false, and the next
// call repeats the uploads with the stored seeds.
boost::asio::awaitable<Result<void>> Device::CrossSign() {
  const std::string& user = options_.user_id;
  Result<std::optional<CrossSigningRecord>> stored = co_await deps_.store->LoadCrossSigning();
  if (!stored) co_return Error::Wrap("e2ee: loading the cross-signing keys", stored.error().text());
  if (*stored && (*stored)->uploaded) co_return Result<void>();
  // Reported as success, since the device works on unsigned. Checked before any seed is made, so
  // nothing is stored for an upload that could not be confirmed.
  if (options_.password.empty()) {
    log::Printf("e2ee: no password to confirm the cross-signing upload (access token login): "
                "device %s stays unsigned",
                log::EscapeControl(options_.device_id).c_str());
    co_return Result<void>();
  }
  crypto::Engine& engine = *deps_.engine;
  const crypto::PickleKey& pk = *deps_.pickle_key;
  CrossSigningRecord record;
  // Seeds without the uploaded flag come from an earlier run that stopped midway. Reusing them
  // keeps the identity the homeserver may already have.
  if (*stored) {
    record = std::move(**stored);
  } else {
    std::string* seeds[] = {&record.master, &record.self_signing, &record.user_signing};
    for (std::string* sealed : seeds) {
      Result<crypto::Secret> seed = engine.NewSigningSeed();
      if (!seed) co_return Error::Wrap("e2ee: making a cross-signing seed", seed.error().text());
      Result<std::string> s = crypto::Seal(seed->view(), pk);
      if (!s) co_return Error::Wrap("e2ee: sealing a cross-signing seed", s.error().text());
      *sealed = std::move(*s);
    }
    // Stored before the upload: if the homeserver accepted keys whose seeds were then lost,
    // nothing could be signed with them again.
    if (Result<void> s = co_await deps_.store->SaveCrossSigning(record); !s) {
      co_return Error::Wrap("e2ee: saving the cross-signing keys", s.error().text());
    }
  }
  CrossSigningKeys keys;
  // Done for new and stored seeds alike, so both paths use keys that came through the sealed form.
  for (auto [sealed, key] : {std::pair{&record.master, &keys.master},
                             std::pair{&record.self_signing, &keys.self_signing},
                             std::pair{&record.user_signing, &keys.user_signing}}) {
    Result<std::unique_ptr<crypto::SigningKey>> k = FromSealed(engine, *sealed, pk);
    if (!k) co_return k.error();
    *key = std::move(*k);
  }
  const std::string master_id = "ed25519:" + keys.master->signing_public_key();
  json::Value body = json::Value::Object();
  body.members().emplace_back(
      "master_key", crypto::CrossSigningKey(user, "master", keys.master->signing_public_key()));
  // The master key vouches for the other two, so each carries its signature; the master key itself
  // goes up without one from this code.
  for (auto [member, usage, key] :
       {std::tuple{"self_signing_key", "self_signing", keys.self_signing.get()},
        std::tuple{"user_signing_key", "user_signing", keys.user_signing.get()}}) {
    json::Value k = crypto::CrossSigningKey(user, usage, key->signing_public_key());
    if (Result<void> s = crypto::SignJson(k, user, master_id, *keys.master); !s) {
      co_return Error::Wrap("e2ee: signing a cross-signing key", s.error().text());
    }
    body.members().emplace_back(member, std::move(k));
  }

  // User-interactive auth: the first call names the session, the second proves the password.
  Result<std::string> first = crypto::CanonicalJson(body);
  if (!first) co_return Error::Wrap("e2ee: the cross-signing upload", first.error().text());
  Result<ApiAnswer> asked =
      co_await deps_.api->Exchange("POST", "keys/device_signing/upload", std::move(*first));
  if (!asked) co_return asked.error();
  // An answer other than 401 skips the password step: a 2xx means no confirmation was asked for,
  // and the rest fail at the status check below.
  if (asked->status == 401) {
    // An answer that can't be parsed is not an error here; the session is then left out of auth
    // and the homeserver decides.
    Result<json::Value> flows = json::Parse(asked->body);
    std::string session;
    if (flows && flows->is_object()) {
      if (const json::Value* s = flows->find("session"); s != nullptr && s->is_string()) {
        session = s->text();
      }
    }
    json::Value auth = Obj({{"type", Str("m.login.password")},
                            {"identifier", Obj({{"type", Str("m.id.user")}, {"user", Str(user)}})},
                            {"password", Str(options_.password)}});
    if (!session.empty()) auth.members().emplace_back("session", Str(session));
    body.members().emplace_back("auth", std::move(auth));
    Result<std::string> second = crypto::CanonicalJson(body);
    if (!second) co_return Error::Wrap("e2ee: the cross-signing upload", second.error().text());
    // Replaces the first answer, so a second 401, for example for a wrong password, ends in the
    // error below and is not tried again.
    asked = co_await deps_.api->Exchange("POST", "keys/device_signing/upload", std::move(*second));
    if (!asked) co_return asked.error();
  }
  if (asked->status < 200 || asked->status > 299) {
    co_return AnswerError("upload the cross-signing keys", *asked);
  }

  // The device, signed with the self-signing key.
  Result<json::Value> device = WithAccount(
      [&](crypto::Account& a) { return crypto::DeviceKeys(a, user, options_.device_id); });
  if (!device) co_return Error::Wrap("e2ee: signing the device keys", device.error().text());
  const std::string ssk_id = "ed25519:" + keys.self_signing->signing_public_key();
  if (Result<void> s = crypto::SignJson(*device, user, ssk_id, *keys.self_signing); !s) {
    co_return Error::Wrap("e2ee: cross-signing the device", s.error().text());
  }
  // The upload is keyed by user ID and then device ID, with the signed device keys as the
  // innermost value.
  json::Value signatures = Obj({{user, Obj({{options_.device_id, std::move(*device)}})}});
  Result<std::string> text = crypto::CanonicalJson(signatures);
  if (!text) co_return Error::Wrap("e2ee: the signature upload", text.error().text());
  Result<json::Value> answer =
      co_await deps_.api->Call("POST", "keys/signatures/upload", std::move(*text));
  if (!answer) co_return answer.error();
  // This endpoint can answer 2xx and still list signatures it rejected, so the status alone
  // doesn't prove that the device is signed.
  if (const json::Value* f = answer->find("failures");
      f != nullptr && f->is_object() && !f->members().empty()) {
    Result<std::string> why = crypto::CanonicalJson(*f);
    co_return Error("e2ee: the homeserver refused the device's signature: " +
                    (why ? *why : std::string("(unreadable)")));
  }
  // Set last, after both uploads, because a true value makes later calls return at once.
  record.uploaded = true;
  if (Result<void> s = co_await deps_.store->SaveCrossSigning(std::move(record)); !s) {
    co_return Error::Wrap("e2ee: saving the cross-signing keys", s.error().text());
  }
  log::Printf("e2ee: device %s signed with the cross-signing key %s",
              log::EscapeControl(options_.device_id).c_str(),
              keys.master->signing_public_key().c_str());
  co_return Result<void>();
}

}  // namespace pelorin::matrix::e2ee
