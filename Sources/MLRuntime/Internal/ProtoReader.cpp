/*
 * Decodes protocol-buffer records one at a time from a borrowed span of bytes. Callers loop on
 * next, which fills a Field, then read it with the accessor for its declared type, open it as a
 * nested Reader with message, or pass it to an append function when the field is repeated. Format
 * errors on all these paths go through malformed. Payloads are not copied until text or an append
 * function runs, so the bytes must outlive the readers and fields made from them.
 */
#include "MLRuntime/Internal/ProtoReader.hpp"

#include "MLRuntime/ModelError.hpp"

#include <bit>
#include <cstring>

namespace vkl::mlrt::proto {

void malformed(const std::string &what) {
  throw ModelError(ModelError::Kind::invalidModel, "malformed model file: " + what);
}

namespace {

std::string fieldName(const Field &field) { return "field " + std::to_string(field.number); }

// A length-delimited record leaves value at 0, so without this check a mismatched record would
// read as a plausible zero.
void expect(const Field &field, WireType type) {
  if (field.type != type)
    malformed(fieldName(field) + " has the wrong wire type");
}

} // namespace

std::uint64_t Field::uint64() const {
  expect(*this, WireType::varint);
  return value;
}

std::int64_t Field::int64() const { return static_cast<std::int64_t>(uint64()); }

bool Field::boolean() const { return uint64() != 0; }

float Field::float32() const {
  expect(*this, WireType::fixed32);
  // next puts the four bytes in the low half of value, so the narrowing cast loses nothing.
  return std::bit_cast<float>(static_cast<std::uint32_t>(value));
}

double Field::float64() const {
  expect(*this, WireType::fixed64);
  return std::bit_cast<double>(value);
}

std::string Field::text() const {
  expect(*this, WireType::bytes);
  return std::string(reinterpret_cast<const char *>(payload.data()), payload.size());
}

Reader::Reader(std::span<const std::uint8_t> bytes, std::string what, int depth)
    : bytes_(bytes), what_(std::move(what)), depth_(depth) {
  // The outermost message has depth 0 and each message call adds one, so depth 32 still opens and
  // 33 throws.
  if (depth_ > maxDepth)
    malformed(what_ + " is nested too deeply");
}

// Each byte adds seven bits, lowest group first, until one has its top bit clear: AC 02 gives 44 +
// (2 << 7) = 300.
std::uint64_t Reader::varint() {
  std::uint64_t result = 0;
  for (int k = 0; k < 10; ++k) {
    if (at_ >= bytes_.size())
      malformed(what_ + " ends inside a number");
    const std::uint8_t byte = bytes_[at_++];
    // The tenth byte holds only the top bit of 64.
    if (k == 9 && byte > 1)
      malformed(what_ + " holds a number wider than 64 bits");
    result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
    if (!(byte & 0x80))
      return result;
  }
  malformed(what_ + " holds a number longer than ten bytes");
}

bool Reader::next(Field &field) {
  if (at_ >= bytes_.size())
    return false;
  // The low three bits are the wire type and the rest the field number: tag 18 is field 2 with
  // wire type 2, a bytes record.
  const std::uint64_t tag = varint();
  const std::uint64_t number = tag >> 3;
  if (number == 0 || number > 0x1FFFFFFF)
    malformed(what_ + " holds field number " + std::to_string(number));
  // The fixed-width cases OR bytes into value, so whatever the previous record left there must be
  // cleared first.
  field = Field{};
  field.number = static_cast<std::uint32_t>(number);
  const std::size_t left = bytes_.size() - at_;
  switch (tag & 7) {
  case 0:
    field.type = WireType::varint;
    field.value = varint();
    return true;
  case 1:
    if (left < 8)
      malformed(what_ + " ends inside " + fieldName(field));
    field.type = WireType::fixed64;
    for (int k = 0; k < 8; ++k)
      field.value |= static_cast<std::uint64_t>(bytes_[at_ + k]) << (8 * k);
    at_ += 8;
    return true;
  case 2: {
    field.type = WireType::bytes;
    const std::uint64_t length = varint();
    // Reading the length moved at_, so `left` is stale here. Subtracting cannot wrap because at_
    // never passes the end, while at_ + length could overflow for a huge length.
    if (length > bytes_.size() - at_)
      malformed(what_ + ": " + fieldName(field) + " is longer than the bytes left");
    field.payload = bytes_.subspan(at_, static_cast<std::size_t>(length));
    at_ += static_cast<std::size_t>(length);
    return true;
  }
  case 5:
    if (left < 4)
      malformed(what_ + " ends inside " + fieldName(field));
    field.type = WireType::fixed32;
    for (int k = 0; k < 4; ++k)
      field.value |= static_cast<std::uint64_t>(bytes_[at_ + k]) << (8 * k);
    at_ += 4;
    return true;
  default:
    malformed(what_ + ": " + fieldName(field) + " has wire type " + std::to_string(tag & 7));
  }
}

Reader Reader::message(const Field &field, std::string what) const {
  expect(field, WireType::bytes);
  return Reader(field.payload, std::move(what), depth_ + 1);
}

void appendFloats(const Field &field, std::vector<float> &values, std::size_t limit) {
  if (field.type == WireType::fixed32) {
    if (values.size() >= limit)
      malformed("too many values in " + fieldName(field));
    values.push_back(field.float32());
    return;
  }
  expect(field, WireType::bytes);
  if (field.payload.size() % 4 != 0)
    malformed("packed floats of " + fieldName(field) + " are not a multiple of four bytes");
  const std::size_t count = field.payload.size() / 4;
  // The subtraction needs values.size() <= limit, which holds while every append to this vector
  // uses the same limit.
  if (count > limit - values.size())
    malformed("too many values in " + fieldName(field));
  const std::size_t at = values.size();
  values.resize(at + count);
  for (std::size_t k = 0; k < count; ++k) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b)
      bits |= static_cast<std::uint32_t>(field.payload[4 * k + b]) << (8 * b);
    values[at + k] = std::bit_cast<float>(bits);
  }
}

void appendInt64s(const Field &field, std::vector<std::int64_t> &values, std::size_t limit) {
  if (field.type == WireType::varint) {
    if (values.size() >= limit)
      malformed("too many values in " + fieldName(field));
    values.push_back(field.int64());
    return;
  }
  expect(field, WireType::bytes);
  // A packed run holds bare varints: read them through the tag-less path.
  std::size_t at = 0;
  const auto bytes = field.payload;
  // An empty payload is a valid packed run and appends nothing.
  while (at < bytes.size()) {
    std::uint64_t result = 0;
    int k = 0;
    for (;; ++k) {
      if (k == 10 || at >= bytes.size())
        malformed("packed integers of " + fieldName(field) + " are cut short");
      const std::uint8_t byte = bytes[at++];
      result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
      if (!(byte & 0x80))
        break;
    }
    // The number of varints is unknown until they are decoded, so the limit is checked per value
    // rather than once up front as for floats.
    if (values.size() >= limit)
      malformed("too many values in " + fieldName(field));
    values.push_back(static_cast<std::int64_t>(result));
  }
}

} // namespace vkl::mlrt::proto
