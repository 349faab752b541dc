#pragma once

#include "Blotti/VocabIndex.hpp"

#include <cstdint>
#include <vector>

namespace vkl {

// What the best-path segmentation needs of a unigram vocabulary.
struct PieceModel {
  VocabIndex::Lookup lookup;
  const float *scores;
  int maxLen;    // longest piece in scalars, at least 1
  int unknownID; // id given to a scalar no piece covers
  double unknownPenalty;
};

// One step of a segmentation: piece `id` covers scalars begin ..< end.
struct PieceStep {
  int id;
  int begin;
  int end;
};

// The best-scoring segmentation of a prepared text under a unigram model. `utf8` holds the
// text's bytes and `scalarOffsets` the byte offset of every scalar plus the byte count (so it
// has m + 1 entries, m >= 1). Ties keep the candidate found first: the longest piece, then a
// one-scalar piece over the unknown fallback. Unknown scalars are never merged. Never empty for
// m >= 1; thread-safe.
std::vector<PieceStep> bestSegmentation(const std::vector<std::uint8_t> &utf8,
                                        const std::vector<std::uint32_t> &scalarOffsets,
                                        const PieceModel &model);

} // namespace vkl
