#include "Blotti/PieceSegmentation.hpp"

#include <algorithm>

namespace vkl {

PieceContinuations PieceContinuations::make(const VocabIndex &index) {
  std::vector<std::uint64_t> hashes;
  for (int id = 0; id < index.pieceCount(); ++id) {
    const std::uint8_t *piece = index.image.data() + index.bounds[id];
    const auto length = static_cast<std::size_t>(index.bounds[id + 1] - index.bounds[id]);
    std::uint64_t h = VocabIndex::hashBasis;
    for (std::size_t p = 0; p + 1 < length; ++p) {
      h = (h ^ piece[p]) * VocabIndex::hashPrime;
      if ((piece[p + 1] & 0xC0) != 0x80) {
        hashes.push_back(h);
      }
    }
  }
  std::uint64_t size = 16;
  while (size < 2 * hashes.size()) {
    size *= 2;
  }
  PieceContinuations c;
  c.slots.assign(size, 0);
  c.mask = size - 1;
  for (std::uint64_t h : hashes) {
    const std::uint64_t key = h | 1;
    std::uint64_t slot = (h >> 1) & c.mask;
    while (c.slots[slot] != 0 && c.slots[slot] != key) {
      slot = (slot + 1) & c.mask;
    }
    c.slots[slot] = key;
  }
  return c;
}

std::vector<PieceStep> bestSegmentation(const std::vector<std::uint8_t> &utf8,
                                        const std::vector<std::uint32_t> &off,
                                        const PieceModel &model) {
  SegmentationScratch scratch;
  std::vector<PieceStep> steps;
  bestSegmentation(utf8, off, model, scratch, steps);
  return steps;
}

void bestSegmentation(const std::vector<std::uint8_t> &utf8, const std::vector<std::uint32_t> &off,
                      const PieceModel &model, SegmentationScratch &scratch,
                      std::vector<PieceStep> &steps) {
  steps.clear();
  const int m = static_cast<int>(off.size()) - 1;
  if (m <= 0) {
    return;
  }
  constexpr double unreached = -1e18;
  // Entries still hold an earlier call's values; each is reset as it enters the window of
  // reachable ends, so a long text is not swept once more, out of cache, before the walk.
  std::vector<SegmentationScratch::Link> &links = scratch.links;
  if (links.size() < static_cast<std::size_t>(m) + 1)
    links.resize(static_cast<std::size_t>(m) + 1);
  // Ends lie at most maxLen past their start: a ring of more than maxLen scores never hands a
  // slot to a new end while its old position can still be reached.
  std::size_t ringSize = 1;
  while (ringSize <= static_cast<std::size_t>(std::min(model.maxLen, m)))
    ringSize *= 2;
  if (scratch.scores.size() < ringSize)
    scratch.scores.resize(ringSize);
  double *const best = scratch.scores.data();
  const std::size_t ringMask = ringSize - 1;
  auto bestAt = [&](int position) -> double & {
    return best[static_cast<std::size_t>(position) & ringMask];
  };
  bestAt(0) = 0;
  links[0] = {-1, -1};
  int ready = 0; // positions 0..ready belong to this call
  const std::uint8_t *bytes = utf8.data();

  // Walking starts in ascending order and, per start, its pieces before its unknown fallback
  // offers every end position its candidates in the order "starts ascending, then the fallback",
  // so the strict comparison keeps the same winner as a per-end scan would, while the hash of
  // each candidate extends the previous one by one scalar.
  for (int j = 0; j < m; ++j) {
    const double base = bestAt(j);
    const int last = std::min(m, j + model.maxLen);
    while (ready < last) {
      ++ready;
      bestAt(ready) = unreached;
      links[static_cast<std::size_t>(ready)] = {-1, -1};
    }
    std::uint64_t h = VocabIndex::hashBasis;
    for (int i = j + 1; i <= last; ++i) {
      h = VocabIndex::hash(bytes + off[i - 1], off[i] - off[i - 1], h);
      int piece = model.lookup.find(h, bytes + off[j], off[i] - off[j]);
      if (piece >= 0) {
        double candidate = base + static_cast<double>(model.scores[piece]);
        if (candidate > bestAt(i)) {
          bestAt(i) = candidate;
          links[static_cast<std::size_t>(i)] = {j, piece};
        }
      }
      if (model.continuations != nullptr && i < last && !model.continuations->contains(h)) {
        break;
      }
    }
    // A position no piece reached always takes the fallback: with NaN, infinite or huge
    // negative scores the comparison alone could leave it unreached and lose text.
    double fallback = base + model.unknownPenalty;
    if (fallback > bestAt(j + 1) || links[static_cast<std::size_t>(j) + 1].back < 0) {
      bestAt(j + 1) = fallback;
      links[static_cast<std::size_t>(j) + 1] = {j, model.unknownID};
    }
  }

  for (int k = m; k > 0; k = links[static_cast<std::size_t>(k)].back) {
    const SegmentationScratch::Link &link = links[static_cast<std::size_t>(k)];
    steps.push_back({link.id, link.back, k});
  }
  std::reverse(steps.begin(), steps.end());
}

} // namespace vkl
