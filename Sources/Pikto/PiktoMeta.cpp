/*
 * Reads the model's geometry from JSON and, as a separate step, judges whether it can be run.
 * Parsing does no range checks of its own, so a parsed value still has to pass isUsable.
 */
#include "Pikto/PiktoMeta.hpp"

#include "Pikto/NGram.hpp"
#include "JSON/JSONFields.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace vkl {

bool PiktoMeta::isUsable() const {
  const auto within = [](std::int64_t value, std::int64_t lo, std::int64_t hi) {
    return value >= lo && value <= hi;
  };
  const auto seeds = static_cast<std::int64_t>(pikto::NGram::bucketSeeds.size());
  // fmax and nHashes are each bounded before they are multiplied, so the product cannot overflow.
  // With nHashes 4, fmax may reach 262144, as 262144 × 4 is exactly 2^20.
  return within(nBuckets, 1, bucketsLimit) && within(nImportance, 1, bucketsLimit) &&
         within(nHashes, 0, seeds) && within(fmax, 0, inputValuesLimit) &&
         fmax * nHashes <= inputValuesLimit && within(smax, 1, inputValuesLimit) &&
         within(semPadIndex, std::numeric_limits<std::int32_t>::min(),
                std::numeric_limits<std::int32_t>::max());
}

// A throw part-way leaves the fields read before it already assigned.
void from_json(const nlohmann::json &json, PiktoMeta &meta) {
  meta.labels = json::stringArrayField(json, "labels");
  meta.nHashes = json::integerField(json, "n_hashes");
  meta.nBuckets = json::integerField(json, "n_buckets");
  meta.nImportance = json::integerField(json, "n_importance");
  meta.semPadIndex = json::integerField(json, "sem_pad_index");
  meta.fmax = json::integerField(json, "fmax");
  meta.smax = json::integerField(json, "smax");
}

} // namespace vkl
