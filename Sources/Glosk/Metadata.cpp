/*
 * Reads the model's description from JSON and refuses values that later steps could not compute
 * with. `fromJSON` fills the fields, then `checkLimits` tests them, using `weightFileSize` to find
 * a size that overflows.
 */
#include "Glosk/Metadata.hpp"

#include "Glosk/GloskError.hpp"
#include "JSON/JSONFields.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace vkl::glosk {
namespace {

// The bucket index is computed in unsigned 32-bit arithmetic.
constexpr std::int64_t kMaxBuckets = 4294967295;

// The builtin returns true on overflow, hence the negation; `out` is meaningful only when this
// returns true.
bool multiplyChecked(std::int64_t a, std::int64_t b, std::int64_t &out) {
  return !__builtin_mul_overflow(a, b, &out);
}

bool addChecked(std::int64_t a, std::int64_t b, std::int64_t &out) {
  return !__builtin_add_overflow(a, b, &out);
}

void checkLimits(const Metadata &m) {
  if (m.numBuckets < 1 || m.numBuckets > kMaxBuckets) {
    throw GloskError::malformedMetadata("num_buckets " + std::to_string(m.numBuckets) +
                                        " is outside 1 to 4294967295");
  }
  if (m.dimension < 0) {
    throw GloskError::malformedMetadata("dim " + std::to_string(m.dimension) + " is negative");
  }
  for (std::int64_t order : m.ngramOrders) {
    if (order < 0) {
      throw GloskError::malformedMetadata("ngram order " + std::to_string(order) + " is negative");
    }
  }
  // The bucket count and dimension have passed by now, so a negative size can only mean overflow.
  if (m.weightFileSize() < 0) {
    throw GloskError::malformedMetadata("the weight file size of this metadata passes 64 bits");
  }
}

} // namespace

std::int64_t Metadata::weightFileSize() const {
  const auto labelCount = static_cast<std::int64_t>(labels.size());
  std::int64_t embedding = 0, rows = 0, classifier = 0, classifierBytes = 0, total = 0;
  // One byte per embedding value, four per classifier value, and one extra classifier value per
  // label. With 1000 buckets, dimension 16 and 2 labels: 16000 + 4 x (32 + 2) = 16136. The chain
  // stops at the first step that overflows.
  if (numBuckets < 0 || dimension < 0 || !multiplyChecked(numBuckets, dimension, embedding) ||
      !multiplyChecked(labelCount, dimension, rows) || !addChecked(rows, labelCount, classifier) ||
      !multiplyChecked(classifier, 4, classifierBytes) ||
      !addChecked(embedding, classifierBytes, total)) {
    return -1;
  }
  return total;
}

Metadata Metadata::fromJSON(std::string_view json) {
  Metadata m;
  try {
    const nlohmann::json root = nlohmann::json::parse(json.begin(), json.end());
    m.labels = vkl::json::stringArrayField(root, "labels");
    m.numBuckets = vkl::json::integerField(root, "num_buckets");
    m.dimension = vkl::json::integerField(root, "dim");
    m.ngramOrders = vkl::json::integerArrayField(root, "ngram_orders");
    m.embeddingScale = static_cast<float>(vkl::json::numberField(root, "embed_scale"));
    // A list that is present but empty stays empty instead of falling back to the labels;
    // `Glosk::detect` then answers `empty` unless the route is decisive or narrowing.
    const auto latin = root.find("latin_labels");
    m.latinLabels = latin == root.end() || latin->is_null()
                        ? m.labels
                        : vkl::json::stringArrayField(root, "latin_labels");
  } catch (const nlohmann::json::exception &e) {
    // Callers thus see a parse failure, such as truncated text, as a GloskError and not as the
    // JSON library's own type.
    throw GloskError::malformedMetadata(e.what());
  }
  checkLimits(m);
  return m;
}

} // namespace vkl::glosk
