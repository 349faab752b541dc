#pragma once

#include "Glosk/Metadata.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::glosk {

// One ranked language.
struct Prediction {
  std::string language;
  double probability = 0;
  bool operator==(const Prediction &) const = default;
};

// A copy of the embedding made for reading rows at random: each row at the start of its own
// 64-byte line (one cache line per row instead of two for most), in memory the kernel may back
// with huge pages. Derived from the embedding alone, so it takes no part in comparisons.
class AlignedRows {
public:
  static constexpr std::size_t kLine = 64;
  AlignedRows() = default;
  // Empty when a row is wider than a line.
  AlignedRows(const std::vector<std::int8_t> &embedding, std::size_t width);
  const std::int8_t *data() const { return rows_.get(); }
  bool operator==(const AlignedRows &) const { return true; }

private:
  std::shared_ptr<std::int8_t> rows_;
};

// The loaded model: an int8 embedding table of hashed n-grams and a float32 linear classifier.
// Immutable; any number of threads may rank with one object at once.
struct Weights {
  std::vector<std::int8_t> embedding; // numBuckets x dimension, row-major
  std::vector<float> linearWeight;    // labels x dimension, row-major
  std::vector<float> linearBias;      // one per label
  // The classifier weights again, dimension-major, each row of labels padded to a multiple of 8
  // with zeros: made at load so that eight labels are scored at once.
  std::vector<float> weightByDimension;
  AlignedRows alignedRows;
  // The classifier is diagonal (as many columns as labels, zeros off the diagonal): a label's
  // score is then its bias plus its diagonal weight times its own entry of the hidden vector.
  bool diagonalClassifier = false;
  // The scale is a positive power of two: every product and partial sum of the scoring rules is
  // then exact while the integer sum of the rows stays below 2^24, so the rows may be added as
  // integers, in any order and without counting the buckets first.
  bool exactScale = false;
  std::vector<std::string> labels;
  std::int64_t numBuckets = 0;
  std::int64_t dimension = 0;
  std::vector<std::int64_t> ngramOrders;
  float scale = 0;

  // The labels of one row of `weightByDimension`.
  std::size_t paddedLabelCount() const { return (labels.size() + 7) / 8 * 8; }

  // Cuts the weight file's three sections (embedding, classifier weights, classifier biases;
  // float32 little-endian) after checking its size against the metadata. Throws
  // GloskError::weightsSizeMismatch (nothing is allocated then) or GloskError::malformedMetadata
  // for metadata outside its limits (only possible when it was not built by fromJSON).
  static Weights fromBytes(std::span<const std::uint8_t> bytes, const Metadata &metadata);

  // At most `topK` languages of `allowed`, most probable first, their probabilities a softmax
  // over the allowed languages only (in double, over float32 scores). Equal scores keep label
  // order; a NaN score (a damaged weight file) sorts last. An empty `allowed` or topK <= 0
  // gives an empty list. `text` is a normalised text.
  std::vector<Prediction> rank(std::string_view text, const std::set<std::string> &allowed,
                               std::int64_t topK) const;
  // The same ranking over the labels whose entry of `allowedLabels` (one per label, in label
  // order) is true; a missing entry allows nothing.
  std::vector<Prediction> rankByIndex(std::string_view text, const std::vector<bool> &allowedLabels,
                                      std::int64_t topK) const;

  bool operator==(const Weights &) const = default;
};

} // namespace vkl::glosk
