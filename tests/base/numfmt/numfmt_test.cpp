#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/numfmt/round.h"
#include "base/numfmt/shortest.h"

namespace pelorin::numfmt {
namespace {

TEST(Shortest, Doubles) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string want;
  } cases[] = {
      {0, "0"},          {-0.0, "-0"},           {1, "1"},
      {0.1, "0.1"},      {123456.7, "123456.7"}, {999999, "999999"},
      {1e6, "1e+06"},    {1234567, "1.234567e+06"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {-1.5e-7, "-1.5e-07"}, {1e100, "1e+100"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {inf, "+Inf"},     {-inf, "-Inf"},         {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(Shortest(c.value), c.want) << c.want;
}

TEST(Shortest, FloatsTakeTheirOwnShortestForm) {
  struct Case {
    float value;
    std::string want;
  } cases[] = {
      {0.1f, "0.1"},  // as a double it would be 0.10000000149011612
      {16777216.0f, "1.6777216e+07"},
      {16777217.0f, "1.6777216e+07"},  // not representable: the nearest float
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
  };
  for (const Case& c : cases) EXPECT_EQ(Shortest(c.value), c.want) << c.want;
}

// Every text reads back as the value it was made from, and has no digit too many: over random
// bit patterns, with a fixed seed.
TEST(Shortest, ReadsBackExactly) {
  std::mt19937_64 rng(20270102);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = Shortest(d);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    // One significant digit fewer never reads back (the form is the shortest).
    std::string digits;
    for (char c : text.substr(0, text.find('e'))) {
      if (c >= '0' && c <= '9') digits += c;
    }
    digits.erase(0, digits.find_first_not_of('0'));
    digits.erase(digits.find_last_not_of('0') + 1);
    if (digits.size() > 1) {
      char shorter[64];
      std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(digits.size() - 2), d);
      EXPECT_NE(std::strtod(shorter, nullptr), d) << text << " vs " << shorter;
    }
  }
}

TEST(Rounded, FixedAndShortest) {
  struct Case {
    double value;
    int64_t rounding;
    std::string want;
  } cases[] = {
      {93.45678, 3, "93.457"}, {2.675, 2, "2.67"},  // 2.67499999999999982236431605997495353221893310546875
      {0.125, 2, "0.12"},      {0.375, 2, "0.38"},  // ties to even
      {2.5, 0, "2"},           {-2.5, 0, "-2"},     {-0.0001, 3, "-0.000"},
      {93.45678, -1, "93.45678"}, {1234567, -7, "1.234567e+06"},  // any negative: shortest
      {std::numeric_limits<double>::infinity(), 2, "+Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rounded(c.value, c.rounding), c.want) << c.value << " " << c.rounding;
  }
  EXPECT_EQ(Rounded(1.5, INT64_MAX), Rounded(1.5, kMaxRounding));
  EXPECT_EQ(Rounded(0.1, 20), "0.10000000000000000555");
}

}  // namespace
}  // namespace pelorin::numfmt
