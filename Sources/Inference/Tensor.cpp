/*
 * Stores a tensor's elements as raw bytes beside their type and shape, and copies them back out as
 * typed values. Bytes from outside go through the validating constructor, while the typed
 * factories use the unchecked one and rely on the caller's shape. Readers size their result from
 * the shape, not from the buffer.
 */
#include "Inference/Tensor.hpp"

#include "Inference/InferenceError.hpp"

#include <array>
#include <cstring>

namespace vkl {
namespace {

// Indexed by the enumerator's value and searched in the other direction, so the order must follow
// Element; the assertion below checks the length only.
constexpr std::array<std::string_view, 3> kElementTexts = {"int32", "int64", "float32"};
static_assert(kElementTexts.size() == static_cast<size_t>(Tensor::Element::float32) + 1);

template <class T> std::vector<std::byte> bytesOf(std::span<const T> values) {
  std::vector<std::byte> bytes(values.size_bytes());
  if (!bytes.empty())
    std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// The result has `count` values whatever the buffer holds: surplus bytes are ignored and values
// without bytes stay zero.
template <class T> std::vector<T> valuesOf(const std::vector<std::byte> &bytes, int64_t count) {
  std::vector<T> values(static_cast<size_t>(count));
  // An empty vector's data may be null, which memcpy must not see even for no bytes.
  const size_t size = std::min(bytes.size(), values.size() * sizeof(T));
  if (size > 0)
    std::memcpy(values.data(), bytes.data(), size);
  return values;
}

} // namespace

std::string_view textValue(Tensor::Element element) {
  return kElementTexts[static_cast<size_t>(element)];
}

std::optional<Tensor::Element> elementFromText(std::string_view text) {
  for (size_t i = 0; i < kElementTexts.size(); ++i)
    if (kElementTexts[i] == text)
      return static_cast<Tensor::Element>(i);
  return std::nullopt;
}

// A new element type falls into the 4-byte case unless it is added here.
size_t stride(Tensor::Element element) { return element == Tensor::Element::int64 ? 8 : 4; }

std::string describeShape(const std::vector<int64_t> &shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0)
      text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

Tensor::Tensor(Element element, std::vector<int64_t> shape, std::vector<std::byte> bytes)
    : element_(element), shape_(std::move(shape)), bytes_(std::move(bytes)) {
  bool matches = !shape_.empty();
  // Starting from the stride makes the product a byte count: [2, 3] of float32 gives 4 * 2 * 3 =
  // 24, so 20 bytes are refused.
  uint64_t total = stride(element_);
  for (const int64_t dimension : shape_) {
    // A wrapped product could equal the byte count and let readers run past the buffer.
    if (dimension < 1 || __builtin_mul_overflow(total, static_cast<uint64_t>(dimension), &total)) {
      matches = false;
      break;
    }
  }
  // The message must read the members, since the parameters of the same data have already been
  // moved from.
  if (!matches || total != bytes_.size())
    throw InferenceError::invalidTensor("shape " + describeShape(shape_) + " of " +
                                        std::string(textValue(element_)) + " does not match " +
                                        std::to_string(bytes_.size()) + " bytes");
}

Tensor::Tensor(Unchecked, Element element, std::vector<int64_t> shape, std::vector<std::byte> bytes)
    : element_(element), shape_(std::move(shape)), bytes_(std::move(bytes)) {}

Tensor Tensor::float32(std::span<const float> values, std::vector<int64_t> shape) {
  return {Unchecked{}, Element::float32, std::move(shape), bytesOf(values)};
}

Tensor Tensor::int32(std::span<const int32_t> values, std::vector<int64_t> shape) {
  return {Unchecked{}, Element::int32, std::move(shape), bytesOf(values)};
}

Tensor Tensor::int64(std::span<const int64_t> values, std::vector<int64_t> shape) {
  return {Unchecked{}, Element::int64, std::move(shape), bytesOf(values)};
}

int64_t Tensor::count() const noexcept {
  int64_t product = 1;
  for (const int64_t dimension : shape_)
    product *= dimension;
  return product;
}

// The typed readers never convert: another element type gives an absent result, even where the
// values would fit.
std::optional<std::vector<int32_t>> Tensor::int32Values() const {
  if (element_ != Element::int32)
    return std::nullopt;
  return valuesOf<int32_t>(bytes_, count());
}

std::optional<std::vector<int64_t>> Tensor::int64Values() const {
  if (element_ != Element::int64)
    return std::nullopt;
  return valuesOf<int64_t>(bytes_, count());
}

std::optional<std::vector<float>> Tensor::float32Values() const {
  if (element_ != Element::float32)
    return std::nullopt;
  return valuesOf<float>(bytes_, count());
}

} // namespace vkl
