/*
 * Turns the operator's secret into keys and uses them to seal small texts. HkdfSha256 does every
 * derivation: PickleKey::Derive makes the pickle key from the secret, and SealKey makes a second
 * key from that one each time Seal or Open runs. Seal writes nonce, ciphertext and tag into one
 * buffer and encodes it, and Open takes the same layout apart, so the two must change together.
 * OpenSSL failures come back as errors, and derived keys are held in Secrets.
 */
#include "crypto/e2ee/picklekey.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

#include "crypto/e2ee/base64.h"

namespace pelorin::crypto {
namespace {

// The label of the sealing key, derived from the pickle key so that libolm's key and ours differ.
constexpr std::string_view kSealLabel = "pelorin e2ee seal key v1";
// 12 bytes is the nonce length GCM uses by default, so neither Seal nor Open has to set it on the
// context.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// One deleter for the three OpenSSL types; the overload is picked by the pointer that the
// unique_ptr holds.
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// OSSL_PARAM wants non-const buffers for octet strings it only reads.
void* Unconst(std::string_view s) { return const_cast<char*>(s.data()); }

// 32 bytes, the key size of AES-256. A change to the label or the length would make texts sealed
// earlier impossible to open.
Result<Secret> SealKey(const PickleKey& key) {
  return HkdfSha256(key.bytes(), {}, kSealLabel, 32);
}

}  // namespace

Result<Secret> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                          size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Error("HKDF: OpenSSL has no HKDF");
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Error("HKDF: out of memory");
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker; without a salt only four are filled.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, Unconst(ikm), ikm.size());
  // With no salt given, HKDF uses a block of zeros as long as the hash, 32 bytes for SHA-256.
  if (!salt.empty())
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, Unconst(salt), salt.size());
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, Unconst(info), info.size());
  *p = OSSL_PARAM_construct_end();
  Secret out = Secret::Zeros(length);
  // HKDF-SHA256 yields at most 255 blocks of 32 bytes, so a `length` above 8160 fails here.
  if (EVP_KDF_derive(ctx.get(), out.bytes(), out.size(), params) != 1)
    return Error("HKDF: derivation failed");
  return out;
}

Result<PickleKey> PickleKey::Derive(std::string_view state_secret) {
  return Derive(state_secret, kLabel);
}

Result<PickleKey> PickleKey::Derive(std::string_view state_secret, std::string_view label) {
  // HKDF would accept an empty input and return a key that anyone could compute, so this is
  // refused first.
  if (state_secret.empty()) return Error("pickle key: the state secret is empty");
  Result<Secret> k = HkdfSha256(state_secret, {}, label, kSize);
  if (!k) return Error::Wrap("pickle key", k.error().text());
  return PickleKey(std::move(*k));
}

Result<std::string> Seal(std::string_view plaintext, const PickleKey& key) {
  Result<Secret> k = SealKey(key);
  if (!k) return Error::Wrap("seal", k.error().text());
  // A 32-byte seed takes 12 + 32 + 16 = 60 bytes, or 80 characters once encoded.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(o, kNonceSize) != 1) return Error("seal: no random bytes");
  std::unique_ptr<EVP_CIPHER_CTX, KdfFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The order matters: the nonce is already in the first bytes of `out`, and the tag exists only
  // after EncryptFinal. GCM adds no padding, so the ciphertext is as long as the plaintext and the
  // tag starts right behind it.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->bytes(), o) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonceSize, &n,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonceSize + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          o + kNonceSize + plaintext.size()) != 1)
    return Error("seal: AES-256-GCM failed");
  return EncodeBase64(out);
}

Result<Secret> Open(std::string_view sealed, const PickleKey& key) {
  std::optional<std::string> raw = DecodeBase64(sealed);
  // Keeps the subtraction below from wrapping around. Exactly 28 bytes is valid and opens to an
  // empty text.
  if (!raw || raw->size() < kNonceSize + kTagSize) return Error("open: not a sealed text");
  Result<Secret> k = SealKey(key);
  if (!k) return Error::Wrap("open", k.error().text());
  auto* r = reinterpret_cast<unsigned char*>(raw->data());
  size_t length = raw->size() - kNonceSize - kTagSize;
  Secret out = Secret::Zeros(length);
  std::unique_ptr<EVP_CIPHER_CTX, KdfFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The expected tag has to be set before DecryptFinal, which compares against it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->bytes(), r) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.bytes(), &n, r + kNonceSize, static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, r + kNonceSize + length) != 1)
    return Error("open: AES-256-GCM failed");
  // The tag is checked here, after the plaintext was written: on a mismatch `out` is wiped as it
  // goes out of scope and only the error leaves.
  if (EVP_DecryptFinal_ex(ctx.get(), out.bytes() + n, &n) != 1)
    return Error("open: wrong key or altered text");
  return out;
}

}  // namespace pelorin::crypto
