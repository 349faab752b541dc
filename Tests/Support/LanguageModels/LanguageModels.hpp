#pragma once

// Writes tiny decoder snapshots for tests: config.json, generation_config.json,
// model.safetensors.index.json and one or more safetensors shards.
//
//   auto model = vkl::lmwriter::randomDecoder();
//   vkl::lmwriter::writeSnapshot(model, folder, {.type = vkl::lmwriter::WeightType::f16});
//   // model.tensors now hold the values as stored (rounded to F16).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vkl::lmwriter {

struct NamedTensor {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// A decoder as data: both configuration files and its float tensors.
struct TinyDecoder {
  nlohmann::json config;
  nlohmann::json generationConfig;
  std::vector<NamedTensor> tensors;
  // Throws std::out_of_range for a name it does not hold.
  const NamedTensor &tensor(const std::string &name) const;
  NamedTensor &tensor(const std::string &name);
};

struct RandomDecoderOptions {
  std::string modelType = "llama"; // "qwen2" adds q/k/v biases
  uint32_t seed = 1;
  bool tiedEmbeddings = false;
};

// 2 layers, hidden 16, 4 heads of 4, 2 key-value heads, feed-forward 32, vocabulary 64, random
// weights; end id 63, max_position_embeddings 64.
TinyDecoder randomDecoder(const RandomDecoderOptions &options = {});

struct ChainDecoderOptions {
  int32_t vocabulary = 32;
  // successor[i] follows token i; a permutation of 0 … vocabulary - 1. Empty: i + 1 (mod the
  // vocabulary).
  std::vector<int32_t> successor;
  // -1: vocabulary - 1.
  int32_t endId = -1;
};

// Zero layer weights, a one-hot embedding and a permutation head: the greedy reply follows
// successor from the prompt's last token until the end id. Throws std::invalid_argument when
// successor is not a permutation or the end id lies outside the vocabulary.
TinyDecoder chainDecoder(const ChainDecoderOptions &options = {});

enum class WeightType { f32, f16, bf16, q4, q8 };

struct WriteOptions {
  WeightType type = WeightType::f32;
  // The tensors are spread over this many shard files ("model-00001-of-00002.safetensors" …;
  // "model.safetensors" when one).
  int shards = 1;
  // Quantised types: the codes of this many inputs share a scale and a bias (stored F16). The
  // matrices are quantised, the norms and biases stored F16.
  int groupSize = 16;
};

// Writes the snapshot into `folder` (created when missing) and rounds `model.tensors` to the
// values the files hold.
void writeSnapshot(TinyDecoder &model, const std::filesystem::path &folder,
                   const WriteOptions &options = {});

// One tensor of a hand-made safetensors file.
struct RawTensor {
  std::string name;
  std::string dtype;
  std::vector<int64_t> shape;
  std::vector<uint8_t> bytes;
};
// A safetensors file: the header (padded with spaces to a multiple of 8 bytes) and the data.
std::vector<uint8_t> safetensorsBytes(const std::vector<RawTensor> &tensors);

std::vector<uint8_t> readBytes(const std::filesystem::path &path);
void writeBytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes);
nlohmann::json readJSON(const std::filesystem::path &path);
void writeJSON(const std::filesystem::path &path, const nlohmann::json &value);

} // namespace vkl::lmwriter
