/*
 * Implements the crypto engine interfaces on top of libolm. LibolmEngine creates or unpickles each
 * object and hands it out behind its interface; the wrapper classes hold the libolm object in a
 * Box and cache the IDs or public keys that their getters return by reference. Nearly all calls
 * follow one path: ask libolm for the buffer size, supply random bytes if needed, make the call,
 * compare the result with kOlmError, then trim the buffer to what was written. Pickles capture the
 * state at one moment, so an object must be pickled again after a call that changes it.
 */
#include "crypto/olm/olm.h"

#include <olm/olm.h>
#include <olm/pk.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <new>

#include "base/json/json.h"

namespace pelorin::olm {
namespace {

using crypto::GroupPlaintext;
using crypto::IdentityKeys;
using crypto::OlmMessage;
using crypto::OlmMessageType;
using crypto::OneTimeKey;
using crypto::PickleKey;
using crypto::Secret;

// libolm returns this in place of a length when a call fails. Results must be compared with it
// before they are used as a size, as a resize to it would throw.
const size_t kOlmError = olm_error();

// A libolm object in memory of its own: libolm objects are initialised in place in a buffer of
// the library's size, and cleared (wiped) with olm_clear_* before the memory goes.
template <class T>
class Box {
 public:
  using Init = T* (*)(void*);
  using Clear = size_t (*)(T*);
  // `size` has to come from the library's own size function for T. After `init` the object is
  // blank, and it still needs a create or unpickle call before use.
  Box(size_t size, Init init, Clear clear) : memory_(std::malloc(size)), clear_(clear) {
    if (memory_ == nullptr) throw std::bad_alloc();
    ptr_ = init(memory_);
  }
  // Runs for a blank or half-made object as well, so a failed create or load needs no cleanup of
  // its own.
  ~Box() {
    clear_(ptr_);
    std::free(memory_);
  }
  // A copy would clear and free the same memory twice. Declaring this also rules out moves, so the
  // wrappers are passed around by unique_ptr.
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;
  // Const, yet it gives a mutable pointer: const methods of the wrappers go through box_.get(),
  // because their own get() is not const.
  T* get() const { return ptr_; }

 private:
  void* memory_;
  T* ptr_;
  Clear clear_;
};

// The message is copied into the Error, so the result does not depend on the libolm object that
// held it, which is often destroyed right after.
Error Fail(const char* call, const char* last_error) {
  return Error(std::string(call) + ": " + last_error);
}

// Zero is a normal length: olm_encrypt_random_length gives it when the next message needs no new
// ratchet key. The bytes are wiped when the caller's Secret goes, after libolm has used them.
Result<Secret> RandomBytes(size_t n) {
  Secret s = Secret::Zeros(n);
  if (n > 0 && RAND_bytes(s.bytes(), static_cast<int>(n)) != 1)
    return Error("RAND_bytes: no random bytes");
  return s;
}

// A buffer for libolm to write into; the caller trims it to what the call wrote.
std::string Output(size_t size) { return std::string(size, '\0'); }
// The group session and pk functions take uint8_t buffers where the account and session functions
// take void pointers, hence these casts.
uint8_t* U8(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }
const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// libolm's JSON of keys: {"curve25519":{"AAAAAQ":"...",...}}, in the order it wrote them.
Result<std::vector<OneTimeKey>> ParseKeyList(std::string_view text) {
  // Bad JSON, a text that is no object and a missing member all end as a null `keys` and the same
  // error. `keys` points into `v`, which must stay alive through the loop.
  Result<json::Value> v = json::Parse(text);
  const json::Value* keys = v && v->is_object() ? v->find("curve25519") : nullptr;
  if (!keys || !keys->is_object()) return Error("libolm: unexpected key list");
  std::vector<OneTimeKey> out;
  // An empty object is no error and gives an empty list; UnpublishedFallbackKey relies on this.
  for (const auto& [id, key] : keys->members()) {
    if (!key.is_string()) return Error("libolm: unexpected key list");
    out.push_back({id, key.text()});
  }
  return out;
}

// Unpickles into `object` with `unpickle` (which decrypts the pickle in place, so the copy it
// works on is a Secret).
template <class T, class F>
Result<void> Unpickle(T* object, F unpickle, const char* call, const char* (*last)(const T*),
                      std::string_view pickle, const PickleKey& key) {
  // The caller's pickle stays unchanged, so it can be tried again. After a failure the object
  // should not be used, and the loading functions drop it.
  Secret copy = Secret::Copy(pickle);
  if (unpickle(object, key.bytes().data(), key.bytes().size(), copy.data(), copy.size()) ==
      kOlmError)
    return Fail(call, last(object));
  return {};
}

// `length` must be asked of the same object in its present state, as the size of a pickle depends
// on what the object holds. The result is text that Unpickle takes back with the same key.
template <class T, class F>
Result<std::string> Pickle(T* object, size_t length, F pickle, const char* call,
                           const char* (*last)(const T*), const PickleKey& key) {
  std::string out = Output(length);
  size_t n = pickle(object, key.bytes().data(), key.bytes().size(), out.data(), out.size());
  if (n == kOlmError) {
    // libolm builds the pickle in this buffer, so after a failure its contents are wiped and not
    // just freed.
    Secret::Wipe(out);
    return Fail(call, last(object));
  }
  out.resize(n);
  return out;
}

// These wrappers have the exact signature that Pickle and Unpickle expect for `last`, with T
// deduced from it and from the object alike.
const char* AccountError(const OlmAccount* a) { return olm_account_last_error(a); }
const char* SessionError(const OlmSession* s) { return olm_session_last_error(s); }
const char* OutboundError(const OlmOutboundGroupSession* s) {
  return olm_outbound_group_session_last_error(s);
}
const char* InboundError(const OlmInboundGroupSession* s) {
  return olm_inbound_group_session_last_error(s);
}

// One Olm channel to another device. It starts blank, and is filled by the account's
// NewOutboundSession or NewInboundSession or by LoadOlmSession, each of which then calls ReadId.
// The global ::OlmSession is libolm's struct, while crypto::OlmSession is the interface.
class LibolmSession final : public crypto::OlmSession {
 public:
  LibolmSession() : box_(olm_session_size(), olm_session, olm_clear_session) {}
  ::OlmSession* get() { return box_.get(); }

