#pragma once

#include "Pikto/PiktoMeta.hpp"
#include "Pikto/SemTokenizer.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {
class InferenceSession;
class StoredModel;
} // namespace vkl

namespace vkl::pikto {

// What the emoji model's build reads from a snapshot, or what a caller hands over ready-made.
struct ModelAssets {
  std::string metaJSON;                // "pikto_meta.json"
  std::vector<std::uint8_t> tokenizer; // "pikto_tokenizer.bin"
  std::shared_ptr<InferenceSession> session;

  // Reads the metadata text and the tokenizer bytes from the snapshot and opens a session on
  // "pikto.mlmodelc" with compute units `all`. Errors of the store and the session pass through
  // unchanged.
  static ModelAssets pikto(const StoredModel &files);
};

// The emoji classifier: both views of a text in, one probability per label out. Immutable once
// built; `probabilities` may run on several threads at once.
class Model {
public:
  // The names of the classifier's inputs and its output.
  static constexpr const char *bucketsInput = "ngram_buckets";
  static constexpr const char *signsInput = "ngram_signs";
  static constexpr const char *importanceInput = "ngram_importance";
  static constexpr const char *countInput = "ngram_count";
  static constexpr const char *idsInput = "sem_ids";
  static constexpr const char *maskInput = "sem_mask";
  static constexpr const char *probabilitiesOutput = "probabilities";

  // Throws the JSON reader's error for metadata that is not JSON, lacks a key or has a value of
  // the wrong type; PiktoError.modelNotFound for metadata the code cannot run (see
  // PiktoMeta::isUsable) or a tokenizer file that is not a valid vocabulary.
  explicit Model(ModelAssets assets);

  // The classifier's probabilities for `text`, one prediction. Throws PiktoError.predictionFailed
  // when the output is not a non-empty float tensor; session errors pass through.
  std::vector<float> probabilities(std::string_view text) const;

  const PiktoMeta &meta() const { return meta_; }
  const SemTokenizer &sem() const { return sem_; }

private:
  std::shared_ptr<InferenceSession> session_;
  PiktoMeta meta_;
  SemTokenizer sem_;
};

} // namespace vkl::pikto
