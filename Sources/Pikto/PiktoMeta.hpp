#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vkl {

// The content of "pikto_meta.json": the output labels and the geometry of the model's inputs.
// Every key is required and read strictly (`true` or 1.5 is no integer).
struct PiktoMeta {
  std::vector<std::string> labels; // "labels": one emoji per output value, in output order
  std::int64_t nHashes = 0;        // "n_hashes": hash functions per feature
  std::int64_t nBuckets = 0;       // "n_buckets": buckets of the feature hash
  std::int64_t nImportance = 0;    // "n_importance": buckets of the importance hash
  std::int64_t semPadIndex = 0;    // "sem_pad_index": the id of positions without a piece
  std::int64_t fmax = 0;           // "fmax": feature rows given to the model
  std::int64_t smax = 0;           // "smax": piece positions given to the model

  // The most values of one input tensor that a model file may ask for.
  static constexpr std::int64_t inputValuesLimit = std::int64_t{1} << 20;
  // Bucket numbers travel as signed 32-bit values.
  static constexpr std::int64_t bucketsLimit = std::int64_t{1} << 31;

  // Whether the code can run a model of this geometry: both bucket counts 1 … 2^31, nHashes
  // 0 … 5, fmax 0 … 2^20 with fmax × nHashes at most 2^20, smax 1 … 2^20 and semPadIndex a
  // signed 32-bit value.
  bool isUsable() const;

  bool operator==(const PiktoMeta &) const = default;
};

// Reads the seven keys through the strict field readers. Throws nlohmann::json::exception for a
// missing key or a wrong type.
void from_json(const nlohmann::json &json, PiktoMeta &meta);

} // namespace vkl