  // Works only once the session is filled. The ID is kept in a member so that id() can be const
  // and return a reference.
  Result<void> ReadId() {
    std::string id = Output(olm_session_id_length(get()));
    size_t n = olm_session_id(get(), id.data(), id.size());
    if (n == kOlmError) return Fail("olm_session_id", SessionError(get()));
    id.resize(n);
    id_ = std::move(id);
    return {};
  }

  const std::string& id() const override { return id_; }

  Result<OlmMessage> Encrypt(std::string_view plaintext) override {
    // Type, random length and message length all describe the next message in the session's
    // current state, so they are asked for before olm_encrypt advances it.
    size_t type = olm_encrypt_message_type(get());
    if (type == kOlmError) return Fail("olm_encrypt_message_type", SessionError(get()));
    Result<Secret> random = RandomBytes(olm_encrypt_random_length(get()));
    if (!random) return random.error();
    std::string out = Output(olm_encrypt_message_length(get(), plaintext.size()));
    size_t n = olm_encrypt(get(), plaintext.data(), plaintext.size(), random->data(),
                           random->size(), out.data(), out.size());
    // The partly written buffer is wiped before the error is returned.
    if (n == kOlmError) {
      Secret::Wipe(out);
      return Fail("olm_encrypt", SessionError(get()));
    }
    out.resize(n);
    // A session we started sends pre-key messages until it has decrypted a reply, so several in a
    // row are normal.
    return OlmMessage{type == OLM_MESSAGE_TYPE_PRE_KEY ? OlmMessageType::kPreKey
                                                       : OlmMessageType::kMessage,
                      std::move(out)};
  }

  Result<Secret> Decrypt(const OlmMessage& message) override {
    // The cast needs the enum's values to equal libolm's own, 0 for a pre-key message and 1 for an
    // ordinary one.
    auto type = static_cast<size_t>(message.type);
    // Both calls destroy the message they read, so each gets a copy.
    std::string probe = message.body;
    // Gives an upper bound; the true length is known only after decryption. If this says 48 and
    // olm_decrypt returns 40, Truncate wipes the last 8 bytes and cuts them off.
    size_t max = olm_decrypt_max_plaintext_length(get(), type, probe.data(), probe.size());
    if (max == kOlmError) return Fail("olm_decrypt_max_plaintext_length", SessionError(get()));
    std::string body = message.body;
    Secret out = Secret::Zeros(max);
    size_t n = olm_decrypt(get(), type, body.data(), body.size(), out.data(), out.size());
    if (n == kOlmError) return Fail("olm_decrypt", SessionError(get()));
    out.Truncate(n);
    return out;
  }

