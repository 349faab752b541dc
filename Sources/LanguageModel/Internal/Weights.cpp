/*
 * Opens the safetensors shards named by an index and hands out their weights as matrices and float
 * vectors. The constructor maps each shard, parses its header and ties every mapped tensor name to
 * a shard and a record, so later lookups touch no JSON. Matrix and vector requests check element
 * type and shape against that record before taking a pointer to the data. A Matrix owns nothing:
 * its pointers lead into the mapped shards or the aligned copies, so the SnapshotWeights that made
 * it must outlive it. Rows are converted to floats only when asked for.
 */
#include "LanguageModel/Internal/Weights.hpp"

#include "LanguageModel/DecoderLoadError.hpp"
#include "MLRuntime/Float16.hpp"
#include "JSON/JSONFields.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vkl::lm {
namespace {

using Kind = DecoderLoadError::Kind;

std::string shapeText(const std::vector<int64_t> &shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i)
    text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

float bf16ToFloat(uint16_t bits) {
  // A BF16 value is the upper half of an F32, so zero low bits complete it exactly: 0x3F80 becomes
  // 0x3F800000, which is 1.0.
  const uint32_t wide = static_cast<uint32_t>(bits) << 16;
  float value;
  std::memcpy(&value, &wide, 4);
  return value;
}

// Element `i` of a float tensor of type `type`.
float floatAt(const void *data, ElementType type, int64_t i) {
  switch (type) {
  case ElementType::f32:
    return static_cast<const float *>(data)[i];
  case ElementType::f16:
    return mlrt::halfToFloat(static_cast<const uint16_t *>(data)[i]);
  case ElementType::bf16:
    return bf16ToFloat(static_cast<const uint16_t *>(data)[i]);
  // U32 words hold packed codes, not numbers. The floats method refuses that type before its data
  // can reach this function.
  case ElementType::u32:
    break;
  }
  return 0;
}

// A shard name stays inside the folder: a plain file name.
bool safeShardName(const std::string &name) {
  // An embedded NUL is refused because a C string file call would stop reading the name there. The
  // ".." test covers the whole name, so "a..b" is refused as well.
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

// Row `r` of a quantised matrix: scale * code + bias per group, codes packed from the low bits.
template <int Bits>
void codesToFloats(const Matrix &m, int64_t r, const uint32_t *words, float *out) {
  // With 4 bits a word holds 8 codes and the mask is 0xF; with 8 bits it holds 4 codes and the
  // mask is 0xFF.
  constexpr int kPerWord = 32 / Bits;
  constexpr uint32_t kMask = (1u << Bits) - 1;
  // The group size must divide the column count, which SnapshotWeights::matrix checks, and be a
  // multiple of kPerWord. A group of 64 takes 8 words at 4 bits and 16 at 8 bits.
  const int64_t groups = m.cols / m.groupSize, wordsPerGroup = m.groupSize / kPerWord;
  for (int64_t g = 0; g < groups; ++g) {
    // Scales and biases are indexed from the start of the matrix, while words already points at
    // row r. With 2 groups per row, group 1 of row 3 uses entry 3 * 2 + 1 = 7.
    const float scale = floatAt(m.scales, m.scaleType, r * groups + g);
    const float bias = floatAt(m.biases, m.scaleType, r * groups + g);
    for (int64_t w = g * wordsPerGroup; w < (g + 1) * wordsPerGroup; ++w) {
      const uint32_t word = words[w];
      // For 4-bit codes a word ending in 0xA3 yields 3, then 10; with scale 0.5 and bias -1 these
      // become 0.5 and 4.
      for (int j = 0; j < kPerWord; ++j)
        out[w * kPerWord + j] = scale * static_cast<float>((word >> (j * Bits)) & kMask) + bias;
    }
  }
}

#if defined(__x86_64__)
// The processor's own conversion where it has one; both are exact, so they agree.
__attribute__((target("avx2,f16c"))) void halvesToFloatsF16C(const uint16_t *h, float *out,
                                                             int64_t n) {
  int64_t i = 0;
  // Rows are only sure to be aligned to 2 bytes, hence the unaligned load and store. Of 20 values,
  // two passes here convert 16 and the loop below the last 4.
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i,
                     _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h + i))));
  for (; i < n; ++i)
    out[i] = mlrt::halfToFloat(h[i]);
}

#endif

