#pragma once

#include <optional>

namespace vkl {

// The limits of one clip caption cue.
struct Pacing {
  int lines = 1;
  // Characters per line.
  int lineLength = 0;
  // Words per cue; absent means no limit.
  std::optional<int> words;
  // From the first word's start to the last word's end, in seconds.
  double maxDuration = 0;
  // Silence between two words that ends a cue, in seconds.
  double pause = 0;

  bool operator==(const Pacing &) const = default;
};

} // namespace vkl
