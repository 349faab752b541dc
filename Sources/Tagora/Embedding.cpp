/*
 * Decodes the embedding metadata, keeps a copy of the int8 table and averages rows of it into one
 * float vector. The constructor takes the row width, scale and normalize flag from the metadata,
 * and `pool` relies on that width to find a row by its id. Nothing changes the members after
 * construction here, so `pool` works without locking.
 */
#include "Tagora/Embedding.hpp"

#include "Tagora/TagoraError.hpp"
#include "JSON/JSON.hpp"
#include "JSON/JSONFields.hpp"

#include <cmath>

namespace vkl::tagora {

void from_json(const nlohmann::json &json, EmbeddingMeta &meta) {
  meta.vocabSize = json::integerField(json, "vocab_size");
  meta.dim = json::integerField(json, "dim");
  const double scale = json::numberField(json, "scale");
  // As a 32-bit float field reads: a finite number out of its range does not decode.
  if (std::isfinite(scale) && !std::isfinite(static_cast<float>(scale)))
    throw nlohmann::json::type_error::create(302, "\"scale\" does not fit a 32-bit float", &json);
  meta.scale = static_cast<float>(scale);
  meta.normalize = json::booleanField(json, "normalize");
}

Embedding::Embedding(std::span<const std::uint8_t> table, std::string_view metaJSON) {
  const EmbeddingMeta meta = JSONDecoder().decode<EmbeddingMeta>(metaJSON);
  // Checked while still 64-bit, because the cast below would otherwise narrow an oversized number
  // to some other width.
  if (meta.dim < 0 || meta.dim > maxDim)
    throw TagoraError(TagoraError::Case::modelNotFound);
  dim = static_cast<int>(meta.dim);
  // The bytes are reread as signed, so 0xFF becomes -1. They are copied, so the caller's table
  // need not outlive the constructor.
  rows.assign(reinterpret_cast<const std::int8_t *>(table.data()),
              reinterpret_cast<const std::int8_t *>(table.data()) + table.size());
  scale = meta.scale;
  normalize = meta.normalize;
}

std::vector<float> Embedding::pool(std::span<const int> ids) const {
  std::vector<float> sum(static_cast<std::size_t>(std::max(dim, 0)), 0.0f);
  const auto width = static_cast<std::int64_t>(sum.size());
  const auto stored = static_cast<std::int64_t>(rows.size());
  int count = 0;
  for (int id : ids) {
    // The whole row must lie inside the table: with width 4 and 10 stored bytes, ids 0 and 1 pass,
    // while id 2 would need 12 bytes and is skipped. The 64-bit arithmetic keeps a large id from
    // overflowing the product.
    if (id < 0 || (static_cast<std::int64_t>(id) + 1) * width > stored)
      continue;
    const std::int8_t *row = rows.data() + static_cast<std::int64_t>(id) * width;
    for (std::int64_t k = 0; k < width; ++k)
      sum[static_cast<std::size_t>(k)] += scale * static_cast<float>(row[k]);
    ++count;
  }
  // Skipped ids are not in the divisor, so they do not pull the average towards zero.
  if (width > 0 && count > 0)
    for (float &value : sum)
      value /= static_cast<float>(count);
  if (normalize) {
    float sumOfSquares = 0;
    for (float value : sum)
      sumOfSquares += value * value;
    // An all-zero vector is left as it is, since dividing by its norm would give NaN.
    if (sumOfSquares > 0) {
      const float norm = std::sqrt(sumOfSquares);
      for (float &value : sum)
        value /= norm;
    }
  }
  return sum;
}

} // namespace vkl::tagora