  // Encrypting and decrypting move the ratchet on, so a pickle taken before either is out of date
  // afterwards.
  Result<std::string> Pickle(const PickleKey& key) override {
    // Needs the olm:: prefix, because inside the class the member Pickle hides the template of
    // that name.
    return olm::Pickle(get(), olm_pickle_session_length(get()), olm_pickle_session,
                       "olm_pickle_session", SessionError, key);
  }

 private:
  Box<::OlmSession> box_;
  std::string id_;
};

// The device's long-term identity and its stock of one-time keys. Create or Load must succeed
// before anything else is called; both end in ReadIdentityKeys, so `ids_` is filled in any account
// the engine hands out.
class LibolmAccount final : public crypto::Account {
 public:
  LibolmAccount() : box_(olm_account_size(), olm_account, olm_clear_account) {}
  OlmAccount* get() { return box_.get(); }

  // Makes new identity keys, and so a new device identity; an existing device has to go through
  // Load.
  Result<void> Create() {
    Result<Secret> random = RandomBytes(olm_create_account_random_length(get()));
    if (!random) return random.error();
    if (olm_create_account(get(), random->data(), random->size()) == kOlmError)
      return Fail("olm_create_account", AccountError(get()));
    return ReadIdentityKeys();
  }

  Result<void> Load(std::string_view pickle, const PickleKey& key) {
    if (Result<void> r = Unpickle(get(), olm_unpickle_account, "olm_unpickle_account",
                                  AccountError, pickle, key);
        !r)
      return r;
    return ReadIdentityKeys();
  }

  // The ed25519 identity key, whose private half Sign uses. DeviceKeys and SignedOneTimeKeys pass
  // the account itself to SignJson as the signer.
  const std::string& signing_public_key() const override { return ids_.ed25519; }
  const IdentityKeys& identity_keys() const override { return ids_; }

  // The signature comes back as unpadded base64 text, ready to be placed in JSON.
  Result<std::string> Sign(std::string_view message) override {
    std::string out = Output(olm_account_signature_length(get()));
    size_t n = olm_account_sign(get(), message.data(), message.size(), out.data(), out.size());
    if (n == kOlmError) return Fail("olm_account_sign", AccountError(get()));
    out.resize(n);
    return out;
  }

  size_t max_one_time_keys() const override {
    return olm_account_max_number_of_one_time_keys(box_.get());
  }

  // libolm needs 32 random bytes for each key, so 50 keys take 1600. If the account would then
  // hold more than max_one_time_keys(), the oldest ones are discarded, and messages that use those
  // can no longer be opened.
  Result<void> GenerateOneTimeKeys(size_t count) override {
    Result<Secret> random =
        RandomBytes(olm_account_generate_one_time_keys_random_length(get(), count));
    if (!random) return random.error();
    if (olm_account_generate_one_time_keys(get(), count, random->data(), random->size()) ==
        kOlmError)
      return Fail("olm_account_generate_one_time_keys", AccountError(get()));
    return {};
  }

  // Returns the same keys on each call until MarkKeysAsPublished. The order is generate, read,
  // upload, mark: keys marked before the upload has succeeded would no longer be listed for
  // another try.
  Result<std::vector<OneTimeKey>> UnpublishedOneTimeKeys() override {
    std::string out = Output(olm_account_one_time_keys_length(get()));
    size_t n = olm_account_one_time_keys(get(), out.data(), out.size());
    if (n == kOlmError) return Fail("olm_account_one_time_keys", AccountError(get()));
    out.resize(n);
    return ParseKeyList(out);
  }

  // The new key takes the place of the current one, and libolm keeps just one earlier key for
  // messages still on their way.
  Result<void> GenerateFallbackKey() override {
    Result<Secret> random = RandomBytes(olm_account_generate_fallback_key_random_length(get()));
    if (!random) return random.error();
    if (olm_account_generate_fallback_key(get(), random->data(), random->size()) == kOlmError)
      return Fail("olm_account_generate_fallback_key", AccountError(get()));
    return {};
  }

