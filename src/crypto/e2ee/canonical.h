// Matrix's canonical JSON and the signing of JSON objects with it.
//
// The canonical form is the shortest UTF-8 JSON text with object keys sorted by code point: no
// whitespace, no escapes but the ones JSON requires (", \, \b \f \n \r \t, \u00XX for the other
// control characters; < > & / and non-ASCII text stay as they are), numbers as integers in
// [-(2^53)+1, 2^53-1]. A number given with a fraction or an exponent is accepted when its value
// is such an integer ("1e10" is written 10000000000, "-0" is 0); any other number, a duplicate
// key and text that is not valid UTF-8 are errors, since no signature over them could be checked
// by another implementation.
//
//   json::Value keys = ...;                       // a device_keys object
//   Result<void> s = SignJson(keys, "@bot:example.org", "ed25519:BOTDEVICE", account);
//   Result<std::string> body = CanonicalJson(keys);     // ready to upload
//
// Plain functions of their arguments: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/json/json.h"
#include "crypto/e2ee/engine.h"

namespace pelorin::crypto {

// The canonical text of any value.
Result<std::string> CanonicalJson(const json::Value& value);

// The text a signature of `object` covers: its canonical form without the top-level members
// "signatures" and "unsigned" (nested ones stay). `object` must be an object.
Result<std::string> SigningText(const json::Value& object);

// Signs `object` with `signer` and files the signature as
// object.signatures[entity][key_id] (entity: a user ID; key_id: "ed25519:" and a device ID or
// a public key), beside any signatures already there. "unsigned" is kept and not covered.
Result<void> SignJson(json::Value& object, std::string_view entity, std::string_view key_id,
                      Signer& signer);

// Checks object.signatures[entity][key_id] against `public_key` (unpadded base64 ed25519). An
// error says which step failed: no such signature, not base64, or a signature that does not
// match.
Result<void> VerifyJson(const json::Value& object, std::string_view entity,
                        std::string_view key_id, std::string_view public_key, Engine& engine);

// A canonical integer from a number's text, or an error naming the text.
Result<int64_t> CanonicalInteger(std::string_view number_text);

}  // namespace pelorin::crypto
