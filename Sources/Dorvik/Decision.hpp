#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vkl::dorvik {

// How the network's per-query presence and masks become stretches of active frames. A value;
// every member is pure and thread-safe.
struct Decision {
  enum class Rule { product, mask };

  // One query's run of active frames within a piece, `end` exclusive.
  struct Stretch {
    std::int64_t query = 0;
    std::int64_t first = 0;
    std::int64_t end = 0;
    bool operator==(const Stretch &) const = default;
  };

  float presenceThreshold = 0.5f;
  float maskThreshold = 0.5f;
  Rule rule = Rule::product;
  std::int64_t pool = 1; // frames per averaging block; 1 or less: none

  // Sigmoid `presence` (one per query) and sigmoid `masks` (query-major, `frames` per query) to
  // the stretches of every query whose presence is strictly above its threshold (NaN never
  // is), ordered by query, then time. Mask values missing from a short list read as 0.
  std::vector<Stretch> stretches(const std::vector<float> &presence,
                                 const std::vector<float> &masks, std::int64_t frames) const;

  // 1 / (1 + e^-x) per value, in single precision.
  static std::vector<float> sigmoid(const std::vector<float> &values);

  bool operator==(const Decision &) const = default;
};

// "product", "mask".
std::string_view textValue(Decision::Rule rule);
// Exactly one of the two texts, else none.
std::optional<Decision::Rule> ruleFromText(std::string_view text);

// The time of a feature frame: frame k is centred at firstCentre + step × k seconds.
struct FrameClock {
  double step = 0;
  double firstCentre = 0;
  bool operator==(const FrameClock &) const = default;
};

// A run of feature frames of a recording, `end` exclusive.
struct Piece {
  std::int64_t first = 0;
  std::int64_t end = 0;
  bool operator==(const Piece &) const = default;
};

namespace Pieces {
// `frames` cut into consecutive pieces of `window` frames (the last one shorter); one piece
// {0, max(frames, 0)} when frames ≤ window. A window below 1 counts as 1.
std::vector<Piece> cut(std::int64_t frames, std::int64_t window);
} // namespace Pieces

} // namespace vkl::dorvik
