#pragma once

#include "Blotti/PieceSegmentation.hpp"
#include "Blotti/VocabIndex.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vkl::pikto {

// The sub-word view of a text for the emoji classifier: the best-scoring unigram segmentation
// over the pieces of a "PKTK" vocabulary file, as piece ids. Immutable after loading; `encode`
// may run on several threads at once.
class SemTokenizer {
public:
  static constexpr std::size_t headerBytes = 14;
  static constexpr std::uint64_t fileBytesLimit = 2147483647; // inclusive
  static constexpr int maxLenCap = 24;

  // Loads a vocabulary file: "PKTK", two unread bytes, u32 unknown id, u32 count n, n float
  // scores, n u16 byte lengths, then the pieces (bytes after the last piece are ignored).
  // Nothing when the file is shorter than the header or larger than 2147483647 bytes, has
  // another magic, a table or piece past its end, no piece, two identical pieces, or an unknown
  // id not below n.
  static std::optional<SemTokenizer> fromBytes(std::vector<std::uint8_t> bytes);

  // The piece ids of `text`: lower-cased, then NFKC, every U+0020 made "▁" and one "▁" put in
  // front. A scalar that no piece covers gives the unknown id. Never empty. Invalid UTF-8 is
  // read as U+FFFD.
  std::vector<std::int32_t> encode(std::string_view text) const;

  const std::vector<float> &scores() const { return scores_; }
  const VocabIndex &index() const { return index_; }
  int unkID() const { return unkID_; }
  double unkScore() const { return unkScore_; }
  // The longest piece in code points, 1 … 24.
  int maxLen() const { return maxLen_; }

private:
  SemTokenizer() = default;

  std::vector<float> scores_;
  VocabIndex index_;
  int unkID_ = 0;
  double unkScore_ = 0;
  int maxLen_ = 1;
  // Lets the segmentation stop early; results are unchanged.
  PieceContinuations continuations_;
};

} // namespace vkl::pikto
