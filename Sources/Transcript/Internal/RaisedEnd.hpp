#pragma once

#include <cmath>

namespace vkl::transcript {

// The end a record keeps: never before its start, and the start when the end is not a number.
inline double raisedEnd(double start, double end) {
  return std::isnan(end) || end < start ? start : end;
}

} // namespace vkl::transcript
