#pragma once

#include <string>

namespace vkl {

// One suggested emoji. `id` and `emoji` both hold the label after the skin tone was applied;
// `confidence` is the model's probability for the label. Identified by `id`.
struct PiktoSuggestion {
  std::string id;
  std::string emoji;
  double confidence = 0;
  bool operator==(const PiktoSuggestion &) const = default;
};

} // namespace vkl
