// Cutting a text to a size without breaking a character.
//
//   std::string s = textio::Clip(std::move(long_text), 1000);   // at most 1,000 bytes
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorin::textio {

inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// `text` when it holds at most `most` bytes; else cut before the start of a UTF-8 sequence (or
// any byte that is not a continuation byte) so that, with kEllipsis after it, it holds at most
// `most` bytes. `most` is at least the ellipsis's 3 bytes.
std::string Clip(std::string text, size_t most);

// `text` cut, when it holds more than `most` bytes, before the start of a UTF-8 sequence (as
// Clip cuts) so that it holds at most `most` bytes; no ellipsis.
void Cut(std::string& text, size_t most);

}  // namespace pelorin::textio
