#pragma once

#include <span>
#include <vector>

namespace vkl::Padding {

// Mirrors the signal about its end samples (which are not repeated) by pad samples on both
// sides. A pad of 0 or less, or an empty input, returns the input. An input shorter than the pad
// repeats its end samples rather than reading outside it.
std::vector<float> reflect(std::span<const float> samples, int pad);

// The same into out (which samples must not lie in): its contents are replaced and its storage
// is kept for the next call.
void reflect(std::span<const float> samples, int pad, std::vector<float> &out);

} // namespace vkl::Padding
