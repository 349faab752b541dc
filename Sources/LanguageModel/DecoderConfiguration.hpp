#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkl::lm {

// How rotary angles are stretched for long contexts.
struct RopeScaling {
  enum class Type { none, linear, llama3 };
  Type type = Type::none;
  double factor = 1;
  // llama3 only: the band between these wavelength factors is blended.
  double lowFrequencyFactor = 1;
  double highFrequencyFactor = 4;
  double originalContext = 8192;
};

// Grouped affine quantisation of the weight matrices: each group of `groupSize` inputs of a row
// stores unsigned `bits`-wide codes packed into 32-bit words, with one scale and one bias.
struct Quantization {
  int groupSize = 64;
  int bits = 4;
};

// What config.json and generation_config.json say about the decoder.
struct DecoderConfiguration {
  std::string modelType;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t layerCount = 0;
  int64_t headCount = 0;
  int64_t keyValueHeadCount = 0;
  int64_t headDimension = 0;
  int64_t vocabularySize = 0;
  double normEpsilon = 1e-6;
  double ropeTheta = 10000;
  RopeScaling ropeScaling;
  // Attention reaches only this many latest positions (sliding-window models).
  std::optional<int64_t> slidingWindow;
  bool queryKeyValueBias = false;
  bool outputBias = false;
  // Unset when config.json does not say: the embedding serves as the head when no lm_head
  // tensor exists.
  std::optional<bool> tiedEmbeddings;
  std::optional<Quantization> quantization;
  // eos_token_id of config.json, then of generation_config.json, each once.
  std::vector<int32_t> endTokenIds;
};

// Reads both files' JSON. Throws DecoderLoadError: unsupported for a model_type outside "llama",
// "mistral" and "qwen2" ("unknown model configuration"), an unknown rope_scaling, activation or
// quantisation scheme; malformed for a missing or mistyped field, a dimension that is not
// positive or too large, heads that do not divide, or an end id outside the vocabulary.
// Thread-safe.
DecoderConfiguration readDecoderConfiguration(const nlohmann::json &config,
                                              const nlohmann::json &generationConfig);

} // namespace vkl::lm
