#pragma once

#include <cstddef>

namespace vkl::sonvel::internal {

// Float storage for a recording's working arrays, kept between the calls of one recording. It
// is mapped in 2 MiB transparent huge pages where the kernel offers them: touching hundreds of
// megabytes of fresh 4 KiB pages costs more than the transforms that fill them. Contents are
// unspecified after `reserve` grows the buffer. Not thread-safe; one owner.
class LargeBuffer {
public:
  LargeBuffer() = default;
  ~LargeBuffer();
  LargeBuffer(const LargeBuffer &) = delete;
  LargeBuffer &operator=(const LargeBuffer &) = delete;

  // Makes room for `count` floats (keeping the mapping when it is large enough) and returns it.
  // Throws std::bad_alloc when the mapping fails.
  float *reserve(size_t count);
  float *data() const noexcept { return data_; }

private:
  float *data_ = nullptr;
  size_t bytes_ = 0;
};

} // namespace vkl::sonvel::internal
