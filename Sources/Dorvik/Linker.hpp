#pragma once

#include "Dorvik/Diarization.hpp"

#include <vector>

namespace vkl::dorvik {

// Finishing steps of speaker linking. Pure functions; thread-safe.
namespace Linker {

// The vector divided by (its Euclidean norm + 1e-8), in single precision; empty stays empty.
std::vector<float> unit(const std::vector<float> &vector);

// Turns sorted stably by label, then start, with each turn that starts at most one microsecond
// after the end of the previous output turn of its label merged into it.
std::vector<LabelledTurn> joined(std::vector<LabelledTurn> turns);

} // namespace Linker

} // namespace vkl::dorvik
