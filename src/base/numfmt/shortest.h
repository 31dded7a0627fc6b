// The shortest decimal text that reads back as the same floating-point value, in plain notation
// when the decimal exponent of the first digit lies in -4..5 (123456.7, 0.0001) and in exponent
// notation otherwise (1.234567e+06, 1e-05): the digits with a point after the first, "e", the
// sign and at least two exponent digits. Negative zero is "-0"; infinities are "+Inf"/"-Inf".
// Locale-independent and allocation-light; safe from any thread.
#pragma once

#include <string>

namespace pelorin::numfmt {

std::string Shortest(double value);
std::string Shortest(float value);  // shortest for single precision

}  // namespace pelorin::numfmt
