// Percent-encoding of the bytes a URL part may not hold as they are.
//
//   constexpr textio::ByteSet kKept = textio::UnreservedAnd("$&+:=@");
//   textio::AppendPercentEncoded(out, segment, kKept, textio::HexCase::kUpper);
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace pelorin::textio {

// Which of the 256 byte values are kept as they are.
using ByteSet = std::array<bool, 256>;

// Letters, digits, "-._~" and the bytes of `more`.
constexpr ByteSet UnreservedAnd(std::string_view more) {
  ByteSet t{};
  for (size_t c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
  }
  for (char c : more) t[static_cast<unsigned char>(c)] = true;
  return t;
}

enum class HexCase { kLower, kUpper };

// The value of a hex digit (either case), or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `in` with every byte outside `kept` written as "%XY". With `keepEscapes`, a "%"
// followed by two hex digits is kept as it is (the text is already partly encoded).
void AppendPercentEncoded(std::string& out, std::string_view in, const ByteSet& kept,
                          HexCase hexCase, bool keepEscapes = false);

}  // namespace pelorin::textio
