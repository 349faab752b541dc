#include "MLRuntime/Internal/Tensor.hpp"

#include "MLRuntime/Internal/ParallelFor.hpp"

#include "MLRuntime/Float16.hpp"
#include "MLRuntime/ModelError.hpp"

#include <algorithm>

namespace vkl::mlrt {

// Tensors larger than this are refused before allocating (2^34 elements, 64 GiB of floats).
constexpr int64_t kMaxTensorElements = int64_t(1) << 34;

namespace {
thread_local int64_t tlAllocationCap = kMaxTensorElements;

void checkCap(const Shape &shape, int64_t n) {
  if (n > tlAllocationCap)
    throw ModelError(ModelError::Kind::prediction,
                     "a tensor of shape " + shapeText(shape) +
                         " is far larger than the op's inputs and declared outputs");
}
} // namespace

AllocationCap::AllocationCap(int64_t maxElements) : previous_(tlAllocationCap) {
  tlAllocationCap = std::min(maxElements, kMaxTensorElements);
}
AllocationCap::~AllocationCap() { tlAllocationCap = previous_; }

int64_t Tensor::count() const { return isString() ? 1 : shapeCount(shape); }

int64_t shapeCount(const Shape &shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0)
      throw ModelError(ModelError::Kind::prediction, "negative dimension in " + shapeText(shape));
    if (d != 0 && n > kMaxTensorElements / d)
      throw ModelError(ModelError::Kind::prediction,
                       "tensor of shape " + shapeText(shape) + " is too large");
    n *= d;
  }
  return n;
}

std::string shapeText(const Shape &shape) {
  std::string s = "[";
  for (size_t k = 0; k < shape.size(); ++k)
    s += (k ? ", " : "") + std::to_string(shape[k]);
  return s + "]";
}

FloatBuffer newFloat(mil::DType dtype, const Shape &shape) {
  const int64_t n = shapeCount(shape);
  checkCap(shape, n);
  auto storage = std::make_shared_for_overwrite<float[]>(static_cast<size_t>(n ? n : 1));
  FloatBuffer b;
  b.data = storage.get();
  b.tensor.dtype = dtype;
  b.tensor.shape = shape;
  b.tensor.f = std::shared_ptr<const float>(storage, storage.get());
  return b;
}

IntBuffer newInt(mil::DType dtype, const Shape &shape) {
  const int64_t n = shapeCount(shape);
  checkCap(shape, n);
  auto storage = std::make_shared_for_overwrite<int32_t[]>(static_cast<size_t>(n ? n : 1));
  IntBuffer b;
  b.data = storage.get();
  b.tensor.dtype = dtype;
  b.tensor.shape = shape;
  b.tensor.i = std::shared_ptr<const int32_t>(storage, storage.get());
  return b;
}

void roundIfHalf(mil::DType dtype, float *data, int64_t count) {
  if (dtype != mil::DType::fp16)
    return;
  parallelFor(count, 1 << 15, [&](int64_t begin, int64_t end) {
    for (int64_t k = begin; k < end; ++k)
      data[k] = roundToHalf(data[k]);
  });
}

Tensor reshaped(const Tensor &t, Shape shape) {
  Tensor r = t;
  r.shape = std::move(shape);
  return r;
}

Tensor asFloat(const Tensor &t) {
  if (t.isFloat())
    return t;
  FloatBuffer b = newFloat(mil::DType::fp32, t.shape);
  const int64_t n = t.count();
  for (int64_t k = 0; k < n; ++k)
    b.data[k] = static_cast<float>(t.i.get()[k]);
  return b.tensor;
}

} // namespace vkl::mlrt
