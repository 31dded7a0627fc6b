// Metric values as message text, by a rounding setting.
//
// Rounding n >= 0: fixed notation with n decimals, correctly rounded (ties to even). Negative n:
// the shortest text that reads back as the same double. Roundings above kMaxRounding are treated
// as kMaxRounding: at 1074 decimals every double is exact, so more could only add zeros, and the
// bound keeps a huge setting from making every render allocate without limit.
#pragma once

#include <cstdint>
#include <string>

namespace pelorin::numfmt {

inline constexpr int64_t kMaxRounding = 1074;
std::string Rounded(double value, int64_t rounding);

}  // namespace pelorin::numfmt
