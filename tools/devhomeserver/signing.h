// Matrix's signed JSON, as a homeserver checks it: the canonical form (keys sorted by code point,
// compact, only the escapes JSON needs) of an object without its "signatures" and "unsigned",
// and an ed25519 signature of it (unpadded base64) checked with OpenSSL.
#pragma once

#include <string>

#include "jsonout.h"

namespace devhs {

// The canonical JSON text of `v`; at the top level "signatures" and "unsigned" are left out.
std::string CanonicalJson(const Value& v);

// "" when object.signatures[signer][key_id] is a valid ed25519 signature by `public_key`
// (unpadded base64) of the object's canonical form; otherwise why not.
std::string CheckSignature(const Value& object, const std::string& signer,
                           const std::string& key_id, const std::string& public_key);

}  // namespace devhs
