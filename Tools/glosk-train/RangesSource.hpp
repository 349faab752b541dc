#pragma once

#include "Glosk/Normalize/DiscardedRanges.hpp"

#include <string>
#include <vector>

namespace vkl::glosk::train {

// The C++ source of the committed discarded-range table.
std::string discardedRangesSource(const std::vector<CodePointRange> &ranges);

} // namespace vkl::glosk::train