void halvesToFloats(const uint16_t *h, float *out, int64_t n) {
#if defined(__x86_64__)
  // The test runs once, on the first call, and the language makes that initialisation safe when
  // several threads read rows together. F16C has its own CPUID bit, so AVX2 alone does not prove
  // that the conversion instruction exists.
  static const bool f16c = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __builtin_cpu_supports("avx2") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) &&
           (ecx & bit_F16C) != 0;
  }();
  if (f16c) {
    halvesToFloatsF16C(h, out, n);
    return;
  }
#endif
  for (int64_t i = 0; i < n; ++i)
    out[i] = mlrt::halfToFloat(h[i]);
}

} // namespace

size_t Matrix::rowBytes() const {
  switch (format) {
  case MatrixFormat::f32:
    return static_cast<size_t>(cols) * 4;
  case MatrixFormat::f16:
  case MatrixFormat::bf16:
    return static_cast<size_t>(cols) * 2;
  case MatrixFormat::q4:
    // Two codes share a byte, so 4096 columns take 2048 bytes.
    return static_cast<size_t>(cols) / 2;
  case MatrixFormat::q8:
    return static_cast<size_t>(cols);
  }
  return 0;
}

void Matrix::row(int64_t r, float *out) const {
  // Rows follow each other without padding: with 10 F16 columns, row 3 starts at byte 60. The row
  // number is not checked against rows.
  const auto *bytes = static_cast<const uint8_t *>(data) + static_cast<size_t>(r) * rowBytes();
  switch (format) {
  case MatrixFormat::f32:
    std::memcpy(out, bytes, rowBytes());
    return;
  case MatrixFormat::f16:
    halvesToFloats(reinterpret_cast<const uint16_t *>(bytes), out, cols);
    return;
  case MatrixFormat::bf16: {
    const auto *h = reinterpret_cast<const uint16_t *>(bytes);
    for (int64_t c = 0; c < cols; ++c)
      out[c] = bf16ToFloat(h[c]);
    return;
  }
  case MatrixFormat::q4:
    // The matrix and the row number go along with the row's bytes because scales and biases are
    // found by row.
    codesToFloats<4>(*this, r, reinterpret_cast<const uint32_t *>(bytes), out);
    return;
  case MatrixFormat::q8:
    codesToFloats<8>(*this, r, reinterpret_cast<const uint32_t *>(bytes), out);
    return;
  }
}

SnapshotWeights::SnapshotWeights(const std::filesystem::path &folder, const nlohmann::json &index) {
  std::map<std::string, size_t> shardIndex;
  // The names are copied out first so that the try block covers only the reading of the index;
  // errors from opening or parsing a shard keep their own kind and message.
  std::vector<std::pair<std::string, std::string>> mapped;
  try {
    const nlohmann::json &weightMap = json::objectField(index, "weight_map");
    for (const auto &[name, shard] : weightMap.items())
      mapped.emplace_back(name, json::stringValue(shard, "weight_map." + name));
  } catch (const nlohmann::json::exception &e) {
    throw DecoderLoadError(Kind::malformed,
                           std::string("model.safetensors.index.json: ") + e.what());
  }
  for (const auto &[name, shard] : mapped) {
    if (!safeShardName(shard))
      throw DecoderLoadError(Kind::malformed, "model.safetensors.index.json: shard '" + shard +
                                                  "' of tensor '" + name +
                                                  "' is not a file name in the snapshot folder");
    if (shardIndex.count(shard))
      continue;
    // The position is noted before the shard is appended, so it equals the index of the new
    // element. Tensors in shards a, b, a open two files, with a at 0 and b at 1.
    shardIndex[shard] = shards_.size();
    shards_.emplace_back(folder / shard);
  }
  // Each shard's header is parsed once; the index decides which shard holds a tensor.
  std::vector<std::map<std::string, TensorRecord>> contents(shards_.size());
  for (const auto &[shard, i] : shardIndex)
    for (TensorRecord &record : parseSafetensors(shards_[i].bytes(), shard))
      contents[i].emplace(record.name, std::move(record));
  // Only names in the index become visible: a tensor that a shard holds but the index omits is not
  // found by contains.
  for (const auto &[name, shard] : mapped) {
    const size_t i = shardIndex.at(shard);
    const auto found = contents[i].find(name);
    if (found == contents[i].end())
      throw DecoderLoadError(Kind::mismatch,
                             shard + ": tensor '" + name + "' named by the index is missing");
    tensors_.emplace(name, std::pair{i, found->second});
  }
}

bool SnapshotWeights::contains(const std::string &name) const { return tensors_.count(name) > 0; }

const TensorRecord &SnapshotWeights::record(const std::string &name) const {
  const auto found = tensors_.find(name);
  if (found == tensors_.end())
    throw DecoderLoadError(Kind::mismatch, "tensor '" + name + "' is missing");
  return found->second.second;
}

