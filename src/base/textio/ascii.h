// ASCII case folding, as HTTP compares header names and URL schemes: only A-Z and a-z meet;
// every other byte, UTF-8 included, compares as itself.
#pragma once

#include <string>
#include <string_view>

namespace pelorin::textio {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string AsciiLowered(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);

}  // namespace pelorin::textio
