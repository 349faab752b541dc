/*
 * Implements a typed n-dimensional array over shared, possibly padded storage. The constructors
 * validate shape and strides before allocating, so later access can trust them. Element access
 * takes a row-major linear index, which storageOffset() maps through the strides; the bulk float
 * copies go through the single-element accessors and so share their conversions and bounds checks.
 */
#include "MLRuntime/MultiArray.hpp"

#include "MLRuntime/Float16.hpp"
#include "MLRuntime/ModelError.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace vkl::mlrt {

namespace {

constexpr std::array<std::string_view, 3> kDataTypeTexts = {"Float16", "Float32", "Int32"};
static_assert(kDataTypeTexts.size() == static_cast<size_t>(MultiArrayDataType::int32) + 1);

// Arrays larger than this are refused before any allocation (2^40 elements).
constexpr int64_t kMaxElements = int64_t(1) << 40;

[[noreturn]] void fail(const std::string &message) {
  throw ModelError(ModelError::Kind::parameters, message);
}

std::string shapeText(const std::vector<int64_t> &shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i)
    s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// An empty shape is a scalar and counts 1; a zero dimension makes the count 0, though later
// dimensions are still checked for being negative.
int64_t checkedCount(const std::vector<int64_t> &shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0)
      fail("multi-array shape " + shapeText(shape) + " has a negative dimension");
    // Dividing the limit tests the product before it is formed, so the multiplication below cannot
    // overflow.
    if (d != 0 && n > kMaxElements / d)
      fail("multi-array shape " + shapeText(shape) + " is too large");
    n *= d;
  }
  return n;
}

// Shape [2, 3, 4] gives [12, 4, 1]. A zero dimension counts as 1, so strides stay at least 1, as
// the constructor demands.
std::vector<int64_t> rowMajorStrides(const std::vector<int64_t> &shape) {
  std::vector<int64_t> strides(shape.size(), 1);
  for (size_t i = shape.size(); i-- > 1;)
    strides[i - 1] = strides[i] * std::max<int64_t>(shape[i], 1);
  return strides;
}

} // namespace

std::string_view textValue(MultiArrayDataType type) {
  return kDataTypeTexts[static_cast<size_t>(type)];
}

size_t elementSize(MultiArrayDataType type) { return type == MultiArrayDataType::float16 ? 2 : 4; }

MultiArray::MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType)
    : MultiArray(shape, dataType, rowMajorStrides(shape)) {}

MultiArray::MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType,
                       std::vector<int64_t> strides)
    : dataType_(dataType), shape_(std::move(shape)), strides_(std::move(strides)) {
  count_ = checkedCount(shape_);
  if (strides_.size() != shape_.size())
    fail("multi-array strides have " + std::to_string(strides_.size()) + " entries for rank " +
         std::to_string(shape_.size()));
  // Sorting the axes by stride, each stride must cover the whole extent of the faster axes,
  // otherwise two elements would share storage.
  std::vector<size_t> order(shape_.size());
  std::iota(order.begin(), order.end(), 0);
  // Equal strides put the later axis first, which makes the order definite.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return strides_[a] < strides_[b] || (strides_[a] == strides_[b] && a > b);
  });
  int64_t extent = 1;
  for (size_t axis : order) {
    if (strides_[axis] < 1)
      fail("multi-array stride " + std::to_string(strides_[axis]) + " is below 1");
    if (strides_[axis] > kMaxElements / std::max<int64_t>(shape_[axis], 1))
      fail("multi-array strides " + shapeText(strides_) + " are too large");
    // An axis of size 0 or 1 never steps, so its stride cannot make elements collide.
    if (shape_[axis] <= 1)
      continue;
    // For shape [2, 3], strides [4, 1] pass: the inner axis covers 3 and the outer steps by 4.
    // Strides [2, 1] fail, since 2 is below 3 and rows would overlap.
    if (strides_[axis] < extent)
      fail("multi-array strides " + shapeText(strides_) + " overlap for shape " +
           shapeText(shape_));
    if (strides_[axis] > kMaxElements / shape_[axis])
      fail("multi-array strides " + shapeText(strides_) + " are too large");
    extent = strides_[axis] * shape_[axis];
  }
  // Storage covers every axis's full stride, so padding after the last row exists too.
  int64_t storage = extent;
  // Size 1 axes count here although the overlap test skipped them: shape [1, 3] with strides [8,
  // 1] has extent 3 but storage 8.
  for (size_t axis = 0; axis < shape_.size(); ++axis)
    storage = std::max(storage, shape_[axis] * strides_[axis]);
  // An empty array still gets one element, so the allocation is not zero bytes long.
  storageCount_ = count_ == 0 ? 1 : storage;
  if (storageCount_ > kMaxElements)
    fail("multi-array storage is too large");
  // This form of make_shared value-initialises the bytes, so a new array reads as zeros.
  storage_ =
      std::make_shared<std::byte[]>(static_cast<size_t>(storageCount_) * elementSize(dataType_));
}

