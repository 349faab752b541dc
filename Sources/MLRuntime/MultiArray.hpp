#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::mlrt {

// Element types of model inputs and outputs.
enum class MultiArrayDataType { float16, float32, int32 };

// "Float16", "Float32", "Int32" (the names model descriptions use).
std::string_view textValue(MultiArrayDataType type);
// 2 for float16, 4 otherwise.
size_t elementSize(MultiArrayDataType type);

// An n-dimensional array of one element type over strided storage.
//
// A MultiArray is a handle: copies share the same storage, as a feature provider or an output
// backing shares the caller's array. Reading and writing elements of one array from several
// threads needs the caller's own synchronisation; distinct arrays are independent.
class MultiArray {
public:
  // A zero-filled, row-major (contiguous) array. Dimensions must be 0 or more (a rank-0 array
  // holds one element). Throws ModelError(parameters) for a negative dimension or a size that
  // overflows; std::bad_alloc when memory runs out.
  MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType);

  // A zero-filled array with the given strides (in elements, one per dimension, each 1 or more),
  // e.g. rows padded to a multiple of 16. Throws ModelError(parameters) when the strides do not
  // match the rank or make two elements share storage.
  MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType, std::vector<int64_t> strides);

  // A row-major array of `type` holding `values` converted (rounded to half for float16,
  // truncated toward zero and saturated for int32). Throws as the first constructor and
  // ModelError(parameters) when the count differs from the shape's product.
  static MultiArray fromFloats(std::span<const float> values, std::vector<int64_t> shape,
                               MultiArrayDataType type = MultiArrayDataType::float32);
  // A row-major int32 array of `values`; throws as fromFloats.
  static MultiArray fromInt32(std::span<const int32_t> values, std::vector<int64_t> shape);

  MultiArrayDataType dataType() const noexcept { return dataType_; }
  const std::vector<int64_t> &shape() const noexcept { return shape_; }
  // Strides in elements, one per dimension.
  const std::vector<int64_t> &strides() const noexcept { return strides_; }
  // Product of the shape (1 for rank 0).
  int64_t count() const noexcept { return count_; }
  // Elements of storage behind dataPointer() (at least count(), more with padded strides).
  int64_t storageCount() const noexcept { return storageCount_; }
  // Whether the elements lie in row-major order without gaps.
  bool isContiguous() const noexcept;

  // The first element's storage; elements are at offsets given by strides().
  void *dataPointer() noexcept { return storage_.get(); }
  const void *dataPointer() const noexcept { return storage_.get(); }
  // Whether two handles refer to the same storage.
  bool sharesStorageWith(const MultiArray &other) const noexcept {
    return storage_ == other.storage_;
  }

  // Storage offset (in elements) of the element at row-major position `linearIndex`.
  // The index must lie in [0, count()).
  int64_t storageOffset(int64_t linearIndex) const noexcept;
  // Element at row-major position `linearIndex` as a float; throws std::out_of_range outside.
  float floatValue(int64_t linearIndex) const;
  // Sets the element at row-major position `linearIndex` (converted); throws std::out_of_range.
  void setFloatValue(int64_t linearIndex, float value);
  // Every element in row-major order, converted to float.
  std::vector<float> floatValues() const;
  // Every element in row-major order; throws ModelError(parameters) unless the type is int32.
  std::vector<int32_t> int32Values() const;
  // Writes `values` (row-major, exactly count() of them, converted) into the storage. Throws
  // ModelError(parameters) for a wrong count.
  void copyFromFloats(std::span<const float> values);

private:
  MultiArrayDataType dataType_;
  std::vector<int64_t> shape_;
  std::vector<int64_t> strides_;
  int64_t count_ = 1;
  int64_t storageCount_ = 1;
  std::shared_ptr<std::byte[]> storage_;
};

} // namespace vkl::mlrt