  // Has three outcomes: an error, success with an empty optional when no fallback key awaits
  // upload, or the key.
  Result<std::optional<OneTimeKey>> UnpublishedFallbackKey() override {
    std::string out = Output(olm_account_unpublished_fallback_key_length(get()));
    size_t n = olm_account_unpublished_fallback_key(get(), out.data(), out.size());
    if (n == kOlmError) return Fail("olm_account_unpublished_fallback_key", AccountError(get()));
    out.resize(n);
    Result<std::vector<OneTimeKey>> keys = ParseKeyList(out);
    if (!keys) return keys.error();
    if (keys->empty()) return std::optional<OneTimeKey>();
    return std::optional<OneTimeKey>(std::move(keys->front()));
  }

  // Marks one-time keys and the fallback key together, so both must be uploaded by then. The
  // account has to be pickled afterwards, or a restart would offer the same keys again.
  size_t MarkKeysAsPublished() override { return olm_account_mark_keys_as_published(get()); }

  // Both keys are the other device's, in base64, and the one-time key must be one claimed for this
  // session. Failures are read from the new session, where libolm records them, not from the
  // account.
  Result<std::unique_ptr<crypto::OlmSession>> NewOutboundSession(
      std::string_view their_curve25519, std::string_view their_one_time_key) override {
    auto s = std::make_unique<LibolmSession>();
    Result<Secret> random = RandomBytes(olm_create_outbound_session_random_length(s->get()));
    if (!random) return random.error();
    if (olm_create_outbound_session(s->get(), get(), their_curve25519.data(),
                                    their_curve25519.size(), their_one_time_key.data(),
                                    their_one_time_key.size(), random->data(),
                                    random->size()) == kOlmError)
      return Fail("olm_create_outbound_session", SessionError(s->get()));
    if (Result<void> r = s->ReadId(); !r) return r.error();
    return std::unique_ptr<crypto::OlmSession>(std::move(s));
  }

  Result<std::unique_ptr<crypto::OlmSession>> NewInboundSession(
      std::string_view their_curve25519, const OlmMessage& pre_key_message) override {
    // Only a pre-key message carries the keys needed to set up a session; an ordinary one belongs
    // to a session that exists already.
    if (pre_key_message.type != OlmMessageType::kPreKey)
      return Error("olm_create_inbound_session_from: not a pre-key message");
    auto s = std::make_unique<LibolmSession>();
    std::string body = pre_key_message.body;  // destroyed by the call
    // This sets up the session but does not decrypt the message. The caller still passes the same
    // message to the session's Decrypt.
    if (olm_create_inbound_session_from(s->get(), get(), their_curve25519.data(),
                                        their_curve25519.size(), body.data(),
                                        body.size()) == kOlmError)
      return Fail("olm_create_inbound_session_from", SessionError(s->get()));
    // The session tells libolm which one-time key was used, so this can only follow its creation.
    // It keeps the key from starting a second session and changes the account, which must be
    // pickled again along with the new session. This error is recorded on the account.
    if (olm_remove_one_time_keys(get(), s->get()) == kOlmError)
      return Fail("olm_remove_one_time_keys", AccountError(get()));
    if (Result<void> r = s->ReadId(); !r) return r.error();
    return std::unique_ptr<crypto::OlmSession>(std::move(s));
  }

  Result<std::string> Pickle(const PickleKey& key) override {
    return olm::Pickle(get(), olm_pickle_account_length(get()), olm_pickle_account,
                       "olm_pickle_account", AccountError, key);
  }

 private:
  // libolm gives both public keys as one JSON object. `ids_` is assigned only when both are
  // present as strings, so a failure leaves it as it was.
  Result<void> ReadIdentityKeys() {
    std::string out = Output(olm_account_identity_keys_length(get()));
    size_t n = olm_account_identity_keys(get(), out.data(), out.size());
    if (n == kOlmError) return Fail("olm_account_identity_keys", AccountError(get()));
    out.resize(n);
    Result<json::Value> v = json::Parse(out);
    const json::Value* curve = v && v->is_object() ? v->find("curve25519") : nullptr;
    const json::Value* ed = v && v->is_object() ? v->find("ed25519") : nullptr;
    if (!curve || !ed || !curve->is_string() || !ed->is_string())
      return Error("olm_account_identity_keys: unexpected answer");
    ids_ = {curve->text(), ed->text()};
    return {};
  }

