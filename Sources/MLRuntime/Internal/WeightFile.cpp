/*
 * Reads weight tensors out of memory-mapped blob files. BlobLoader takes a path and an offset,
 * confines the path to the model folder, finds the file's WeightFile in its cache or opens it, and
 * asks blob() for the record at that offset. The record's type code and byte size must match the
 * declared type before convert() runs, because convert() relies on that size check for its bounds.
 * Float32 data that is suitably aligned is used straight from the mapping, which the tensor then
 * co-owns; other data is decoded into new buffers.
 */
#include "MLRuntime/Internal/WeightFile.hpp"

#include "MLRuntime/Float16.hpp"
#include "MLRuntime/ModelError.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vkl::mlrt {

namespace {

constexpr uint64_t kHeaderBytes = 64;
constexpr uint64_t kMetadataBytes = 64;
constexpr uint32_t kStorageVersion = 2;
constexpr uint32_t kSentinel = 0xDEADBEEFu;

// Builds the value byte by byte, so `p` needs no alignment and the host's byte order does not
// matter: EF BE AD DE gives 0xDEADBEEF.
uint32_t readU32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t readU64(const uint8_t *p) { return uint64_t(readU32(p)) | uint64_t(readU32(p + 4)) << 32; }

} // namespace

std::shared_ptr<const WeightFile> WeightFile::open(const std::filesystem::path &path,
                                                   const std::string &displayName) {
  // Without blocking: a FIFO is refused below instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    throw ModelError(ModelError::Kind::io,
                     "cannot open weight file " + displayName + ": " + std::strerror(errno));
  // The check goes through the open descriptor and not the path, so the file examined is the one
  // that gets mapped, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw ModelError(ModelError::Kind::io, "weight file " + displayName + " is not a regular file");
  }
  std::shared_ptr<WeightFile> file(new WeightFile());
  file->name_ = displayName;
  file->size_ = static_cast<uint64_t>(st.st_size);
  // Must come before mmap, which refuses a length of zero, and before the version is read from
  // bytes 4 to 7.
  if (file->size_ < kHeaderBytes) {
    ::close(fd);
    throw ModelError(ModelError::Kind::invalidModel, "weight file " + displayName + " is " +
                                                         std::to_string(file->size_) +
                                                         " bytes, shorter than its 64-byte header");
  }
  // A mapping outlives its descriptor, so the descriptor is closed right after, whether or not
  // mmap succeeded.
  void *map = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED)
    throw ModelError(ModelError::Kind::io,
                     "cannot map weight file " + displayName + ": " + std::strerror(errno));
  // Stored before the version check, so that a throw there destroys `file` and its destructor
  // unmaps.
  file->base_ = static_cast<const uint8_t *>(map);
  const uint32_t version = readU32(file->base_ + 4);
  if (version != kStorageVersion)
    throw ModelError(ModelError::Kind::invalidModel, "weight file " + displayName +
                                                         " has storage version " +
                                                         std::to_string(version) + ", expected 2");
  return file;
}

WeightFile::~WeightFile() {
  // Null when open() threw before a mapping existed.
  if (base_)
    ::munmap(const_cast<uint8_t *>(base_), size_);
}

WeightFile::Blob WeightFile::blob(uint64_t metadataOffset) const {
  const std::string at = "weight file " + name_ + " offset " + std::to_string(metadataOffset);
  // Subtracting instead of adding keeps a huge offset from wrapping around, and the middle test
  // keeps the difference from going below zero. In a 200-byte file offset 136 leaves exactly 64
  // bytes and passes; offset 137 leaves 63 and is refused.
  if (metadataOffset < kHeaderBytes || metadataOffset > size_ ||
      size_ - metadataOffset < kMetadataBytes)
    throw ModelError(ModelError::Kind::invalidModel, at + ": no blob record there (the file is " +
                                                         std::to_string(size_) + " bytes)");
  const uint8_t *record = base_ + metadataOffset;
  const uint32_t sentinel = readU32(record);
  if (sentinel != kSentinel) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", sentinel);
    throw ModelError(ModelError::Kind::invalidModel,
                     at + ": invalid sentinel " + hex + " in blob metadata, expected 0xDEADBEEF");
  }
  Blob b;
  // The record holds the sentinel at 0, the type code at 4, the data size at 8 and the data offset
  // at 16. That offset counts from the start of the file, not from the record.
  b.dataTypeCode = readU32(record + 4);
  b.sizeInBytes = readU64(record + 8);
  const uint64_t dataOffset = readU64(record + 16);
  // Free of wrap-around like the test above: in a 200-byte file, data offset 192 with size 8 fits
  // and size 9 does not.
  if (dataOffset > size_ || b.sizeInBytes > size_ - dataOffset)
    throw ModelError(ModelError::Kind::invalidModel,
                     at + ": data of " + std::to_string(b.sizeInBytes) + " bytes at offset " +
                         std::to_string(dataOffset) + " runs past the end of the file (" +
                         std::to_string(size_) + " bytes)");
  // Points into the mapping, so it is valid only while this WeightFile lives.
  b.data = base_ + dataOffset;
  return b;
}

