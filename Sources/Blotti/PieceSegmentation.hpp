#pragma once

#include "Blotti/VocabIndex.hpp"

#include <cstdint>
#include <vector>

namespace vkl {

// The hashes of every proper prefix (ending at a scalar boundary) of every piece. The
// segmentation stops extending a candidate once no piece continues it, which is what keeps it
// near the speed of a trie walk; a hash collision only lets it look further, so results are
// unchanged. Immutable once built.
struct PieceContinuations {
  std::vector<std::uint64_t> slots; // 0 marks an empty slot; stored hashes have bit 0 set
  std::uint64_t mask = 0;

  static PieceContinuations make(const VocabIndex &index);
  bool contains(std::uint64_t hash) const {
    const std::uint64_t key = hash | 1;
    for (std::uint64_t slot = (hash >> 1) & mask;; slot = (slot + 1) & mask) {
      if (slots[slot] == key) {
        return true;
      }
      if (slots[slot] == 0) {
        return false;
      }
    }
  }
};

// What the best-path segmentation needs of a unigram vocabulary.
struct PieceModel {
  VocabIndex::Lookup lookup;
  const float *scores;
  int maxLen;    // longest piece in scalars, at least 1
  int unknownID; // id given to a scalar no piece covers
  double unknownPenalty;
  const PieceContinuations *continuations = nullptr; // none: try every length up to maxLen
};

// One step of a segmentation: piece `id` covers scalars begin ..< end.
struct PieceStep {
  int id;
  int begin;
  int end;
};

// The working buffers of a segmentation, kept by a caller between calls so that they are sized
// once for the longest text it sees rather than allocated (and their pages faulted in) per call.
struct SegmentationScratch {
  // Where the best path found to one scalar position has its last piece start, and that piece's
  // id.
  struct Link {
    int back;
    int id;
  };
  std::vector<Link> links;
  // The best paths' scores, only for the positions the walk can still reach (a ring indexed by
  // position), so that a long text costs 8 bytes per scalar rather than 16.
  std::vector<double> scores;
};

// The best-scoring segmentation of a prepared text under a unigram model. `utf8` holds the
// text's bytes and `scalarOffsets` the byte offset of every scalar plus the byte count (so it
// has m + 1 entries, m >= 1). Ties keep the candidate found first: the longest piece, then a
// one-scalar piece over the unknown fallback. Unknown scalars are never merged. Never empty for
// m >= 1; thread-safe.
std::vector<PieceStep> bestSegmentation(const std::vector<std::uint8_t> &utf8,
                                        const std::vector<std::uint32_t> &scalarOffsets,
                                        const PieceModel &model);

// The same into `steps` (whose contents are replaced), with the working buffers in `scratch`.
void bestSegmentation(const std::vector<std::uint8_t> &utf8,
                      const std::vector<std::uint32_t> &scalarOffsets, const PieceModel &model,
                      SegmentationScratch &scratch, std::vector<PieceStep> &steps);

} // namespace vkl
