#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The safetensors container: an unsigned 64-bit little-endian header length, a JSON header
// naming each tensor's element type, shape and byte range, then the data.
namespace vkl::lm {

// The element types a decoder snapshot may store; U32 holds packed quantised weights.
enum class ElementType { f32, f16, bf16, u32 };
// "F32", "F16", "BF16", "U32".
const char *elementTypeName(ElementType type);
size_t elementSize(ElementType type);

// One tensor of a file; `begin` and `end` are byte offsets from the start of the file.
struct TensorRecord {
  std::string name;
  ElementType type = ElementType::f32;
  std::vector<int64_t> shape;
  uint64_t begin = 0;
  uint64_t end = 0;
  bool operator==(const TensorRecord &) const = default;
};

// Header lengths past this are refused before anything is read from them.
inline constexpr uint64_t kMaxSafetensorsHeaderBytes = 100ull << 20;
inline constexpr size_t kMaxTensorRank = 8;

// The tensors of the file whose bytes are `file` (all of it: ranges are checked against its
// size), sorted by offset. `fileName` names the file in errors. Throws DecoderLoadError
// (malformed) for a header length past the file or the limit, JSON that does not parse or is not
// an object of tensor records, a shape or range that does not fit (element size times shape,
// overflow-checked), ranges that overlap or leave the file, and (unsupported) an element type
// other than the four above. Thread-safe.
std::vector<TensorRecord> parseSafetensors(std::span<const uint8_t> file,
                                           std::string_view fileName);

} // namespace vkl::lm
