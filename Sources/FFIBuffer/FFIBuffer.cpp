/*
 * Builds and parses the big-endian payloads that cross the C interface, and allocates the blocks
 * handed to the host. FFIWriter appends fields to one byte vector, and emit() copies it into a
 * malloc'ed block behind a length prefix. FFIReader walks its own copy of the bytes with one
 * offset; fields carry no tags, so reads must follow the order of the writes. When take() runs
 * short it moves the offset to the end, so the reads after it give zero or empty values too.
 */
#include "FFIBuffer/FFIBuffer.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "PlatformSupport/UTF8.hpp"

namespace vkl {
namespace {

constexpr std::size_t kPrefixBytes = 4;

// Puts the highest byte first: value 258 with width 4 gives 00 00 01 02.
void putBigEndian(std::vector<std::uint8_t> &out, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint64_t getBigEndian(const std::uint8_t *p, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i)
    value = (value << 8) | p[i];
  return value;
}

} // namespace

char *ffiEmit(std::span<const std::uint8_t> payload) {
  // Tested before the size is narrowed to 32 bits, so the prefix equals the number of bytes that
  // follow.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max())
    return nullptr;
  // Uses malloc because ffiFree() releases the block with free(), which new[] would not match.
  auto *block = static_cast<std::uint8_t *>(std::malloc(payload.size() + kPrefixBytes));
  if (block == nullptr)
    return nullptr;
  const auto n = static_cast<std::uint32_t>(payload.size());
  block[0] = static_cast<std::uint8_t>(n >> 24);
  block[1] = static_cast<std::uint8_t>(n >> 16);
  block[2] = static_cast<std::uint8_t>(n >> 8);
  block[3] = static_cast<std::uint8_t>(n);
  // An empty span may hold a null pointer, which memcpy must not be given.
  if (!payload.empty())
    std::memcpy(block + kPrefixBytes, payload.data(), payload.size());
  return reinterpret_cast<char *>(block);
}

char *ffiCString(std::string_view text) {
  auto *block = static_cast<char *>(std::malloc(text.size() + 1));
  if (block == nullptr)
    return nullptr;
  if (!text.empty())
    std::memcpy(block, text.data(), text.size());
  block[text.size()] = '\0';
  return block;
}

void ffiFree(void *block) { std::free(block); }

void FFIWriter::u32(std::int64_t value) {
  putBigEndian(bytes, static_cast<std::uint64_t>(value) & 0xFFFFFFFFu, 4);
}

void FFIWriter::u64(std::uint64_t value) { putBigEndian(bytes, value, 8); }

void FFIWriter::f32(float value) { putBigEndian(bytes, std::bit_cast<std::uint32_t>(value), 4); }

void FFIWriter::f64(double value) { putBigEndian(bytes, std::bit_cast<std::uint64_t>(value), 8); }

void FFIWriter::f32Array(std::span<const float> values) {
  u32(static_cast<std::int64_t>(values.size()));
  bytes.reserve(bytes.size() + 4 * values.size());
  for (const float v : values)
    f32(v);
}

void FFIWriter::string(std::string_view text) {
  u32(static_cast<std::int64_t>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
}

void FFIWriter::raw(std::span<const std::uint8_t> data) {
  bytes.insert(bytes.end(), data.begin(), data.end());
}

char *FFIWriter::emit() const { return ffiEmit(bytes); }

FFIReader::FFIReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

FFIReader::FFIReader(const std::uint8_t *data, std::int32_t length) {
  if (data != nullptr && length > 0)
    bytes_.assign(data, data + length);
}

FFIReader FFIReader::lengthPrefixed(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < kPrefixBytes)
    return FFIReader();
  const std::uint64_t claimed = getBigEndian(buffer.data(), 4);
  const std::uint64_t available = buffer.size() - kPrefixBytes;
  // The smaller of the two: a 10-byte buffer whose prefix claims 100 yields 6 bytes.
  const auto n = static_cast<std::size_t>(claimed < available ? claimed : available);
  return FFIReader(
      std::vector<std::uint8_t>(buffer.begin() + kPrefixBytes, buffer.begin() + kPrefixBytes + n));
}

const std::uint8_t *FFIReader::take(std::uint64_t n) {
  // Compares n with what is left rather than adding it to the offset, so a huge n cannot wrap. The
  // pointer returned leads into bytes_, so it holds only while that vector is unchanged.
  if (n > remaining()) {
    offset_ = bytes_.size();
    return nullptr;
  }
  const std::uint8_t *p = bytes_.data() + offset_;
  offset_ += static_cast<std::size_t>(n);
  return p;
}

std::int64_t FFIReader::u32() {
  const std::uint8_t *p = take(4);
  return p ? static_cast<std::int64_t>(getBigEndian(p, 4)) : 0;
}

std::uint64_t FFIReader::u64() {
  const std::uint8_t *p = take(8);
  return p ? getBigEndian(p, 8) : 0;
}

float FFIReader::f32() {
  const std::uint8_t *p = take(4);
  return p ? std::bit_cast<float>(static_cast<std::uint32_t>(getBigEndian(p, 4))) : 0.0f;
}

double FFIReader::f64() {
  const std::uint8_t *p = take(8);
  return p ? std::bit_cast<double>(getBigEndian(p, 8)) : 0.0;
}

std::vector<float> FFIReader::f32Array() {
  // A cut-off count reads as 0 and gives an empty array. The count is below 2^32, so 4 × count
  // cannot wrap in 64 bits.
  const auto count = static_cast<std::uint64_t>(u32());
  // The count is checked against what is left before anything is allocated; a short array
  // leaves its bytes unread.
  if (count == 0 || 4 * count > remaining())
    return {};
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i)
    values.push_back(f32());
  return values;
}

std::string FFIReader::string() {
  const auto count = static_cast<std::uint64_t>(u32());
  if (count == 0)
    return {};
  const std::uint8_t *p = take(count);
  if (p == nullptr)
    return {};
  return repairUTF8(std::string_view(reinterpret_cast<const char *>(p), count));
}

std::vector<std::uint8_t> FFIReader::blob() {
  const auto count = static_cast<std::uint64_t>(u32());
  if (count == 0)
    return {};
  const std::uint8_t *p = take(count);
  if (p == nullptr)
    return {};
  return std::vector<std::uint8_t>(p, p + count);
}

std::vector<std::string> FFIReader::strings() {
  const auto count = static_cast<std::uint64_t>(u32());
  if (count == 0)
    return {};
  std::vector<std::string> out;
  // Bounding the count by the bytes left also bounds the reserve and the loop. A count of 3 with 5
  // bytes left, holding length 1 and one letter, gives that letter and two empty texts.
  if (count <= remaining()) {
    out.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i)
      out.push_back(string());
    return out;
  }
  // Each string takes at least its 4-byte count, so no buffer holds this many: keep the strings
  // that are wholly present and pad nothing.
  while (remaining() >= 4) {
    // Peeked without moving the offset, so a string that is cut off is dropped rather than added
    // as an empty text.
    const std::uint64_t length = getBigEndian(bytes_.data() + offset_, 4);
    if (length > remaining() - 4)
      break;
    out.push_back(string());
  }
  offset_ = bytes_.size();
  return out;
}

} // namespace vkl