const uint8_t *SnapshotWeights::dataOf(const TensorRecord &record) {
  // The shard comes from a lookup by name, so the record must be one that tensors_ holds.
  const auto &[shard, _] = tensors_.at(record.name);
  const uint8_t *data = shards_[shard].bytes().data() + record.begin;
  // A header can place a tensor at any byte offset, and reading floats or words through a
  // misaligned pointer is undefined behaviour.
  if (reinterpret_cast<uintptr_t>(data) % elementSize(record.type) == 0)
    return data;
  // The size is rounded up to whole words, so 10 bytes take 3. Word storage is aligned enough for
  // all four element types, and a list leaves earlier copies in place when it grows, which keeps
  // pointers already handed out valid.
  std::vector<uint32_t> &copy = aligned_.emplace_back((record.end - record.begin + 3) / 4);
  std::memcpy(copy.data(), data, record.end - record.begin);
  return reinterpret_cast<const uint8_t *>(copy.data());
}

const uint8_t *SnapshotWeights::floats(const std::string &name, const std::vector<int64_t> &shape,
                                       ElementType &type) {
  const TensorRecord &r = record(name);
  if (r.type == ElementType::u32)
    throw DecoderLoadError(Kind::mismatch, "tensor '" + name +
                                               "': element type U32 holds quantised codes, "
                                               "expected F32, F16 or BF16");
  // Rank counts too: a [1, 8] tensor does not pass for [8].
  if (r.shape != shape)
    throw DecoderLoadError(Kind::mismatch, "tensor '" + name + "': shape " + shapeText(r.shape) +
                                               ", expected " + shapeText(shape));
  type = r.type;
  return dataOf(r);
}

Matrix SnapshotWeights::matrix(const std::string &name, int64_t rows, int64_t cols,
                               const std::optional<Quantization> &quantization) {
  // The name "a.b.weight" gives the stem "a.b", to which ".scales" and ".biases" are added.
  const std::string stem = name.substr(0, name.rfind('.'));
  Matrix m;
  m.rows = rows;
  m.cols = cols;
  // A quantised model may leave some matrices unquantised; the missing scales tensor is what tells
  // them apart, and such a matrix is read in its stored float type.
  if (!quantization || !contains(stem + ".scales")) {
    ElementType type;
    m.data = floats(name, {rows, cols}, type);
    m.format = type == ElementType::f32   ? MatrixFormat::f32
               : type == ElementType::f16 ? MatrixFormat::f16
                                          : MatrixFormat::bf16;
    return m;
  }
  const int64_t group = quantization->groupSize;
  if (cols % group != 0)
    throw DecoderLoadError(Kind::mismatch, "tensor '" + name + "': " + std::to_string(cols) +
                                               " columns do not split into groups of " +
                                               std::to_string(group));
  const TensorRecord &w = record(name);
  // The stored width counts 32-bit words: 4096 columns become 512 words at 4 bits and 1024 at 8
  // bits.
  const std::vector<int64_t> packed = {rows, cols * quantization->bits / 32};
  if (w.type != ElementType::u32 || w.shape != packed)
    throw DecoderLoadError(Kind::mismatch, "tensor '" + name + "': " + elementTypeName(w.type) +
                                               " " + shapeText(w.shape) + ", expected U32 " +
                                               shapeText(packed));
  m.format = quantization->bits == 4 ? MatrixFormat::q4 : MatrixFormat::q8;
  m.groupSize = group;
  m.data = dataOf(w);
  ElementType biasType;
  m.scales = floats(stem + ".scales", {rows, cols / group}, m.scaleType);
  m.biases = floats(stem + ".biases", {rows, cols / group}, biasType);
  // Matrix keeps a single scaleType, with which codesToFloats reads both arrays, so biases of
  // another type would be misread.
  if (biasType != m.scaleType)
    throw DecoderLoadError(Kind::mismatch, "tensor '" + stem + ".biases': element type " +
                                               elementTypeName(biasType) + ", expected " +
                                               elementTypeName(m.scaleType) + " as its scales");
  return m;
}

// Every value is converted into an owned array, so unlike a Matrix the result does not depend on
// this object's lifetime.
std::vector<float> SnapshotWeights::vector(const std::string &name, int64_t size) {
  ElementType type;
  const uint8_t *data = floats(name, {size}, type);
  std::vector<float> values(static_cast<size_t>(size));
  for (int64_t i = 0; i < size; ++i)
    values[static_cast<size_t>(i)] = floatAt(data, type, i);
  return values;
}

} // namespace vkl::lm
