// Unpadded base64 (RFC 4648's standard alphabet without "="), the form Matrix uses for keys,
// signatures and ciphertexts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorin::crypto {

std::string EncodeBase64(std::string_view bytes);

// Accepts the text with or without "=" padding; nullopt for any other character, a length no
// encoding has, or stray bits in the last character.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace pelorin::crypto
