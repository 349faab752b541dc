#include "Hesko/Labeling.hpp"

namespace vkl::hesko {

std::vector<Hesko::Detection> labelDetections(std::vector<Hesko::Detection> detections,
                                              std::span<const float>, const ModelAssets &assets) {
  if (detections.empty() || !assets.labelerModelPath)
    return detections;
  // The label model's sound classifier is not built yet; until it is, a snapshot that holds it
  // is labelled as one without it.
  return detections;
}

} // namespace vkl::hesko
