#pragma once

#include "Hesko/Hesko.hpp"

#include <span>
#include <vector>

namespace vkl::hesko {

// The type of every detection, from one second of audio around it, by the label model of the
// assets. Returns the detections unchanged (every type absent) without a label model. Thread-safe.
std::vector<Hesko::Detection> labelDetections(std::vector<Hesko::Detection> detections,
                                              std::span<const float> samples,
                                              const ModelAssets &assets);

} // namespace vkl::hesko
