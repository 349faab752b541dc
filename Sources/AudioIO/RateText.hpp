#pragma once

#include <string>

namespace vkl {

// A rate as the library's messages print it: the shortest form that reads back as the same
// 64-bit float, keeping one decimal for whole numbers ("48000.0", "22050.5", "1e+16", "nan").
std::string rateText(double rate);

} // namespace vkl