  Box<OlmAccount> box_;
  IdentityKeys ids_;
};

// The sending side of a Megolm session. Create starts a new one and Load restores one; both finish
// with ReadId.
class LibolmOutboundGroupSession final : public crypto::OutboundGroupSession {
 public:
  LibolmOutboundGroupSession()
      : box_(olm_outbound_group_session_size(), olm_outbound_group_session,
             olm_clear_outbound_group_session) {}
  OlmOutboundGroupSession* get() { return box_.get(); }

  Result<void> Create() {
    Result<Secret> random = RandomBytes(olm_init_outbound_group_session_random_length(get()));
    if (!random) return random.error();
    if (olm_init_outbound_group_session(get(), random->bytes(), random->size()) == kOlmError)
      return Fail("olm_init_outbound_group_session", OutboundError(get()));
    return ReadId();
  }

  Result<void> Load(std::string_view pickle, const PickleKey& key) {
    if (Result<void> r = Unpickle(get(), olm_unpickle_outbound_group_session,
                                  "olm_unpickle_outbound_group_session", OutboundError, pickle,
                                  key);
        !r)
      return r;
    return ReadId();
  }

  const std::string& id() const override { return id_; }
  // The index the next Encrypt will use: 0 for a new session, and one more after each message.
  uint32_t message_index() override { return olm_outbound_group_session_message_index(get()); }

  // Gives the key at the current index, which opens messages from there on but none before. Taken
  // after five messages, it opens index 5 and later, not 0 to 4. To share a message, take the key
  // before encrypting it.
  Result<Secret> SessionKey() override {
    Secret out = Secret::Zeros(olm_outbound_group_session_key_length(get()));
    size_t n = olm_outbound_group_session_key(get(), out.bytes(), out.size());
    if (n == kOlmError) return Fail("olm_outbound_group_session_key", OutboundError(get()));
    out.Truncate(n);
    return out;
  }

  // Lets the caller learn the encrypted size without advancing the session. The result fits the
  // current index, since the index is encoded in the message.
  size_t ciphertext_length(size_t plaintext_length) override {
    return olm_group_encrypt_message_length(get(), plaintext_length);
  }

  // Each success uses up one index. The session must be pickled afterwards, since restoring an
  // older pickle would encrypt another message with the same index and key.
  Result<std::string> Encrypt(std::string_view plaintext) override {
    std::string out = Output(olm_group_encrypt_message_length(get(), plaintext.size()));
    size_t n = olm_group_encrypt(get(), U8(plaintext), plaintext.size(), U8(out), out.size());
    if (n == kOlmError) {
      Secret::Wipe(out);
      return Fail("olm_group_encrypt", OutboundError(get()));
    }
    out.resize(n);
    return out;
  }

  Result<std::string> Pickle(const PickleKey& key) override {
    return olm::Pickle(get(), olm_pickle_outbound_group_session_length(get()),
                       olm_pickle_outbound_group_session, "olm_pickle_outbound_group_session",
                       OutboundError, key);
  }

 private:
  Result<void> ReadId() {
    std::string id = Output(olm_outbound_group_session_id_length(get()));
    size_t n = olm_outbound_group_session_id(get(), U8(id), id.size());
    if (n == kOlmError) return Fail("olm_outbound_group_session_id", OutboundError(get()));
    id.resize(n);
    id_ = std::move(id);
    return {};
  }

  Box<OlmOutboundGroupSession> box_;
  std::string id_;
};

// The receiving side of a Megolm session. It can open messages from its first known index on, and
// is filled by Create from a shared key or by Load from a pickle.
class LibolmInboundGroupSession final : public crypto::InboundGroupSession {
 public:
  LibolmInboundGroupSession()
      : box_(olm_inbound_group_session_size(), olm_inbound_group_session,
             olm_clear_inbound_group_session) {}
  OlmInboundGroupSession* get() { return box_.get(); }

  // Expects the form that SessionKey returns. libolm checks the signature inside it, so a damaged
  // key fails here and not at the first message.
  Result<void> Create(std::string_view session_key) {
    if (olm_init_inbound_group_session(get(), U8(session_key), session_key.size()) == kOlmError)
      return Fail("olm_init_inbound_group_session", InboundError(get()));
    return ReadId();
  }

