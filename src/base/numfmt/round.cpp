#include "base/numfmt/round.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/numfmt/shortest.h"

namespace pelorin::numfmt {
namespace {

// 5^0 .. 5^27, the powers of five below 2^63.
constexpr std::array<uint64_t, 28> kPowersOfFive = [] {
  std::array<uint64_t, 28> t{};
  t[0] = 1;
  for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 5;
  return t;
}();

// `value` (finite) with `decimals` decimals, ties to even, as to_chars writes it in fixed
// notation, computed in 64-bit integers: the double is m * 2^e exactly, so value * 10^decimals
// is m * 5^decimals * 2^(e + decimals), rounded by the bits the shift drops. False when that
// does not fit in 64 bits (large values, tiny ones, many decimals); to_chars does those.
bool FixedInIntegers(double value, int decimals, std::string& out) {
  const auto bits = std::bit_cast<uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int e = -1074;  // subnormal
  if (biased != 0) {
    m |= uint64_t{1} << 52;
    e = biased - 1075;
  }
  uint64_t scaled = 0;  // value * 10^decimals, rounded, without the sign
  if (m != 0) {
    const int zeros = std::countr_zero(m);
    m >>= zeros;
    e += zeros;
    if (static_cast<size_t>(decimals) >= kPowersOfFive.size() ||
        m > std::numeric_limits<uint64_t>::max() / kPowersOfFive[static_cast<size_t>(decimals)]) {
      return false;
    }
    const uint64_t q = m * kPowersOfFive[static_cast<size_t>(decimals)];
    const int shift = e + decimals;
    if (shift >= 0) {
      if (shift >= 64 || q > (std::numeric_limits<uint64_t>::max() >> shift)) return false;
      scaled = q << shift;
    } else {
      if (shift < -63) return false;
      const int drop = -shift;
      scaled = q >> drop;
      const uint64_t rest = q & ((uint64_t{1} << drop) - 1);
      const uint64_t half = uint64_t{1} << (drop - 1);
      if (rest > half || (rest == half && (scaled & 1) != 0)) ++scaled;
    }
  }
  char digits[24];
  const size_t n = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, scaled).ptr - digits);
  const auto d = static_cast<size_t>(decimals);
  if (negative) out += '-';
  if (n <= d) {
    out += '0';
    out += '.';
    out.append(d - n, '0');
    out.append(digits, n);
  } else {
    out.append(digits, n - d);
    if (d > 0) {
      out += '.';
      out.append(digits + (n - d), d);
    }
  }
  return true;
}

}  // namespace

std::string Rounded(double value, int64_t rounding) {
  if (rounding >= 0 && std::isfinite(value)) {
    int precision = static_cast<int>(std::min(rounding, kMaxRounding));
    std::string out;
    if (FixedInIntegers(value, precision, out)) return out;
    char buf[1400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
    if (ec != std::errc()) return {};
    return std::string(buf, end);
  }
  return Shortest(value);
}

}  // namespace pelorin::numfmt
