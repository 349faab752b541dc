#pragma once

#include "Blotti/PieceSegmentation.hpp"
#include "Blotti/VocabIndex.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vkl {

template <class Buffers> class ScratchPool;
struct TokenizerScratch;

// The piece tokenizer of a "BLTK" vocabulary file: best-scoring unigram segmentation with an
// unknown fallback per scalar. Immutable after loading; `tokenize` may run on several threads.
struct Tokenizer {
  int bosID = 0;
  int eosID = 0;
  int unkID = 0;
  std::vector<float> scores;
  VocabIndex vocab;
  double unkPenalty = 0; // the lowest score minus 10
  int maxLen = 1;        // the longest piece in scalars, capped at 32
  // Derived from `vocab` when loading; lets the segmentation stop early (same results).
  PieceContinuations continuations;
  // Working buffers kept between calls (shared by copies); each call borrows its own set.
  std::shared_ptr<ScratchPool<TokenizerScratch>> scratch;

  // One piece of a tokenized text and the scalars of the prepared text it covers.
  struct Token {
    int id;
    std::vector<char32_t> scalars;
    friend bool operator==(const Token &, const Token &) = default;
  };

  static constexpr std::size_t minimumFileBytes = 21;
  static constexpr std::uint64_t fileBytesLimit = 1ULL << 31; // exclusive
  static constexpr int maxLenCap = 32;
  static constexpr double unknownPenaltyBelowLowest = 10.0;

  // Loads a vocabulary file. Nothing when the bytes are not a valid "BLTK" file: too short or
  // too long, wrong magic, count below 1, tables or pieces past the end, trailing bytes,
  // identical pieces, or an unknown, begin or end id outside the pieces.
  static std::optional<Tokenizer> fromBytes(std::vector<std::uint8_t> bytes);

  // The tokens of `text` in text order; never fails and never empty. No begin or end marker.
  std::vector<Token> tokenize(std::string_view text) const;

  // The prepared scalars of a text: NFKC, leading, trailing and repeated U+0020 dropped, every
  // U+0020 made U+2581, and one U+2581 in front. Never empty.
  static std::vector<char32_t> prepare(std::string_view text);
  // The same into `scalars`, whose contents are replaced.
  static void prepare(std::string_view text, std::vector<char32_t> &scalars);
};

} // namespace vkl