  Result<void> Load(std::string_view pickle, const PickleKey& key) {
    if (Result<void> r = Unpickle(get(), olm_unpickle_inbound_group_session,
                                  "olm_unpickle_inbound_group_session", InboundError, pickle, key);
        !r)
      return r;
    return ReadId();
  }

  const std::string& id() const override { return id_; }
  // Messages with a lower index cannot be decrypted with this session, because its ratchet only
  // runs forward.
  uint32_t first_known_index() const override {
    return olm_inbound_group_session_first_known_index(box_.get());
  }

  Result<GroupPlaintext> Decrypt(std::string_view ciphertext) override {
    std::string probe(ciphertext);  // each call destroys the message it reads
    size_t max = olm_group_decrypt_max_plaintext_length(get(), U8(probe), probe.size());
    if (max == kOlmError)
      return Fail("olm_group_decrypt_max_plaintext_length", InboundError(get()));
    // A second copy, because `probe` no longer holds the message after the length call.
    std::string message(ciphertext);
    Secret out = Secret::Zeros(max);
    uint32_t index = 0;
    size_t n = olm_group_decrypt(get(), U8(message), message.size(), out.bytes(), out.size(),
                                 &index);
    if (n == kOlmError) return Fail("olm_group_decrypt", InboundError(get()));
    out.Truncate(n);
    // The index goes out with the text because Megolm will decrypt the same message again without
    // complaint; comparing indexes is how a caller notices a repeat.
    return GroupPlaintext{std::move(out), index};
  }

  Result<std::string> Pickle(const PickleKey& key) override {
    return olm::Pickle(get(), olm_pickle_inbound_group_session_length(get()),
                       olm_pickle_inbound_group_session, "olm_pickle_inbound_group_session",
                       InboundError, key);
  }

 private:
  Result<void> ReadId() {
    std::string id = Output(olm_inbound_group_session_id_length(get()));
    size_t n = olm_inbound_group_session_id(get(), U8(id), id.size());
    if (n == kOlmError) return Fail("olm_inbound_group_session_id", InboundError(get()));
    id.resize(n);
    id_ = std::move(id);
    return {};
  }

  Box<OlmInboundGroupSession> box_;
  std::string id_;
};

// An ed25519 key pair made from a seed, as used for cross-signing. It has no pickle: the seed is
// what gets stored, and the same seed gives the same pair.
class LibolmSigningKey final : public crypto::SigningKey {
 public:
  LibolmSigningKey() : box_(olm_pk_signing_size(), olm_pk_signing, olm_clear_pk_signing) {}
  OlmPkSigning* get() { return box_.get(); }

  Result<void> Create(std::string_view seed) {
    // Checked first so that the error can state the length needed.
    if (seed.size() != olm_pk_signing_seed_length())
      return Error("olm_pk_signing_key_from_seed: the seed must be " +
                   std::to_string(olm_pk_signing_seed_length()) + " bytes");
    std::string pub = Output(olm_pk_signing_public_key_length());
    if (olm_pk_signing_key_from_seed(get(), pub.data(), pub.size(), seed.data(), seed.size()) ==
        kOlmError)
      return Fail("olm_pk_signing_key_from_seed", olm_pk_signing_last_error(get()));
    // Set only after the call succeeds, so a failed Create leaves the public key empty.
    public_key_ = std::move(pub);
    return {};
  }

  const std::string& signing_public_key() const override { return public_key_; }

  // The output needs no trimming: a signature is 64 bytes, which is 86 characters of unpadded
  // base64 each time.
  Result<std::string> Sign(std::string_view message) override {
    std::string out = Output(olm_pk_signature_length());
    if (olm_pk_sign(get(), U8(message), message.size(), U8(out), out.size()) == kOlmError)
      return Fail("olm_pk_sign", olm_pk_signing_last_error(get()));
    return out;
  }

 private:
  Box<OlmPkSigning> box_;
  std::string public_key_;
};

// Holds no state of its own. The New and Load methods build a blank wrapper, fill it, and convert
// it to its interface pointer; on an error the unique_ptr drops the wrapper and its Box clears the
// memory.
class LibolmEngine final : public crypto::Engine {
 public:
  std::string name() const override {
    uint8_t major = 0, minor = 0, patch = 0;
    // Asks the library that is linked at run time. to_string turns the uint8_t values into
    // numbers, where appending them directly would add raw characters.
    olm_get_library_version(&major, &minor, &patch);
    return "libolm " + std::to_string(major) + "." + std::to_string(minor) + "." +
           std::to_string(patch);
  }

