#include "Blotti/PieceSegmentation.hpp"

#include <algorithm>

namespace vkl {

std::vector<PieceStep> bestSegmentation(const std::vector<std::uint8_t> &utf8,
                                        const std::vector<std::uint32_t> &off,
                                        const PieceModel &model) {
  const int m = static_cast<int>(off.size()) - 1;
  if (m <= 0) {
    return {};
  }
  constexpr double unreached = -1e18;
  std::vector<double> best(m + 1, unreached);
  std::vector<int> back(m + 1, -1);
  std::vector<int> ids(m + 1, -1);
  best[0] = 0;
  const std::uint8_t *bytes = utf8.data();

  // Walking starts in ascending order and, per start, its pieces before its unknown fallback
  // offers every end position its candidates in the order "starts ascending, then the fallback",
  // so the strict comparison keeps the same winner as a per-end scan would, while the hash of
  // each candidate extends the previous one by one scalar.
  for (int j = 0; j < m; ++j) {
    const double base = best[j];
    const int last = std::min(m, j + model.maxLen);
    std::uint64_t h = VocabIndex::hashBasis;
    for (int i = j + 1; i <= last; ++i) {
      h = VocabIndex::hash(bytes + off[i - 1], off[i] - off[i - 1], h);
      int piece = model.lookup.find(h, bytes + off[j], off[i] - off[j]);
      if (piece >= 0) {
        double candidate = base + static_cast<double>(model.scores[piece]);
        if (candidate > best[i]) {
          best[i] = candidate;
          back[i] = j;
          ids[i] = piece;
        }
      }
    }
    // A position no piece reached always takes the fallback: with NaN, infinite or huge
    // negative scores the comparison alone could leave it unreached and lose text.
    double fallback = base + model.unknownPenalty;
    if (fallback > best[j + 1] || back[j + 1] < 0) {
      best[j + 1] = fallback;
      back[j + 1] = j;
      ids[j + 1] = model.unknownID;
    }
  }

  std::vector<PieceStep> steps;
  for (int k = m; k > 0; k = back[k]) {
    steps.push_back({ids[k], back[k], k});
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

} // namespace vkl
