/*
 * Encodes single code points as UTF-8 and validates whole strings, the latter by stepping through
 * them with DecodeUtf8.
 */
#include "base/json/utf8.h"

namespace pelorin::json {

void AppendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // The top 4 bits, then two groups of 6: U+20AC gives E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeUtf8(s, i, r);
    // Zero must end the loop here, as i would otherwise never advance; an empty string is valid.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace pelorin::json
