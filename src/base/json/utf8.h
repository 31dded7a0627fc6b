// UTF-8 helpers shared by the JSON reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelorin::json {

inline constexpr uint32_t kReplacement = 0xFFFD;

// Decodes the sequence at s[i]. Returns its length, or 0 when s[i] starts no valid sequence
// (overlong forms, surrogates and code points above U+10FFFF are invalid). Inline: the JSON
// reader and writer call it for every non-ASCII character.
inline size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& rune) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return 0;
  uint32_t r = c & (0x7Fu >> len);
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3Fu);
  }
  if ((len == 3 && r < 0x800) || (len == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF))
    return 0;
  rune = r;
  return len;
}

void AppendUtf8(std::string& out, uint32_t rune);

bool IsValidUtf8(std::string_view s);

}  // namespace pelorin::json
