// The crypto::Engine on Debian's libolm (3.2): Olm accounts and sessions, Megolm group sessions,
// ed25519 signing keys (olm_pk_signing). libolm is deprecated upstream for timing side channels
// in its own AES and curve25519 code; README's "End-to-end encryption" says what that means here.
//
//   std::unique_ptr<crypto::Engine> engine = olm::NewLibolmEngine();
//
// Random bytes come from OpenSSL's RAND_bytes and are wiped after each call, as are libolm's
// objects (olm_clear_*) when they are destroyed. Error texts are the name of the libolm call and
// its last-error text: "olm_create_outbound_session: INVALID_BASE64".
#pragma once

#include <memory>

#include "crypto/e2ee/engine.h"

namespace pelorin::olm {

std::unique_ptr<crypto::Engine> NewLibolmEngine();

}  // namespace pelorin::olm
