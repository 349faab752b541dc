#pragma once

#include <string>

namespace vkl {

// The shortest text that reads back as the same number, with a fractional part: "1.0", "0.6",
// "1000000.0"; below 1e-4 or above 2^54 in magnitude an exponent form ("1e-05", "1e+22").
// Not a number and the infinities give "nan", "inf" and "-inf". Never throws. Thread-safe.
std::string decimalText(double value);

} // namespace vkl
