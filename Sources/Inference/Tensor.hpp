#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {

// The compute units a model asks for when it opens a session.
enum class ComputeUnits { all, cpuAndNeuralEngine, cpuOnly };

// A named input or output of a session: element type, shape and native little-endian bytes.
class Tensor {
public:
  enum class Element { int32, int64, float32 };

  // The validating constructor. Throws InferenceError.invalidTensor ("shape [2, 3] of float32
  // does not match 20 bytes") for an empty shape, a dimension below 1, or a byte count that is
  // not the shape's product times the element's stride (a product that overflows never matches).
  Tensor(Element element, std::vector<int64_t> shape, std::vector<std::byte> bytes);

  // Tensors of typed values. The caller passes exactly the shape's product of values (1 for an
  // empty shape); these do not validate the shape.
  static Tensor float32(std::span<const float> values, std::vector<int64_t> shape);
  static Tensor int32(std::span<const int32_t> values, std::vector<int64_t> shape);
  static Tensor int64(std::span<const int64_t> values, std::vector<int64_t> shape);

  Element element() const noexcept { return element_; }
  const std::vector<int64_t> &shape() const noexcept { return shape_; }
  const std::vector<std::byte> &bytes() const noexcept { return bytes_; }

  // The product of the shape; 1 for an empty shape.
  int64_t count() const noexcept;

  // The elements when the tensor holds that type, else absent.
  std::optional<std::vector<int32_t>> int32Values() const;
  std::optional<std::vector<int64_t>> int64Values() const;
  std::optional<std::vector<float>> float32Values() const;

  bool operator==(const Tensor &) const = default;

private:
  struct Unchecked {};
  Tensor(Unchecked, Element element, std::vector<int64_t> shape, std::vector<std::byte> bytes);

  Element element_;
  std::vector<int64_t> shape_;
  std::vector<std::byte> bytes_;
};

// "int32", "int64", "float32".
std::string_view textValue(Tensor::Element element);
// The element of that text, or absent.
std::optional<Tensor::Element> elementFromText(std::string_view text);
// 8 for int64, 4 for the others.
size_t stride(Tensor::Element element);

// "[2, 3]".
std::string describeShape(const std::vector<int64_t> &shape);

} // namespace vkl
