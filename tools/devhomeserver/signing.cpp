/*
 * Serialises a JSON value to one fixed byte sequence and verifies an ed25519 signature over those
 * bytes. A recursive writer appends to a single output string, and CanonicalJson starts it with
 * the top-level flag set. CheckSignature looks up the signature in the object, decodes it and the
 * key from base64, then has OpenSSL compare the signature with the canonical text. Results are
 * plain strings, where empty means the signature holds and other text is the reason for refusal.
 */
#include "signing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace devhs {

namespace {

// `top` is true just for the outermost call, so a nested member named "signatures" or "unsigned"
// is still written and therefore signed.
void WriteCanonical(std::string& out, const Value& v, bool top) {
  switch (v.type()) {
    case Value::Type::kNull:
      out += "null";
      return;
    case Value::Type::kBool:
      out += v.boolean() ? "true" : "false";
      return;
    case Value::Type::kNumber:
      out += v.text();
      return;
    case Value::Type::kString: {
      out += '"';
      for (char c : v.text()) {
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          default:
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative,
            // compare below 0x20 and be escaped instead of copied through.
            if (static_cast<unsigned char>(c) < 0x20) {
              char hex[8];
              std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
              out += hex;
            } else {
              out += c;
            }
        }
      }
      out += '"';
      return;
    }
    case Value::Type::kArray: {
      out += '[';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ',';
        WriteCanonical(out, v.items()[i], false);
      }
      out += ']';
      return;
    }
    case Value::Type::kObject: {
      // Sorted by key (UTF-8 byte order is code point order); of repeated keys the last counts.
      std::vector<const std::pair<std::string, Value>*> members;
      for (const auto& m : v.members()) {
        if (top && (m.first == "signatures" || m.first == "unsigned")) continue;
        auto same = std::find_if(members.begin(), members.end(),
                                 [&](auto* p) { return p->first == m.first; });
        // A repeated key replaces the earlier entry, so {"b":1,"a":2,"b":3} comes out as
        // {"a":2,"b":3}.
        if (same != members.end())
          *same = &m;
        else
          members.push_back(&m);
      }
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        // Wrapping the key as a string value gives it the same quoting and escaping as any other
        // string.
        WriteCanonical(out, Value::String(members[i]->first), false);
        out += ':';
        WriteCanonical(out, members[i]->second, false);
      }
      out += '}';
      return;
    }
  }
}

// Unpadded (or padded) standard base64, or nothing when the text is not base64.
std::optional<std::string> Base64Decode(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
            : c == '='             ? -2
                                   : -1;
    if (v == -1) return std::nullopt;
    if (v == -2) break;
    // Old bits may shift off the top of `buffer`, since at most the low 12 are still needed. For
    // "TW", 19 and 22 combine to 1238 with 12 bits held; shifting right by 4 yields 77, 'M', and 4
    // bits wait for the next character.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string CanonicalJson(const Value& v) {
  std::string out;
  WriteCanonical(out, v, true);
  return out;
}

std::string CheckSignature(const Value& object, const std::string& signer,
                           const std::string& key_id, const std::string& public_key) {
  const Value* sig = Path(object, {"signatures", signer, key_id});
  if (sig == nullptr || !sig->is_string()) return "Missing signature for " + signer + " " + key_id;
  std::optional<std::string> raw_sig = Base64Decode(sig->text());
  std::optional<std::string> raw_key = Base64Decode(public_key);
  // The length is settled here because OpenSSL is later handed a bare pointer with a fixed 32; the
  // 64-byte signature check serves the same purpose.
  if (!raw_key || raw_key->size() != 32) return "Invalid public key " + key_id;
  if (!raw_sig || raw_sig->size() != 64) return "Invalid signature for " + signer + " " + key_id;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(raw_key->data()), 32),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument must be null and the message goes through
  // the one-shot EVP_DigestVerify.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return "Invalid public key " + key_id;
  std::string message = CanonicalJson(object);
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw_sig->data()), 64,
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // EVP_DigestVerify can return a negative value on error, so only exactly 1 counts as success.
  return ok == 1 ? "" : "Invalid signature for " + signer + " " + key_id;
}

}  // namespace devhs
