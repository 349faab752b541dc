#pragma once

#include "LanguageModel/DecoderConfiguration.hpp"
#include "LanguageModel/Internal/MappedFile.hpp"
#include "LanguageModel/Safetensors.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vkl::lm {

enum class MatrixFormat { f32, f16, bf16, q4, q8 };

// A row-major weight matrix read in its stored type (memory-mapped, or copied once when the file
// leaves it misaligned). Quantised rows hold `cols` codes in 32-bit words with one scale and bias
// per group of `groupSize` codes.
struct Matrix {
  MatrixFormat format = MatrixFormat::f32;
  int64_t rows = 0;
  int64_t cols = 0;
  const void *data = nullptr;
  ElementType scaleType = ElementType::f32;
  const void *scales = nullptr;
  const void *biases = nullptr;
  int64_t groupSize = 0;

  // Bytes of weight data one row takes (scales and biases not counted).
  size_t rowBytes() const;
  // Row `r` as floats into `out` (cols values). Thread-safe.
  void row(int64_t r, float *out) const;
};

// The tensors of a snapshot folder: the shards the index's weight map names, each mapped once.
class SnapshotWeights {
public:
  // Throws DecoderLoadError: a shard name that is absolute or holds "/" or "..", a shard that is
  // missing, unreadable or malformed, a mapped tensor that its shard does not hold.
  SnapshotWeights(const std::filesystem::path &folder, const nlohmann::json &index);

  bool contains(const std::string &name) const;
  // The matrix `name` ("….weight", with "….scales" and "….biases" beside it when quantised) of
  // shape [rows, cols]. Throws DecoderLoadError (mismatch) when it is missing or mis-shaped.
  Matrix matrix(const std::string &name, int64_t rows, int64_t cols,
                const std::optional<Quantization> &quantization);
  // The vector `name` of `size` floats, converted to F32.
  std::vector<float> vector(const std::string &name, int64_t size);

private:
  const TensorRecord &record(const std::string &name) const;
  const uint8_t *dataOf(const TensorRecord &record);
  const uint8_t *floats(const std::string &name, const std::vector<int64_t> &shape,
                        ElementType &type);

  std::vector<MappedFile> shards_;
  // Tensor name -> (shard, record).
  std::map<std::string, std::pair<size_t, TensorRecord>> tensors_;
  // Copies of tensors whose bytes the file does not align to their element size.
  std::list<std::vector<uint32_t>> aligned_;
};

} // namespace vkl::lm
