#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vkl {

// The lowest system versions a model's files need.
struct OSFloor {
  std::int64_t iOS = 0;
  std::int64_t macOS = 0;
  std::int64_t tvOS = 0;
  std::int64_t visionOS = 0;
  std::int64_t watchOS = 0;

  // The default of every declaration: 16, 13, 16, 1, 9.
  static const OSFloor packageFloor;
  // Models shipped as multi-function compiled models: 18, 15, 18, 2, 11.
  static const OSFloor multifunction;
  // The language model: 17, 14, 17, 1, 11.
  static const OSFloor mlx;

  // Whether the running system reaches `macOS`.0.0, as the system-information seam answers
  // (the other fields are not consulted).
  bool isSatisfiedHere() const;

  // Nothing when satisfied here, else "<name> needs iOS <n> / macOS <n> / tvOS <n> / visionOS
  // <n> / watchOS <n>; this system is older".
  std::optional<std::string> unmetReason(const std::string &name) const;

  bool operator==(const OSFloor &) const = default;
};

} // namespace vkl
