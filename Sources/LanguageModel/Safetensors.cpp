/*
 * Reads the header of a safetensors file and returns one checked record per tensor, sorted by
 * position in the file. The parser takes the header length, then the JSON, and has each entry
 * turned into a record whose offsets count from the start of the file. Lengths, shapes and offsets
 * are checked against the file size before use, so a returned range lies inside the given bytes
 * and fits its shape. The element type table serves both the parser and the two lookup functions.
 */
#include "LanguageModel/Safetensors.hpp"

#include "LanguageModel/DecoderLoadError.hpp"
#include "JSON/JSONFields.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace vkl::lm {
namespace {

struct ElementTypeRow {
  ElementType type;
  const char *name;
  size_t size;
};
// The rows must stand in the order of the enum, because the lookups below use the enum value as
// the index.
constexpr std::array kElementTypes = {
    ElementTypeRow{ElementType::f32, "F32", 4},
    ElementTypeRow{ElementType::f16, "F16", 2},
    ElementTypeRow{ElementType::bf16, "BF16", 2},
    ElementTypeRow{ElementType::u32, "U32", 4},
};
// This catches a missing or surplus row, not a wrong order, and relies on u32 being the last
// enumerator.
static_assert(kElementTypes.size() == static_cast<size_t>(ElementType::u32) + 1);

constexpr uint64_t kLengthBytes = 8;

[[noreturn]] void malformed(std::string_view fileName, const std::string &what) {
  throw DecoderLoadError(DecoderLoadError::Kind::malformed, std::string(fileName) + ": " + what);
}

// a * b, or false when it does not fit in 64 bits.
bool multiply(uint64_t a, uint64_t b, uint64_t &out) { return !__builtin_mul_overflow(a, b, &out); }

TensorRecord readRecord(const std::string &name, const nlohmann::json &entry,
                        std::string_view fileName, uint64_t dataBegin, uint64_t dataSize) {
  const std::string where = "tensor '" + name + "'";
  TensorRecord record;
  record.name = name;
  try {
    const std::string dtype = json::stringField(entry, "dtype");
    const auto row = std::find_if(kElementTypes.begin(), kElementTypes.end(),
                                  [&](const ElementTypeRow &r) { return dtype == r.name; });
    if (row == kElementTypes.end())
      throw DecoderLoadError(DecoderLoadError::Kind::unsupported,
                             std::string(fileName) + ": " + where + ": element type '" + dtype +
                                 "' is not supported (F32, F16, BF16 or U32)");
    record.type = row->type;
    // The rank is checked on the JSON array itself, before its numbers are copied into a vector.
    if (json::arrayField(entry, "shape").size() > kMaxTensorRank)
      malformed(fileName, where + ": rank past " + std::to_string(kMaxTensorRank));
    record.shape = json::integerArrayField(entry, "shape");
    const std::vector<int64_t> offsets = json::integerArrayField(entry, "data_offsets");
    if (offsets.size() != 2)
      malformed(fileName, where + ": data_offsets must hold two numbers");
    // The count starts at the element size and is multiplied by each dimension: F16 with shape [3,
    // 4] gives 2 * 3 * 4 = 24. An empty shape leaves one element, a zero dimension gives 0 bytes,
    // and an overflow is caught at the step where it happens.
    uint64_t bytes = row->size;
    for (int64_t d : record.shape)
      if (d < 0 || !multiply(bytes, static_cast<uint64_t>(d), bytes))
        malformed(fileName, where + ": shape does not fit");
    // The order of the tests matters: once the first is known not to be negative and the second
    // not to be smaller, the cast to unsigned cannot change the value.
    if (offsets[0] < 0 || offsets[1] < offsets[0] || static_cast<uint64_t>(offsets[1]) > dataSize)
      malformed(fileName, where + ": data_offsets [" + std::to_string(offsets[0]) + ", " +
                              std::to_string(offsets[1]) + "] lie outside the " +
                              std::to_string(dataSize) + " data bytes");
    if (static_cast<uint64_t>(offsets[1] - offsets[0]) != bytes)
      malformed(fileName, where + ": " + std::to_string(offsets[1] - offsets[0]) +
                              " bytes, expected " + std::to_string(bytes) + " for its shape");
    // The header counts offsets from the end of the JSON; adding dataBegin lets callers index the
    // whole file directly.
    record.begin = dataBegin + static_cast<uint64_t>(offsets[0]);
    record.end = dataBegin + static_cast<uint64_t>(offsets[1]);
  } catch (const nlohmann::json::exception &e) {
    malformed(fileName, where + ": " + e.what());
  }
  return record;
}

} // namespace

const char *elementTypeName(ElementType type) {
  return kElementTypes[static_cast<size_t>(type)].name;
}

size_t elementSize(ElementType type) { return kElementTypes[static_cast<size_t>(type)].size; }

std::vector<TensorRecord> parseSafetensors(std::span<const uint8_t> file,
                                           std::string_view fileName) {
  // This also keeps the subtraction of kLengthBytes further down from wrapping below zero.
  if (file.size() < kLengthBytes)
    malformed(fileName, "shorter than its 8-byte header length");
  // The length is stored low byte first, and building it by shifts works on any host: bytes 0x10,
  // 0x01 and six zeros give 0x110, or 272.
  uint64_t headerBytes = 0;
  for (size_t i = 0; i < kLengthBytes; ++i)
    headerBytes |= static_cast<uint64_t>(file[i]) << (8 * i);
  // The length is compared with what remains of the file, not added to 8 first, since a huge value
  // could wrap in that sum.
  if (headerBytes > kMaxSafetensorsHeaderBytes || headerBytes > file.size() - kLengthBytes)
    malformed(fileName,
              "header length " + std::to_string(headerBytes) + " passes the " +
                  (headerBytes > kMaxSafetensorsHeaderBytes ? "100 MiB limit" : "end of the file"));
  const auto *text = file.data() + kLengthBytes;
  nlohmann::json header;
  try {
    header = nlohmann::json::parse(text, text + headerBytes);
  } catch (const nlohmann::json::exception &e) {
    malformed(fileName, std::string("header JSON: ") + e.what());
  }
  if (!header.is_object())
    malformed(fileName, "header is not a JSON object");
  const uint64_t dataBegin = kLengthBytes + headerBytes;
  const uint64_t dataSize = file.size() - dataBegin;
  std::vector<TensorRecord> records;
  for (const auto &[name, entry] : header.items()) {
    // This reserved key carries free-form notes and describes no tensor.
    if (name == "__metadata__") {
      if (!entry.is_object())
        malformed(fileName, "__metadata__ is not an object");
      continue;
    }
    records.push_back(readRecord(name, entry, fileName, dataBegin, dataSize));
  }
  std::sort(records.begin(), records.end(), [](const TensorRecord &a, const TensorRecord &b) {
    // Ties on the start are broken by the end so that an empty tensor comes first: [0, 0] before
    // [0, 8] passes the overlap test below, while the other order would fail it.
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  // In sorted order it is enough to compare neighbours. Ranges that only touch, such as [0, 24]
  // and [24, 32], pass because the end is exclusive.
  for (size_t i = 1; i < records.size(); ++i)
    if (records[i].begin < records[i - 1].end)
      malformed(fileName,
                "tensors '" + records[i - 1].name + "' and '" + records[i].name + "' overlap");
  return records;
}

} // namespace vkl::lm
