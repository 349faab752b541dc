/*
 * Scales vectors to nearly unit length and merges adjoining turns of the same speaker label, both
 * without shared state.
 */
#include "Dorvik/Linker.hpp"

#include <algorithm>
#include <cmath>

namespace vkl::dorvik {

namespace {
// Turns of one speaker this close are one turn.
constexpr double kJoinGapSeconds = 0.000001;
// Keeps a zero vector from dividing by zero: it comes back as zeros.
constexpr float kUnitEpsilon = 0.00000001f;
} // namespace

std::vector<float> Linker::unit(const std::vector<float> &vector) {
  float squares = 0;
  for (float value : vector)
    squares += value * value;
  const float divisor = std::sqrt(squares) + kUnitEpsilon;
  std::vector<float> result(vector.size());
  std::transform(vector.begin(), vector.end(), result.begin(),
                 [divisor](float value) { return value / divisor; });
  return result;
}

std::vector<LabelledTurn> Linker::joined(std::vector<LabelledTurn> turns) {
  std::stable_sort(turns.begin(), turns.end(), [](const LabelledTurn &a, const LabelledTurn &b) {
    return a.label < b.label || (a.label == b.label && a.start < b.start);
  });
  std::vector<LabelledTurn> output;
  for (const LabelledTurn &turn : turns) {
    // The sort put each label's turns side by side by start, so the last output turn is the only
    // candidate. One label's turns 0–10, 2–4 and 9–12 become 0–12, as max keeps the end at 10 past
    // the nested turn.
    if (!output.empty() && output.back().label == turn.label &&
        turn.start <= output.back().end + kJoinGapSeconds) {
      output.back().end = std::max(output.back().end, turn.end);
      continue;
    }
    output.push_back(turn);
  }
  return output;
}

} // namespace vkl::dorvik
