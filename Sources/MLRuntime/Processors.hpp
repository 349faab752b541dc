#pragma once

namespace vkl::mlrt {

// The processors this process may run on: the CPUs of the calling thread's affinity mask, so
// `taskset` and cgroup cpusets count (std::thread::hardware_concurrency counts every CPU of the
// machine). Falls back to hardware_concurrency when the mask cannot be read; at least 1. Any
// thread may call it.
int usableProcessorCount();

} // namespace vkl::mlrt
