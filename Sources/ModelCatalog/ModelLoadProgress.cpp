/*
 * Splits an overall load fraction at 0.5: 0.25 is downloading at 0.5, 0.75 is preparing at 0.5.
 */
#include "ModelCatalog/ModelLoadProgress.hpp"

#include <algorithm>

namespace vkl {

ModelLoadProgress ModelLoadProgress::fromOverall(double f) {
  if (f < 0.5)
    return {ModelLoadPhase::downloading, std::min(2 * f, 1.0)};
  return {ModelLoadPhase::preparing, std::min(2 * (f - 0.5), 1.0)};
}

double downloadFraction(double f) { return f < 0.5 ? 2 * f : 1.0; }

} // namespace vkl
