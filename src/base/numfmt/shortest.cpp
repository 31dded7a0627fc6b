/*
 * Takes the fewest round-trip digits from std::to_chars in scientific form, then lays them out
 * again by their exponent. Both overloads share one template, so the argument's type decides how
 * many digits are needed.
 */
#include "base/numfmt/shortest.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace pelorin::numfmt {
namespace {

template <class T>
std::string Format(T value) {
  // NaN and infinities have no exponent part to parse below, so they leave here.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  const char* exp_begin = sci.data() + e + 1;
  // std::from_chars accepts a leading minus but not a plus.
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exponent);
  bool negative = mantissa[0] == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int a = exponent < 0 ? -exponent : exponent;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exponent < 0) {
    // 0.00012 has digits 12 and exponent -4, so three zeros follow the point.
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    auto int_len = static_cast<size_t>(exponent) + 1;
    // 1200 has digits 12 and exponent 3: four integer places, two of them filled with zeros.
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
  return out;
}

}  // namespace

std::string Shortest(double value) { return Format(value); }
std::string Shortest(float value) { return Format(value); }

}  // namespace pelorin::numfmt
