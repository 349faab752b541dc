#pragma once

#include "Blotti/PieceSegmentation.hpp"
#include "Blotti/VocabIndex.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::tagora {

// Piece text → id of a "TGTK" vocabulary. Keys are the NFC forms of the pieces, so canonically
// equivalent spellings are one key; of pieces with one key the last in the file wins. Immutable
// once built; lookups may run on several threads.
class PieceIndex {
public:
  PieceIndex() = default;
  // `pieces` in id order (valid UTF-8 each).
  explicit PieceIndex(const std::vector<std::string> &pieces);

  // The id of the piece equal (canonically) to `text`, or nothing.
  std::optional<int> find(std::string_view text) const;
  // The number of distinct keys.
  std::size_t size() const { return ids_.size(); }

  // What the segmentation reads: the index over the keys, whose slot j stands for the piece
  // `pieceID(j)`.
  const VocabIndex &keys() const { return keys_; }
  const PieceContinuations &continuations() const { return continuations_; }
  int pieceID(int key) const { return ids_[static_cast<std::size_t>(key)]; }

private:
  VocabIndex keys_;
  PieceContinuations continuations_;
  std::vector<int> ids_; // key slot → piece id
};

// The topic model's piece tokenizer over a "TGTK" vocabulary file: control characters dropped,
// white space mapped, NFKC with the full-width tilde kept, then the best-scoring unigram
// segmentation with one unknown token per uncovered code point. An immutable value: `tokenize`
// and `encode` may run on several threads at once.
class Tokenizer {
public:
  struct Token {
    int id;
    std::vector<char32_t> scalars;
    friend bool operator==(const Token &, const Token &) = default;
  };

  static constexpr std::size_t headerBytes = 21;
  static constexpr int maxLenCap = 32;
  static constexpr double unknownPenaltyBelowLowest = 10.0;

  // Reads a vocabulary file. Nothing when it is 20 bytes or shorter, lacks the magic "TGTK", has
  // a count below 1 or too large for its size (six bytes per piece at least), a piece past the
  // end, bytes after the last piece, or an unknown id outside the pieces. Never throws but
  // std::bad_alloc.
  static std::optional<Tokenizer> fromBytes(std::span<const std::uint8_t> bytes);
  // An empty tokenizer, to be assigned a loaded one.
  Tokenizer() = default;

  int bosID() const { return bosID_; } // kept, never used by encoding
  int eosID() const { return eosID_; } // kept, never used by encoding
  int unkID() const { return unkID_; }
  const std::vector<float> &scores() const { return scores_; }
  const PieceIndex &index() const { return index_; }
  double unkPenalty() const { return unkPenalty_; } // the lowest score minus 10
  int maxLen() const { return maxLen_; }            // the longest piece in code points, 1 to 32

  // The tokens of `text` in text order; never empty, never fails.
  std::vector<Token> tokenize(std::string_view text) const;
  // The ids of `tokenize(text)`, with no begin or end id.
  std::vector<int> encode(std::string_view text) const;

  // Controls dropped, the white-space set mapped to U+0020, then NFKC (each part on its own
  // around every U+FF5E, so that the full-width tilde survives). Case is kept. Invalid UTF-8
  // is read as U+FFFD first. Thread-safe.
  static std::string nmtNormalize(std::string_view text);

  // The code points that the segmentation cuts: the normalised text without leading, trailing
  // or repeated spaces, every space made U+2581, one U+2581 in front. Never empty.
  static std::vector<char32_t> prepare(std::string_view text);

private:
  std::vector<PieceStep> segment(const std::vector<char32_t> &scalars) const;

  int bosID_ = 0;
  int eosID_ = 0;
  int unkID_ = 0;
  std::vector<float> scores_;
  PieceIndex index_;
  double unkPenalty_ = 0;
  int maxLen_ = 1;
  std::vector<float> keyScores_; // scores by key slot of `index_`
};

} // namespace vkl::tagora