// ---- BLOBFILE values ----

namespace {

using mil::DType;

constexpr std::string_view kModelPathPrefix = "@model_path/";

ModelError error(ModelError::Kind kind, const std::string &message) {
  return ModelError(kind, message);
}

struct BlobType {
  DType dtype;
  uint32_t code;
};
// The weight blob format's data-type codes for the dtypes it can hold.
constexpr std::array<BlobType, 15> kBlobTypes = {{
    {DType::fp16, 1},
    {DType::fp32, 2},
    {DType::uint8, 3},
    {DType::int8, 4},
    {DType::bf16, 5},
    {DType::int16, 6},
    {DType::uint16, 7},
    {DType::int4, 8},
    {DType::uint1, 9},
    {DType::uint2, 10},
    {DType::uint4, 11},
    {DType::uint3, 12},
    {DType::uint6, 13},
    {DType::int32, 14},
    {DType::uint32, 15},
}};

uint32_t blobCode(DType t) {
  for (const auto &row : kBlobTypes)
    if (row.dtype == t)
      return row.code;
  // The table's codes start at 1, which leaves 0 to mean that the dtype has no code.
  return 0;
}

} // namespace

Tensor BlobLoader::operator()(const std::string &path, uint64_t offset, const mil::Type &type) {
  const std::string ref = "weight '" + path + "' offset " + std::to_string(offset);
  // With position 0, rfind tries only the start of the string, so this is a prefix test.
  if (path.rfind(kModelPathPrefix, 0) != 0)
    throw error(ModelError::Kind::unsupported,
                ref + ": paths outside @model_path are not supported");
  const std::filesystem::path relative(path.substr(kModelPathPrefix.size()));
  // Whole components are compared, so a file named a..b passes. An absolute rest, as in
  // "@model_path//x", has to be refused because `folder_ / relative` would drop the folder.
  for (const auto &part : relative)
    if (part == ".." || relative.is_absolute())
      throw error(ModelError::Kind::invalidModel, ref + ": the path leaves the model folder");
  if (!type.isStaticShape())
    throw error(ModelError::Kind::invalidModel,
                ref + ": type " + type.text() + " has an open dimension");
  const uint32_t code = blobCode(type.dtype);
  if (code == 0)
    throw error(ModelError::Kind::unsupported, ref + ": weights of type " +
                                                   std::string(mil::dtypeName(type.dtype)) +
                                                   " are not supported");
  // Creates a null entry for a new path. If open() throws, the entry stays null and the next call
  // for that path tries again.
  auto &file = files_[relative.string()];
  if (!file)
    file = WeightFile::open(folder_ / relative, relative.string());
  const WeightFile::Blob blob = file->blob(offset);
  if (blob.dataTypeCode != code)
    throw error(ModelError::Kind::invalidModel, ref + ": blob data type code " +
                                                    std::to_string(blob.dataTypeCode) +
                                                    ", the program declares " + type.text() +
                                                    " (code " + std::to_string(code) + ")");
  Shape shape;
  for (const auto &d : type.shape)
    shape.push_back(d.size);
  const int64_t n = shapeCount(shape);
  const int bits = mil::dtypeBits(type.dtype);
  // Elements are packed without gaps, so only the total is rounded up to whole bytes: five 3-bit
  // values take 15 bits, and (15 + 7) / 8 = 2 bytes.
  const uint64_t expected = (static_cast<uint64_t>(n) * static_cast<uint64_t>(bits) + 7) / 8;
  if (blob.sizeInBytes != expected)
    throw error(ModelError::Kind::invalidModel,
                ref + ": blob holds " + std::to_string(blob.sizeInBytes) + " bytes, " +
                    type.text() + " needs " + std::to_string(expected));
  return convert(blob, type.dtype, shape, n, file, ref);
}

