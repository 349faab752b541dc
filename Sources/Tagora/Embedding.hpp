#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vkl::tagora {

// The object of "tagora_embedding.json"; every key is required, others are ignored.
struct EmbeddingMeta {
  std::int64_t vocabSize = 0; // "vocab_size": read, not compared with the table
  std::int64_t dim = 0;       // "dim"
  float scale = 0;            // "scale"
  bool normalize = false;     // "normalize"
  bool operator==(const EmbeddingMeta &) const = default;
};

// Strict: an integer must be written as one, a Boolean as one, and "scale" must fit a 32-bit
// float. Throws nlohmann::json::exception.
void from_json(const nlohmann::json &json, EmbeddingMeta &meta);

// The static embedding table: one int8 row of `dim` values per piece id, kept as stored and
// scaled while pooling. Immutable; `pool` may run on several threads.
struct Embedding {
  // The widest row taken; a wider one would only make `pool` allocate from a file's number.
  static constexpr std::int64_t maxDim = 1 << 20;

  int dim = 0;
  std::vector<std::int8_t> rows; // row i is rows[i * dim ..< (i + 1) * dim]
  float scale = 0;
  bool normalize = false;

  // The table over the bytes of "tagora_embedding.i8" and the text of its metadata. Throws the
  // JSON reader's error for metadata that does not decode, and TagoraError.modelNotFound for a
  // negative `dim` or one above `maxDim`.
  Embedding(std::span<const std::uint8_t> rows, std::string_view metaJSON);
  Embedding() = default;

  // The average of the scaled rows of `ids` (ids below 0 or past the last row skipped), made
  // unit length when `normalize` is set and it is not zero. `dim` values; zeros when no id
  // counts.
  std::vector<float> pool(std::span<const int> ids) const;
};

} // namespace vkl::tagora
