#pragma once

#include <vector>

namespace vkl::Window {

// The Hann window: empty for a length of 0 or less, [1] for length 1, otherwise
// 0.5 − 0.5 × cos(i × c / d) with d = n (periodic) or n − 1 (symmetric).
std::vector<float> hann(int length, bool periodic);

} // namespace vkl::Window
