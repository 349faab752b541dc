#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Length-prefixed, big-endian byte buffers of the C interface.
namespace vkl {

// Hands `payload` to the host as one malloc'ed block: a big-endian u32 length, then the bytes.
// NULL when the allocation fails or the payload has 2^32 bytes or more (the length field cannot
// describe it). The host frees the block with ffiFree. Thread-safe.
char *ffiEmit(std::span<const std::uint8_t> payload);

// A malloc'ed copy of the text's bytes followed by one 0 byte; NULL when the allocation fails.
// Freed with ffiFree. Thread-safe.
char *ffiCString(std::string_view text);

// free() of a block from ffiEmit or ffiCString; NULL is ignored.
void ffiFree(void *block);

// Writes a payload. Every integer and float is big-endian. Not thread-safe (a value).
struct FFIWriter {
  std::vector<std::uint8_t> bytes;

  // The low 32 bits of `value`: -1 becomes FF FF FF FF, 2^32 becomes 00 00 00 00.
  void u32(std::int64_t value);
  void u64(std::uint64_t value);
  // The IEEE 754 bit pattern.
  void f32(float value);
  void f64(double value);
  // A u32 element count, then each element as f32.
  void f32Array(std::span<const float> values);
  // A u32 byte count, then the UTF-8 bytes (no terminator).
  void string(std::string_view text);
  // The bytes as they are, with no count.
  void raw(std::span<const std::uint8_t> data);

  // ffiEmit of `bytes`.
  char *emit() const;
};

// Reads a payload from its own copy of the bytes. A reader never fails: a read past the end gives
// a zero or empty value as each read says. Not thread-safe (a value).
class FFIReader {
public:
  FFIReader() = default;
  explicit FFIReader(std::vector<std::uint8_t> bytes);
  // What vkl_run receives: copies `length` bytes when `data` is not NULL and `length` is above 0;
  // otherwise the reader is empty.
  FFIReader(const std::uint8_t *data, std::int32_t length);
  // A reader over the payload of a whole result buffer: empty for fewer than 4 bytes, else the
  // bytes after the prefix up to its length, cut at the end of `buffer`.
  static FFIReader lengthPrefixed(std::span<const std::uint8_t> buffer);

  bool isEmpty() const noexcept { return bytes_.empty(); }
  bool isAtEnd() const noexcept { return offset_ >= bytes_.size(); }
  std::size_t remaining() const noexcept { return isAtEnd() ? 0 : bytes_.size() - offset_; }

  // 0 … 4,294,967,295; 0 and the end when fewer than 4 bytes remain.
  std::int64_t u32();
  // 0 and the end when fewer than 8 bytes remain.
  std::uint64_t u64();
  float f32();
  double f64();
  // Count, then floats. Too few bytes for the count's floats: empty, offset just after the count.
  std::vector<float> f32Array();
  // Count, then UTF-8 with invalid sequences replaced by U+FFFD. Too few bytes: empty, at end.
  std::string string();
  // Count, then raw bytes. Too few bytes: empty, at end.
  std::vector<std::uint8_t> blob();
  // Count, then that many strings. A plausible count (at most the bytes left after it) always
  // gives that many elements, those that run out being empty texts. A count larger than the bytes
  // left cannot be honest: the strings present are returned and nothing is padded.
  std::vector<std::string> strings();

private:
  // The next `n` bytes, or nothing (and the offset at the end) when fewer remain.
  const std::uint8_t *take(std::uint64_t n);

  std::vector<std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

} // namespace vkl