  Result<std::unique_ptr<crypto::Account>> NewAccount() override {
    auto a = std::make_unique<LibolmAccount>();
    if (Result<void> r = a->Create(); !r) return r.error();
    return std::unique_ptr<crypto::Account>(std::move(a));
  }

  Result<std::unique_ptr<crypto::Account>> LoadAccount(std::string_view pickle,
                                                       const PickleKey& key) override {
    auto a = std::make_unique<LibolmAccount>();
    if (Result<void> r = a->Load(pickle, key); !r) return r.error();
    return std::unique_ptr<crypto::Account>(std::move(a));
  }

  Result<std::unique_ptr<crypto::OlmSession>> LoadOlmSession(std::string_view pickle,
                                                             const PickleKey& key) override {
    auto s = std::make_unique<LibolmSession>();
    // Unpickles from here, as LibolmSession has no Load method, and so has to call ReadId itself.
    if (Result<void> r = Unpickle(s->get(), olm_unpickle_session, "olm_unpickle_session",
                                  SessionError, pickle, key);
        !r)
      return r.error();
    if (Result<void> r = s->ReadId(); !r) return r.error();
    return std::unique_ptr<crypto::OlmSession>(std::move(s));
  }

  Result<std::unique_ptr<crypto::OutboundGroupSession>> NewOutboundGroupSession() override {
    auto s = std::make_unique<LibolmOutboundGroupSession>();
    if (Result<void> r = s->Create(); !r) return r.error();
    return std::unique_ptr<crypto::OutboundGroupSession>(std::move(s));
  }

  Result<std::unique_ptr<crypto::OutboundGroupSession>> LoadOutboundGroupSession(
      std::string_view pickle, const PickleKey& key) override {
    auto s = std::make_unique<LibolmOutboundGroupSession>();
    if (Result<void> r = s->Load(pickle, key); !r) return r.error();
    return std::unique_ptr<crypto::OutboundGroupSession>(std::move(s));
  }

  Result<std::unique_ptr<crypto::InboundGroupSession>> NewInboundGroupSession(
      std::string_view session_key) override {
    auto s = std::make_unique<LibolmInboundGroupSession>();
    if (Result<void> r = s->Create(session_key); !r) return r.error();
    return std::unique_ptr<crypto::InboundGroupSession>(std::move(s));
  }

  Result<std::unique_ptr<crypto::InboundGroupSession>> LoadInboundGroupSession(
      std::string_view pickle, const PickleKey& key) override {
    auto s = std::make_unique<LibolmInboundGroupSession>();
    if (Result<void> r = s->Load(pickle, key); !r) return r.error();
    return std::unique_ptr<crypto::InboundGroupSession>(std::move(s));
  }

  // The seed is the private key in full. The caller must keep it, sealed, to get the same key
  // again from SigningKeyFromSeed.
  Result<Secret> NewSigningSeed() override { return RandomBytes(olm_pk_signing_seed_length()); }

  Result<std::unique_ptr<crypto::SigningKey>> SigningKeyFromSeed(std::string_view seed) override {
    auto k = std::make_unique<LibolmSigningKey>();
    if (Result<void> r = k->Create(seed); !r) return r.error();
    return std::unique_ptr<crypto::SigningKey>(std::move(k));
  }

  Result<void> VerifyEd25519(std::string_view public_key, std::string_view message,
                             std::string_view signature) override {
    // A utility object for each call, so concurrent checks share neither a buffer nor a last
    // error.
    Box<OlmUtility> utility(olm_utility_size(), olm_utility, olm_clear_utility);
    std::string sig(signature);  // destroyed by the call
    // A signature that does not match and one that is malformed both end in an error; success
    // carries no value. The key and signature are base64 text, while the message is the exact
    // bytes that were signed.
    if (olm_ed25519_verify(utility.get(), public_key.data(), public_key.size(), message.data(),
                           message.size(), sig.data(), sig.size()) == kOlmError)
      return Fail("olm_ed25519_verify", olm_utility_last_error(utility.get()));
    return {};
  }
};

}  // namespace

// The one function here outside the unnamed namespace; callers reach everything else through the
// Engine it returns.
std::unique_ptr<crypto::Engine> NewLibolmEngine() { return std::make_unique<LibolmEngine>(); }

}  // namespace pelorin::olm
