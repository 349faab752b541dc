#pragma once

// Values inside the interpreter: float types hold fp32 storage (fp16 values are rounded), integer
// and bool types hold int32 storage, strings hold text. Buffers are shared and never written
// after an op has produced them, so reshapes and constants cost no copy.

#include "MLRuntime/Internal/Mil.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vkl::mlrt {

using Shape = std::vector<int64_t>;

struct Tensor {
  mil::DType dtype = mil::DType::fp32;
  Shape shape;
  std::shared_ptr<const float> f;
  std::shared_ptr<const int32_t> i;
  std::string text;

  bool isFloat() const { return mil::isFloat(dtype); }
  bool isString() const { return dtype == mil::DType::string; }
  bool isInteger() const { return !isFloat() && !isString(); }
  bool empty() const { return !f && !i && !isString(); }
  int64_t count() const;
  std::span<const float> floats() const { return {f.get(), static_cast<size_t>(count())}; }
  std::span<const int32_t> ints() const { return {i.get(), static_cast<size_t>(count())}; }
  // Element e as a double, whatever the storage (0 for a string).
  double at(int64_t e) const { return f ? double(f.get()[e]) : i ? double(i.get()[e]) : 0.0; }
};

int64_t shapeCount(const Shape &shape);
std::string shapeText(const Shape &shape);

// A new float tensor of `shape` and its writable storage (not zeroed).
struct FloatBuffer {
  Tensor tensor;
  float *data;
};
FloatBuffer newFloat(mil::DType dtype, const Shape &shape);
struct IntBuffer {
  Tensor tensor;
  int32_t *data;
};
IntBuffer newInt(mil::DType dtype, const Shape &shape);

// Rounds every element to fp16 in place when `dtype` is fp16 (the buffer must be fresh).
void roundIfHalf(mil::DType dtype, float *data, int64_t count);

// Caps the size of every tensor allocated on this thread while the object lives: an op whose
// declared outputs are static cannot allocate far beyond its inputs and outputs, however its
// arguments were forged. Throws ModelError(prediction) from newFloat/newInt past the cap.
class AllocationCap {
public:
  explicit AllocationCap(int64_t maxElements);
  ~AllocationCap();
  AllocationCap(const AllocationCap &) = delete;
  AllocationCap &operator=(const AllocationCap &) = delete;

private:
  int64_t previous_;
};

// Storage that predictions of one function hand back when their tensors die, so the next
// prediction of the same shapes reuses it instead of asking the system for fresh pages. Buffers
// are kept by element count, up to a bound on the bytes held. Thread-safe.
class BufferPool {
public:
  BufferPool() = default;
  BufferPool(const BufferPool &) = delete;
  BufferPool &operator=(const BufferPool &) = delete;
  ~BufferPool();
  // Storage for `count` 4-byte elements: a kept buffer of that count, or a new one.
  void *take(size_t count);
  // Keeps `buffer` (of `count` elements) for reuse, or frees it when the pool is full.
  void give(void *buffer, size_t count) noexcept;
  size_t heldBytes() const;
  // Frees every kept buffer.
  void trim() noexcept;

private:
  mutable std::mutex mutex_;
  std::unordered_multimap<size_t, void *> free_;
  size_t heldBytes_ = 0;
};

// Makes newFloat/newInt on this thread draw from `pool` while the object lives (pieces of one
// op's loop run on other threads but never allocate).
class ScopedBufferPool {
public:
  explicit ScopedBufferPool(std::shared_ptr<BufferPool> pool);
  ~ScopedBufferPool();
  ScopedBufferPool(const ScopedBufferPool &) = delete;
  ScopedBufferPool &operator=(const ScopedBufferPool &) = delete;

private:
  std::shared_ptr<BufferPool> previous_;
};

// The tensor with the same storage and another shape (counts must agree).
Tensor reshaped(const Tensor &t, Shape shape);

// A contiguous float copy of an integer tensor, or the tensor itself when it is float.
Tensor asFloat(const Tensor &t);

} // namespace vkl::mlrt
