#pragma once

// A bounds-checked reader of the protocol-buffer wire format, for model files downloaded from
// anywhere: every length is checked against the bytes left before it is used, varints are at
// most ten bytes, groups are refused and nested messages stop at a fixed depth. Every failure is
// a ModelError of kind invalidModel naming the field.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vkl::mlrt::proto {

enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, bytes = 2, fixed32 = 5 };

// One record of a message.
struct Field {
  std::uint32_t number = 0;
  WireType type = WireType::varint;
  std::uint64_t value = 0;               // varint, fixed64 and fixed32 records
  std::span<const std::uint8_t> payload; // length-delimited records

  // The value as the field's declared type; a record of another wire type is an error.
  std::uint64_t uint64() const;
  std::int64_t int64() const; // two's complement, as int32 and int64 are written
  bool boolean() const;
  float float32() const;
  double float64() const;
  std::string text() const;
};

class Reader {
public:
  // Nested messages deeper than this are refused, so a file cannot exhaust the stack.
  static constexpr int maxDepth = 32;

  // `what` names the message in errors ("Model", "NeuralNetworkLayer" …).
  Reader(std::span<const std::uint8_t> bytes, std::string what, int depth = 0);

  // The next record, or false at the end. Throws on a malformed record.
  bool next(Field &field);

  // A reader over an embedded message (a length-delimited record), one level deeper.
  Reader message(const Field &field, std::string what) const;

  const std::string &what() const { return what_; }

private:
  std::uint64_t varint();

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  std::string what_;
  int depth_ = 0;
};

// Repeated numeric fields, packed (one length-delimited record) or not (one record per value);
// each call appends the values of one record. `limit` bounds the total count.
void appendFloats(const Field &field, std::vector<float> &values, std::size_t limit);
void appendInt64s(const Field &field, std::vector<std::int64_t> &values, std::size_t limit);

// Throws the reader's error for `what`.
[[noreturn]] void malformed(const std::string &what);

} // namespace vkl::mlrt::proto
