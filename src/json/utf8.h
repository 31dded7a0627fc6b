// UTF-8 helpers shared by the JSON reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelorin::json {

inline constexpr uint32_t kReplacement = 0xFFFD;

// Decodes the sequence at s[i]. Returns its length, or 0 when s[i] starts no valid sequence
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& rune);

void AppendUtf8(std::string& out, uint32_t rune);

bool IsValidUtf8(std::string_view s);

}  // namespace pelorin::json
