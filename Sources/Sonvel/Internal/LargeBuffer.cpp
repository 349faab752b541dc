#include "Sonvel/Internal/LargeBuffer.hpp"

#include <cstdint>
#include <new>
#include <sys/mman.h>

namespace vkl::sonvel::internal {
namespace {

constexpr size_t kHugePageBytes = size_t{2} << 20;

} // namespace

LargeBuffer::~LargeBuffer() {
  if (data_ != nullptr)
    ::munmap(data_, bytes_);
}

float *LargeBuffer::reserve(size_t count) {
  if (count > (SIZE_MAX - kHugePageBytes) / sizeof(float))
    throw std::bad_alloc();
  const size_t wanted =
      (count * sizeof(float) + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  if (wanted <= bytes_)
    return data_;
  // One spare huge page lets the start be aligned to one, so that every page can be huge.
  const size_t mapped = wanted + kHugePageBytes;
  void *p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    throw std::bad_alloc();
  auto *base = static_cast<char *>(p);
  const size_t lead =
      (kHugePageBytes - reinterpret_cast<uintptr_t>(base) % kHugePageBytes) % kHugePageBytes;
  if (lead > 0)
    ::munmap(base, lead);
  ::munmap(base + lead + wanted, kHugePageBytes - lead);
  // Advice only: without huge pages the buffer still works, in small pages.
  ::madvise(base + lead, wanted, MADV_HUGEPAGE);
  if (data_ != nullptr)
    ::munmap(data_, bytes_);
  data_ = reinterpret_cast<float *>(base + lead);
  bytes_ = wanted;
  return data_;
}

} // namespace vkl::sonvel::internal