Tensor BlobLoader::convert(const WeightFile::Blob &blob, DType dtype, const Shape &shape, int64_t n,
                           const std::shared_ptr<const WeightFile> &file, const std::string &ref) {
  const uint8_t *p = blob.data;
  if (dtype == DType::fp32) {
    Tensor t;
    t.dtype = dtype;
    t.shape = shape;
    // The mapped pages are read-only, so nothing may write through a tensor made here.
    if (reinterpret_cast<uintptr_t>(p) % alignof(float) == 0) {
      // Used in place: the tensor keeps the mapping alive.
      t.f = std::shared_ptr<const float>(file, reinterpret_cast<const float *>(p));
      return t;
    }
    FloatBuffer b = newFloat(dtype, shape);
    std::memcpy(b.data, p, static_cast<size_t>(n) * 4);
    return b.tensor;
  }
  if (dtype == DType::fp16 || dtype == DType::bf16) {
    // A bf16 weight becomes an fp32 tensor, while an fp16 weight keeps its dtype although its
    // elements are stored as floats.
    FloatBuffer b = newFloat(dtype == DType::fp16 ? DType::fp16 : DType::fp32, shape);
    if (dtype == DType::fp16) {
      // Little-endian halves, as uint16_t is where this runs, copied out a chunk at a time since
      // a blob need not start on an even address.
      static_assert(std::endian::native == std::endian::little);
      constexpr int64_t kChunk = 4096;
      uint16_t halves[kChunk];
      // The last chunk may be short: 5000 elements are converted as 4096 and then 904.
      for (int64_t e = 0; e < n; e += kChunk) {
        const int64_t m = std::min(kChunk, n - e);
        std::memcpy(halves, p + 2 * e, static_cast<size_t>(m) * 2);
        convertHalfToFloat(halves, b.data + e, static_cast<size_t>(m));
      }
      return b.tensor;
    }
    for (int64_t e = 0; e < n; ++e) {
      const uint16_t bits = static_cast<uint16_t>(p[2 * e] | p[2 * e + 1] << 8);
      if (dtype == DType::fp16) {
        b.data[e] = halfToFloat(bits);
      } else {
        // A bf16 value is the upper half of a float32, so shifting is an exact widening: 0x3F80
        // becomes 0x3F800000, which is 1.0.
        const uint32_t wide = uint32_t(bits) << 16;
        std::memcpy(&b.data[e], &wide, 4);
      }
    }
    return b.tensor;
  }
  IntBuffer b = newInt(dtype, shape);
  const int bits = mil::dtypeBits(dtype);
  for (int64_t e = 0; e < n; ++e) {
    int64_t v = 0;
    switch (dtype) {
    case DType::uint8:
      v = p[e];
      break;
    case DType::int8:
      v = static_cast<int8_t>(p[e]);
      break;
    case DType::int16:
      // The cast to int16_t restores the sign: bytes FF FF give 0xFFFF, then -1.
      v = static_cast<int16_t>(p[2 * e] | p[2 * e + 1] << 8);
      break;
    case DType::uint16:
      v = p[2 * e] | p[2 * e + 1] << 8;
      break;
    case DType::int32:
    case DType::uint32: {
      uint32_t u;
      std::memcpy(&u, p + 4 * e, 4);
      v = dtype == DType::int32 ? int64_t(static_cast<int32_t>(u)) : int64_t(u);
      // Integer tensors hold int32_t, so a larger uint32 is refused instead of wrapping. The bits
      // 0x80000000 throw as uint32 but pass as int32, where they mean -2147483648.
      if (v > 2147483647)
        throw error(ModelError::Kind::unsupported,
                    ref + ": uint32 value " + std::to_string(v) + " does not fit in 32 bits");
      break;
    }
    default: {
      // Sub-byte types, packed LSB first.
      const uint64_t bit = static_cast<uint64_t>(e) * static_cast<uint64_t>(bits);
      const uint64_t byte = bit / 8;
      uint32_t two = p[byte];
      // The last byte has no successor; without this test the read would run past the blob.
      if (byte + 1 < blob.sizeInBytes)
        two |= uint32_t(p[byte + 1]) << 8;
      v = (two >> (bit % 8)) & ((1u << bits) - 1);
      // Two's complement in four bits: 8 becomes -8 and 15 becomes -1.
      if (dtype == DType::int4 && v >= 8)
        v -= 16;
    }
    }
    b.data[e] = static_cast<int32_t>(v);
  }
  return b.tensor;
}

} // namespace vkl::mlrt