MultiArray MultiArray::fromFloats(std::span<const float> values, std::vector<int64_t> shape,
                                  MultiArrayDataType type) {
  MultiArray array(std::move(shape), type);
  array.copyFromFloats(values);
  return array;
}

MultiArray MultiArray::fromInt32(std::span<const int32_t> values, std::vector<int64_t> shape) {
  MultiArray array(std::move(shape), MultiArrayDataType::int32);
  if (static_cast<int64_t>(values.size()) != array.count())
    fail("multi-array of shape " + shapeText(array.shape()) + " needs " +
         std::to_string(array.count()) + " values, got " + std::to_string(values.size()));
  // A flat copy is right because this array was just built with row-major strides.
  std::copy(values.begin(), values.end(), static_cast<int32_t *>(array.dataPointer()));
  return array;
}

// Compares strides exactly, so a padded stride on a size 1 axis also counts as not contiguous.
bool MultiArray::isContiguous() const noexcept { return strides_ == rowMajorStrides(shape_); }

// Peels off coordinates from the last axis. With shape [2, 3], strides [4, 1] and index 4: 4 % 3 =
// 1 adds 1, then 4 / 3 = 1 adds 4, giving 5. The index must be below the count, which also rules
// out division by a zero dimension.
int64_t MultiArray::storageOffset(int64_t linearIndex) const noexcept {
  int64_t offset = 0;
  for (size_t i = shape_.size(); i-- > 0;) {
    const int64_t d = shape_[i];
    offset += (linearIndex % d) * strides_[i];
    linearIndex /= d;
  }
  return offset;
}

// Int32 values beyond 2^24 in magnitude may be rounded, as a float cannot hold them all.
float MultiArray::floatValue(int64_t linearIndex) const {
  if (linearIndex < 0 || linearIndex >= count_)
    throw std::out_of_range("multi-array index " + std::to_string(linearIndex) + " out of range");
  const int64_t at = storageOffset(linearIndex);
  switch (dataType_) {
  case MultiArrayDataType::float16:
    return halfToFloat(static_cast<const uint16_t *>(dataPointer())[at]);
  case MultiArrayDataType::float32:
    return static_cast<const float *>(dataPointer())[at];
  case MultiArrayDataType::int32:
    return static_cast<float>(static_cast<const int32_t *>(dataPointer())[at]);
  }
  return 0;
}

void MultiArray::setFloatValue(int64_t linearIndex, float value) {
  if (linearIndex < 0 || linearIndex >= count_)
    throw std::out_of_range("multi-array index " + std::to_string(linearIndex) + " out of range");
  const int64_t at = storageOffset(linearIndex);
  switch (dataType_) {
  case MultiArrayDataType::float16:
    static_cast<uint16_t *>(dataPointer())[at] = floatToHalf(value);
    break;
  case MultiArrayDataType::float32:
    static_cast<float *>(dataPointer())[at] = value;
    break;
  case MultiArrayDataType::int32: {
    // Out-of-range and NaN values saturate instead of being undefined behaviour.
    int32_t v = 0;
    // NaN is tested first because it fails both comparisons and would reach the cast. As a float
    // the upper bound rounds to 2^31, so what remains fits and is cut toward zero: -2.7 becomes
    // -2.
    if (std::isnan(value))
      v = 0;
    else if (value >= 2147483647.0f)
      v = 2147483647;
    else if (value <= -2147483648.0f)
      v = -2147483647 - 1;
    else
      v = static_cast<int32_t>(value);
    static_cast<int32_t *>(dataPointer())[at] = v;
    break;
  }
  }
}

std::vector<float> MultiArray::floatValues() const {
  std::vector<float> out(static_cast<size_t>(count_));
  for (int64_t i = 0; i < count_; ++i)
    out[static_cast<size_t>(i)] = floatValue(i);
  return out;
}

// Refuses float arrays rather than converting them; padding is skipped through storageOffset().
std::vector<int32_t> MultiArray::int32Values() const {
  if (dataType_ != MultiArrayDataType::int32)
    fail("multi-array holds " + std::string(textValue(dataType_)) + ", not Int32");
  std::vector<int32_t> out(static_cast<size_t>(count_));
  const auto *p = static_cast<const int32_t *>(dataPointer());
  for (int64_t i = 0; i < count_; ++i)
    out[static_cast<size_t>(i)] = p[storageOffset(i)];
  return out;
}

void MultiArray::copyFromFloats(std::span<const float> values) {
  // Checked before the first write, so a wrong length leaves the array unchanged.
  if (static_cast<int64_t>(values.size()) != count_)
    fail("multi-array of shape " + shapeText(shape_) + " needs " + std::to_string(count_) +
         " values, got " + std::to_string(values.size()));
  for (int64_t i = 0; i < count_; ++i)
    setFloatValue(i, values[static_cast<size_t>(i)]);
}

} // namespace vkl::mlrt
