#pragma once

#include "Blotti/Tokenizer.hpp"
#include "Inference/Tensor.hpp"
#include "ModelStore/ModelDistribution.hpp"
#include "Snippa/SnippaModel.hpp"
#include "Transcript/Clip.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {
class InferenceSession;
class StoredModel;
} // namespace vkl

namespace vkl::snippa {

// What the clip model reads from its files when it loads.
struct ModelAssets {
  std::vector<std::uint8_t> tokenizer; // "snippa_tokenizer.bin"
  std::shared_ptr<InferenceSession> selector;
  std::shared_ptr<InferenceSession> scorer;

  // Reads the vocabulary bytes, then opens the "select" and the "score" function of
  // "snippa.mlmodelc" with `computeUnits`. Errors of the store and the sessions pass through
  // unchanged; a session already opened is released.
  static ModelAssets clip(const StoredModel &files, ComputeUnits computeUnits);
};

// The ids both functions read for `text`: the begin id, the text's pieces and the end id, cut
// to at most `maxLength` ids of which the last is always the end id. Nothing for a maximum
// below 1.
std::vector<std::int32_t> encode(const Tokenizer &tokenizer, std::string_view text,
                                 std::int64_t maxLength);

// The clip model: saliency per sentence from the select function, candidate spans around the
// most salient sentences, their scores from the score function, and the ranked clips.
// Immutable after construction; `clips` may run on several threads at once.
class Model {
public:
  static constexpr std::int64_t batchRows = 16;
  static constexpr std::int64_t featureCount = 5;
  // The input width when a session does not report one.
  static constexpr std::int64_t defaultWidth = 128;
  // The most ids of one sentence for the select function.
  static constexpr std::int64_t sentenceIDLimit = 64;

  // Takes over both sessions and reads the vocabulary. Throws SnippaError.modelNotFound when
  // the bytes are not a vocabulary file.
  Model(ModelAssets assets, ModelPlatform platform);

  // The ranked clips of the sentences, best first; none for fewer than 3 sentences, with no
  // prediction. Throws SnippaError.predictionFailed for outputs of the wrong count, kind or
  // size; session errors pass through. Thread-safe.
  std::vector<Clip> clips(const std::vector<std::string> &sentences,
                          std::optional<std::int64_t> limit) const;

  const Tokenizer &tokenizer() const { return tokenizer_; }
  const SnippaModel::Export &selectExport() const { return select_; }
  const SnippaModel::Export &scoreExport() const { return score_; }

private:
  std::vector<double> perSentenceSaliency(const std::vector<std::string> &sentences) const;
  std::vector<double> scoreSpans(const std::vector<std::string> &texts) const;

  std::shared_ptr<InferenceSession> selector_;
  std::shared_ptr<InferenceSession> scorer_;
  Tokenizer tokenizer_;
  SnippaModel::Export select_;
  SnippaModel::Export score_;
};

} // namespace vkl::snippa
