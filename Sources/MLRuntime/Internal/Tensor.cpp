/*
 * Allocates tensor storage and holds the shape helpers around it. newFloat and newInt both run
 * newBuffer, which counts the elements, checks the cap and then asks storage, where the thread's
 * StorageSource comes first, its BufferPool second and the heap last. The cap and the pool are
 * thread-local and swapped by scoped objects, which must therefore end in reverse order on the
 * thread that made them. New buffers are not cleared, so an op has to write every element it later
 * reads.
 */
#include "MLRuntime/Internal/Tensor.hpp"

#include "MLRuntime/Internal/ParallelFor.hpp"
#include "MLRuntime/Internal/StoragePlan.hpp"

#include "MLRuntime/Float16.hpp"
#include "MLRuntime/ModelError.hpp"

#include <algorithm>

namespace vkl::mlrt {

// Tensors larger than this are refused before allocating (2^34 elements, 64 GiB of floats).
constexpr int64_t kMaxTensorElements = int64_t(1) << 34;

// A pool keeps at most this many bytes of free buffers.
constexpr size_t kMaxPooledBytes = size_t(1) << 30;
// Buffers below this size come from the allocator's own fast lists.
constexpr size_t kMinPooledElements = 1024;

namespace {
thread_local int64_t tlAllocationCap = kMaxTensorElements;
thread_local std::shared_ptr<BufferPool> tlPool;

// Storage of `count` 4-byte elements, from this thread's pool when one is active.
template <class T> std::shared_ptr<T> storage(int64_t n) {
  // Sources and pools count in 4-byte elements, and a buffer freed as one type may come back as
  // the other.
  static_assert(sizeof(T) == 4);
  // An empty tensor still gets one element, as sources require a count of at least 1.
  const size_t count = static_cast<size_t>(n ? n : 1);
  if (StorageSource *source = currentStorageSource()) {
    std::shared_ptr<void> s = source->take(count);
    T *p = static_cast<T *>(s.get());
    // Shares ownership with the untyped pointer, so the source's own release runs when the last
    // tensor lets go.
    return std::shared_ptr<T>(std::move(s), p);
  }
  if (!tlPool || count < kMinPooledElements) {
    auto s = std::make_shared_for_overwrite<T[]>(count);
    return std::shared_ptr<T>(s, s.get());
  }
  std::shared_ptr<BufferPool> pool = tlPool;
  T *p = static_cast<T *>(pool->take(count));
  // The buffer keeps its pool alive and returns to it even after the scope that activated the pool
  // has ended.
  return std::shared_ptr<T>(p, [pool, count](T *q) { pool->give(q, count); });
}

void checkCap(const Shape &shape, int64_t n) {
  if (n > tlAllocationCap)
    throw ModelError(ModelError::Kind::prediction,
                     "a tensor of shape " + shapeText(shape) +
                         " is far larger than the op's inputs and declared outputs");
}

// A new buffer of `shape` whose tensor holds its elements in `elements` (f or i).
template <class Buffer, class T>
Buffer newBuffer(mil::DType dtype, const Shape &shape, std::shared_ptr<const T> Tensor::*elements) {
  const int64_t n = shapeCount(shape);
  checkCap(shape, n);
  std::shared_ptr<T> s = storage<T>(n);
  Buffer b;
  // The tensor sees its elements as const; data is the writable view for filling them.
  b.data = s.get();
  b.tensor.dtype = dtype;
  b.tensor.shape = shape;
  b.tensor.*elements = std::move(s);
  return b;
}
} // namespace

AllocationCap::AllocationCap(int64_t maxElements) : previous_(tlAllocationCap) {
  // An inner cap replaces the outer one until it ends, even when it is larger.
  tlAllocationCap = std::min(maxElements, kMaxTensorElements);
}
AllocationCap::~AllocationCap() { tlAllocationCap = previous_; }

// A string tensor counts as one element whatever its shape.
int64_t Tensor::count() const { return isString() ? 1 : shapeCount(shape); }

int64_t shapeCount(const Shape &shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0)
      throw ModelError(ModelError::Kind::prediction, "negative dimension in " + shapeText(shape));
    // Dividing first avoids overflow in the product. For [2^20, 2^15] the second step compares
    // 2^20 with 2^34 / 2^15 = 2^19 and throws. A shape without dimensions counts 1.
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
  return newBuffer<FloatBuffer>(dtype, shape, &Tensor::f);
}

IntBuffer newInt(mil::DType dtype, const Shape &shape) {
  return newBuffer<IntBuffer>(dtype, shape, &Tensor::i);
}

BufferPool::~BufferPool() {
  for (auto &[count, buffer] : free_)
    ::operator delete(buffer);
}

void *BufferPool::take(size_t count) {
  {
    std::lock_guard lock(mutex_);
    // Only a buffer of exactly this count is reused, and it still holds its old contents.
    auto it = free_.find(count);
    if (it != free_.end()) {
      void *buffer = it->second;
      free_.erase(it);
      heldBytes_ -= count * 4;
      return buffer;
    }
  }
  return ::operator new(count * 4);
}

void BufferPool::give(void *buffer, size_t count) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (heldBytes_ + count * 4 <= kMaxPooledBytes) {
      try {
        // The insertion comes before the byte count, so if it throws heldBytes_ is still right.
        free_.emplace(count, buffer);
        heldBytes_ += count * 4;
        return;
      } catch (...) {
        // No room to remember it: free it below.
      }
    }
  }
  ::operator delete(buffer);
}

void BufferPool::trim() noexcept {
  std::unordered_multimap<size_t, void *> kept;
  {
    std::lock_guard lock(mutex_);
    // Swapped out under the lock and freed after it, so other threads do not wait for the
    // deallocations.
    kept.swap(free_);
    heldBytes_ = 0;
  }
  for (auto &[count, buffer] : kept)
    ::operator delete(buffer);
}

size_t BufferPool::heldBytes() const {
  std::lock_guard lock(mutex_);
  return heldBytes_;
}

ScopedBufferPool::ScopedBufferPool(std::shared_ptr<BufferPool> pool) : previous_(tlPool) {
  tlPool = std::move(pool);
}
ScopedBufferPool::~ScopedBufferPool() { tlPool = std::move(previous_); }

void roundIfHalf(mil::DType dtype, float *data, int64_t count) {
  if (dtype != mil::DType::fp16)
    return;
  // With pieces of at least 32768 elements, a tensor of 40000 is rounded in one piece, as two
  // would need 65536.
  parallelFor(count, 1 << 15, [&](int64_t begin, int64_t end) {
    roundToHalf(data + begin, static_cast<size_t>(end - begin));
  });
}

// Shares the storage and does not compare counts, so the caller must pass a shape with the same
// number of elements.
Tensor reshaped(const Tensor &t, Shape shape) {
  Tensor r = t;
  r.shape = std::move(shape);
  return r;
}

Tensor asFloat(const Tensor &t) {
  // A tensor that is already float comes back sharing its storage and keeping its dtype.
  if (t.isFloat())
    return t;
  FloatBuffer b = newFloat(mil::DType::fp32, t.shape);
  const int64_t n = t.count();
  // Integers beyond 2^24 may be rounded: 16777217 becomes 16777216.
  for (int64_t k = 0; k < n; ++k)
    b.data[k] = static_cast<float>(t.i.get()[k]);
  return b.tensor;
}

} // namespace vkl::mlrt
