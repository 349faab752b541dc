#include "MLRuntime/Processors.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace vkl::mlrt {

int usableProcessorCount() {
  // A mask too small for the kernel's CPU count fails with EINVAL; grow it until it fits.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t *set = CPU_ALLOC(static_cast<size_t>(cpus));
    if (!set)
      break;
    const size_t bytes = CPU_ALLOC_SIZE(static_cast<size_t>(cpus));
    CPU_ZERO_S(bytes, set);
    const bool read = sched_getaffinity(0, bytes, set) == 0;
    const int error = errno;
    const int count = read ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (read)
      return std::max(1, count);
    if (error != EINVAL)
      break;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace vkl::mlrt
